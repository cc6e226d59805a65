#pragma once
// The program's handlers for tray, close, second-start and deep-link events. They act on
// the main window through WindowFinder and reach pages through an emit function, so they
// run unchanged against the GTK shell and against the tests' fakes. All run on the main
// thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_core/window.h"
#include "platform/result.h"

namespace veldra::shell {

// Sends a page event; the error is the shell's text.
using PageEmit = std::function<Result<>(std::string_view event,
                                                                const std::string& payload)>;

inline constexpr std::string_view kDeepLinkScheme = "veldra";
inline constexpr std::string_view kDeepLinkPageEvent = "quarn://deep-link";
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

// Tray identity and menu.
inline constexpr std::string_view kTrayId = "quarn.tray";
inline constexpr std::string_view kTrayTooltip = "Veldra";
inline constexpr std::string_view kTrayShowId = "quarn.tray.show";
inline constexpr std::string_view kTrayQuitId = "quarn.tray.quit";
inline constexpr std::string_view kTrayShowText = "显示 Veldra";
inline constexpr std::string_view kTrayQuitText = "退出 Veldra";

// ["a", "b"]: each item as registry::quoted writes it, separated by a comma and a blank.
std::string quoted_list(const std::vector<std::string>& items);

// --- close behaviour ---
enum class CloseAction { exit, tray };
// Reads "closeAction" from storages/settings.json under `data_root`, afresh.
CloseAction read_close_action(const std::filesystem::path& data_root);
// The close-request handler of the main window: true cancels the close (the window was
// hidden to the tray instead). Without a tray host a hidden window could never be found
// again, so "tray" minimises then, with a warning logged once per run.
bool on_close_requested(WindowFinder& windows, const std::filesystem::path& data_root,
                        bool tray_host_present = true);

// --- tray ---
// Shows, restores and focuses the main window (tray show entry and left click).
void show_main_window(WindowFinder& windows);
// The tray menu's handler; `quit` asks the shell to exit with code 0.
void on_tray_menu(std::string_view id, WindowFinder& windows, const std::function<void()>& quit);

// --- deep links ---
// A URL in its normalised text form (scheme lower-cased; characters that may not stand
// in a URL percent-encoded); nothing when the text is not an absolute URL.
std::optional<std::string> normalize_url(std::string_view text);
// The link a command line carries for the deep-link support: the single argument after
// the program path, when it is a URL of the program's scheme.
std::optional<std::string> deep_link_in(const std::vector<std::string>& argv);
// The deep-link support's own event handler ("deep-link://new-url" with a JSON array of
// URLs).
void on_deep_link_event(const std::string& payload, const PageEmit& emit);
// The second-start handler: `announce` hands the argument list to the deep-link support.
void on_second_instance(const std::vector<std::string>& argv, WindowFinder& windows,
                        const PageEmit& emit,
                        const std::function<void(const std::vector<std::string>&)>& announce);

}  // namespace veldra::shell
