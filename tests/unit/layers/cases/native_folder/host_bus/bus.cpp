#include "host_bus/bus.h"
#include "commands/command_table.h"
