#pragma once
// Routing of every call page script makes through the injected transport: the program's
// commands by name, and the shell's own operations named "shell:<group>.<operation>".
// Only the operations listed in kAllowedOperations exist for the page; any other
// "shell:" name is refused before anything runs.
//
// Display-free: the window, the event delivery and the command table come in through
// interfaces, so the routing is tested without GTK.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "shell_core/kv_store.h"
#include "shell_core/operations.h"
#include "shell_core/window.h"
#include "platform/result.h"

namespace veldra::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kOperationPrefix = "shell:";
// Stops a running download: {url?} (none: every running download). Answers whether one
// was running. Beside the table's commands, it runs at once on the main thread.
inline constexpr std::string_view kCancelDownload = "cancel_download";
inline constexpr std::string_view kProductName = "Veldra";
inline constexpr std::string_view kIdentifier = "org.veldra.shell";
// Event the shell sends when the main window's inner size changes.
inline constexpr std::string_view kResizedEvent = "shell://window-resized";
// Events of the page's own menus and tray items.
inline constexpr std::string_view kMenuActivatedEvent = "shell://menu-activated";
inline constexpr std::string_view kTrayClickedEvent = "shell://tray-clicked";
// Sent when a tray host appears or goes: {present}.
inline constexpr std::string_view kTrayHostEvent = "shell://tray-host";

// The shell operations page script may call, and nothing else.
inline constexpr std::array<std::string_view, 73> kAllowedOperations = {
    "shell:app.name",
    "shell:app.version",
    "shell:app.identifier",
    "shell:app.shell_version",
    "shell:app.tray_host_present",
    "shell:event.emit",
    "shell:event.emit_to",
    "shell:window.is_maximized",
    "shell:window.is_minimized",
    "shell:window.is_visible",
    "shell:window.is_focused",
    "shell:window.is_fullscreen",
    "shell:window.inner_size",
    "shell:window.outer_size",
    "shell:window.inner_position",
    "shell:window.outer_position",
    "shell:window.scale_factor",
    "shell:window.title",
    "shell:window.theme",
    "shell:window.current_monitor",
    "shell:window.available_monitors",
    "shell:window.cursor_position",
    "shell:window.get_all_windows",
    "shell:window.minimize",
    "shell:window.toggle_maximize",
    "shell:window.close",
    "shell:window.show",
    "shell:window.start_dragging",
    "shell:window.set_background_color",
    "shell:webview.get_all_webviews",
    "shell:webview.position",
    "shell:webview.size",
    "shell:path.resolve_directory",
    "shell:path.resolve",
    "shell:path.normalize",
    "shell:path.join",
    "shell:path.dirname",
    "shell:path.extname",
    "shell:path.basename",
    "shell:path.is_absolute",
    "shell:image.new",
    "shell:image.from_bytes",
    "shell:image.from_path",
    "shell:image.rgba",
    "shell:image.size",
    "shell:resources.close",
    "shell:menu.new",
    "shell:menu.items",
    "shell:menu.set_items",
    "shell:menu.set_item",
    "shell:menu.popup",
    "shell:tray.new",
    "shell:tray.set_icon",
    "shell:tray.set_tooltip",
    "shell:tray.set_title",
    "shell:tray.set_menu",
    "shell:tray.set_visible",
    "shell:tray.remove",
    "shell:store.load",
    "shell:store.get_loaded",
    "shell:store.get",
    "shell:store.set",
    "shell:store.has",
    "shell:store.delete",
    "shell:store.clear",
    "shell:store.reset",
    "shell:store.keys",
    "shell:store.values",
    "shell:store.entries",
    "shell:store.length",
    "shell:store.reload",
    "shell:store.save",
    "shell:deep_link.get_current",
};

// What the transport needs besides the command table.
struct TransportEnv {
  // Sends an event to every page of `target` (empty: every page of every window).
  std::function<void(std::string_view target, std::string_view event, const Json& payload)> emit;
  // The main window and others, by label.
  WindowFinder* windows = nullptr;
  // The links the program itself was started with (none: null for the page).
  std::optional<std::vector<std::string>> start_links;
  std::string shell_version;
  // Menus and tray items on the display (none: those operations fail).
  MenuHost* menus = nullptr;
  // Whether a tray host shows tray icons (none: never).
  std::function<bool()> tray_host_present;
  // Where the path operations' well-known directories are.
  std::optional<KnownDirs> known_dirs;
};

class Transport {
 public:
  Transport(const commands::CommandTable& table, commands::Context& ctx, TransportEnv env)
      : table_(table), ctx_(ctx), env_(std::move(env)), resources_(env_.menus) {}

  // One call from page script in the window `source_label`. The table's commands run on
  // the command thread (one at a time, in call order); the calls for which
  // runs_on_main_thread() holds run on the main thread at once, even while a command runs.
  Result<Json> call(std::string_view name, const Json& args, std::string_view source_label);

  // The shell's own operations, `cmd_reply` (a command on the command thread may be
  // waiting for it) and `cancel_download` (it stops the running command's download).
  static bool runs_on_main_thread(std::string_view name);
  // Commands that read only what stays fixed while the program runs (host_info): when the
  // command thread is idle and no answer is on its way, the main thread may run one itself.
  // Nothing can tell that from a turn on the command thread: none runs or waits there, and
  // its answer would be the next one anyway.
  static bool may_run_in_place(std::string_view name);

  KvStores& stores() { return stores_; }
  Resources& resources() { return resources_; }

 private:
  Result<Json> operation(std::string_view op, const Json& args, std::string_view source_label);
  Result<Json> app_operation(std::string_view op);
  Result<Json> cancel_download(const Json& args);
  Result<Json> event_operation(std::string_view op, const Json& args);
  Result<Json> window_operation(std::string_view op, const Json& args, std::string_view source_label);
  Result<Json> store_operation(std::string_view op, const Json& args);
  Result<Json> webview_operation(std::string_view op, std::string_view source_label);

  const commands::CommandTable& table_;
  commands::Context& ctx_;
  TransportEnv env_;
  KvStores stores_;
  Resources resources_;
};

// "#rrggbb" or "#rrggbbaa" (hex digits of either case).
std::optional<Rgba> parse_color(std::string_view text);

bool is_allowed_operation(std::string_view name);

}  // namespace veldra::shell
