#include "log/log.h"
#include "platform/files.h"
#include "config/config.h"
