#include "platform/files.h"
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
