#pragma once
// The HostApi table handed to each booted native capability.
#include <string_view>

#define QUARN_HOST
#include "quarn/quarn_ext.h"

namespace veldra::host_cmd {

// A new table for one booted capability: abi_version 1, a private copy of `eid` (the empty
// string if it holds a NUL) and the host's entry points. Tables and their eid strings are
// never freed: a library may keep the pointer and call through it until the process ends.
const HostApi* make_host_api(std::string_view eid);

}  // namespace veldra::host_cmd
