#pragma once
// The HostApi table handed to each booted native capability.
#include <optional>
#include <string>
#include <string_view>

#define QUARN_HOST
#include "quarn/quarn_ext.h"

namespace veldra::host_cmd {

// A new table for one booted capability: abi_version 1, a private copy of `eid` (the empty
// string if it holds a NUL) and the host's entry points. Tables and their eid strings are
// never freed: a library may keep the pointer and call through it until the process ends.
const HostApi* make_host_api(std::string_view eid);
// The same as a version-2 table (its first 80 bytes are the version-1 table), with
// get_service.
const QuarnHostApiV2* make_host_api_v2(std::string_view eid);

// The eid of a version-2 table this host built, or none for any other pointer.
std::optional<std::string> table_eid(const QuarnHostApiV2* api);

// Runs `fn(user_data)` on the window's main thread later; false when it cannot.
using MainThreadPoster = bool (*)(QuarnMainThreadFn fn, void* user_data);
// Offers "quarn.main_thread" through `poster` (null withdraws it).
void set_main_thread_poster(MainThreadPoster poster);

// get_service: the tables of "quarn.storage", "quarn.main_thread" and "quarn.sync".
const void* get_service(const char* id, uint32_t version) noexcept;

}  // namespace veldra::host_cmd
