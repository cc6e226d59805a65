#include "caphost/caphost.h"
#include "host_cmd/cmd_hub.h"
#include "host_bus/host_bus.h"
#include "shell_api/shell.h"
#include "quarn/quarn_ext.h"
#include <nlohmann/json.hpp>
