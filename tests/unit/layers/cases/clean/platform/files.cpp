#include "platform/files.h"
#include <fmt/format.h>
