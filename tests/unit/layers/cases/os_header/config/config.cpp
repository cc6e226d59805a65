#include "config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
