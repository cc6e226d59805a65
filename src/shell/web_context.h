#pragma once
// The web context the main view runs in: its own data and cache folders under the data
// root, and the app scheme, which serves the embedded page and nothing else.
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/gobject_ptr.h"

namespace veldra::shell {

// The origin of the app's own page.
inline constexpr std::string_view kAppOrigin = "veldra-app://app";

// Whether `uri` is a document of the app's origin (the origin itself or a path below it).
bool is_app_uri(const char* uri);

// Makes the context, its website data under `webview_root`/data and /cache, with the app
// scheme registered as secure and CORS-enabled.
[[nodiscard]] GRef<WebKitWebContext> make_web_context(const std::filesystem::path& webview_root);

}  // namespace veldra::shell
