/*
 * Turns close requests, tray menu choices, links and second launches into window calls and page
 * events. Windows are reached through the WindowFinder and the page through the `emit` passed in,
 * so nothing here holds on to either. deep_link_in and on_deep_link_event both put links through
 * normalize_url before using them. A failed window call or emit is logged, and the steps after it
 * still run.
 */
#include "shell_core/handlers.h"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "platform/files.h"
#include "platform/layout.h"
#include "platform/hex.h"
#include "platform/paths.h"
#include "registry/manifest.h"

namespace veldra::shell {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += registry::quoted(items[i]);
  }
  return out + "]";
}

// Reads the file at each call, so a changed setting counts from the next close request. Only the
// exact string "tray" gives tray; a missing file, broken JSON or a value of another type ends in
// exit.
CloseAction read_close_action(const fs::path& data_root) {
  const fs::path path = platform::settings_path(data_root);
  auto text = platform::read_file(path);
  if (!text) return CloseAction::exit;
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) {
    log::warn(fmt::format("close-to-tray: settings.json at {} is malformed; defaulting to exit",
                          platform::display(path)));
    return CloseAction::exit;
  }
  if (!doc.is_object()) return CloseAction::exit;
  auto it = doc.find("closeAction");
  if (it == doc.end() || !it->is_string()) return CloseAction::exit;
  const auto& value = it->get_ref<const std::string&>();
  if (value == "tray") return CloseAction::tray;
  if (value != "exit") {
    log::warn(fmt::format("close-to-tray: unknown closeAction value {}; defaulting to exit",
                          registry::quoted(value)));
  }
  return CloseAction::exit;
}

// False comes back only for the exit setting. With tray set the answer is true even when the
// window is missing or the call on it fails.
bool on_close_requested(WindowFinder& windows, const fs::path& data_root,
                        bool tray_host_present) {
  if (read_close_action(data_root) == CloseAction::exit) return false;
  Window* w = windows.find_window(kMainLabel);
  if (!w) return true;
  // With no tray icon to bring a hidden window back, the window is minimised so that the user can
  // still reach it.
  if (!tray_host_present) {
    static std::atomic<bool> warned{false};
    // exchange returns the old value, so the warning is logged once per process, not at each
    // close.
    if (!warned.exchange(true)) {
      log::warn("close-to-tray: no tray host to show the icon; minimising instead of hiding");
    }
    if (auto r = w->minimize(); !r) log::warn("close-to-tray: win.minimize failed: " + r.error());
    return true;
  }
  if (auto r = w->hide(); r)
    log::info("close-to-tray: window hidden");
  else
    log::warn("close-to-tray: win.hide failed: " + r.error());
  return true;
}

void show_main_window(WindowFinder& windows) {
  Window* w = windows.find_window(kMainLabel);
  if (!w) {
    log::error("tray: webview window `main` not found, can't show");
    return;
  }
  // Hidden and minimised are separate states, so both are undone before focus is asked for.
  if (auto r = w->show(); !r) log::warn("tray: win.show failed: " + r.error());
  if (auto r = w->unminimize(); !r) log::warn("tray: win.unminimize failed: " + r.error());
  if (auto r = w->set_focus(); !r) log::warn("tray: win.set_focus failed: " + r.error());
}

void on_tray_menu(std::string_view id, WindowFinder& windows, const std::function<void()>& quit) {
  if (id == kTrayShowId) {
    show_main_window(windows);
  } else if (id == kTrayQuitId) {
    log::info("tray: user requested quit");
    quit();
  } else {
    log::warn(fmt::format("tray: unknown menu id `{}`", id));
  }
}

namespace {

// A scheme has to start with a letter: "h2" passes, "2h" does not.
bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view text) {
  // Leading and trailing C0 controls and blanks are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  out += ':';
  std::string_view rest = text.substr(colon + 1);
  // Characters that can never stand in a host make the whole text invalid.
  if (rest.starts_with("//")) {
    // For "//host/p" the next slash is at 6, which gives a length of 4 and "host". With no
    // delimiter the length is npos - 2, still far past the end, and substr cuts it to what is
    // left.
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (authority.find_first_of(" <>\\^|") != std::string_view::npos) return std::nullopt;
  }
  for (unsigned char c : rest) {
    // Tabs and newlines are dropped from URLs; other controls, blanks, quotes, angle
    // brackets, backticks and non-ASCII bytes are percent-encoded.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Bytes are encoded one by one, so the two UTF-8 bytes of "é" become %C3%A9.
    if (c < 0x20 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c >= 0x7f) {
      out += '%';
      platform::append_hex(out, c, platform::HexCase::upper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> deep_link_in(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  auto url = normalize_url(argv[1]);
  // The scheme in `url` is lowercase by now, and the added colon keeps out a longer scheme that
  // begins with the same letters.
  if (!url || !url->starts_with(std::string(kDeepLinkScheme) + ":")) return std::nullopt;
  return url;
}

void on_deep_link_event(const std::string& payload, const PageEmit& emit) {
  Json urls = Json::parse(payload, nullptr, false);
  if (urls.is_discarded() || !urls.is_array()) return;
  // Every link is checked before the first is emitted, so one bad item drops the whole list and
  // the page does not get part of it.
  std::vector<std::string> normalised;
  for (const auto& u : urls) {
    if (!u.is_string()) return;
    auto n = normalize_url(u.get_ref<const std::string&>());
    if (!n) return;
    normalised.push_back(std::move(*n));
  }
  for (const auto& url : normalised) {
    log::info("deep-link: " + url);
    if (auto r = emit(kDeepLinkPageEvent, url); !r) {
      log::warn(fmt::format("deep_link: emit {} failed: {}", url, r.error()));
    }
  }
}

void on_second_instance(const std::vector<std::string>& argv, WindowFinder& windows,
                        const PageEmit& emit,
                        const std::function<void(const std::vector<std::string>&)>& announce) {
  // `announce` may be empty; when set, it gets argv whether or not the main window exists.
  if (announce) announce(argv);
  log::info("second instance launched, argv=" + quoted_list(argv));
  if (Window* w = windows.find_window(kMainLabel)) {
    if (auto r = w->set_focus(); !r)
      log::warn("single_instance: win.set_focus failed: " + r.error());
    if (auto r = w->show(); !r) log::warn("single_instance: win.show failed: " + r.error());
  } else {
    log::error("single_instance: webview window `main` not found; deep-link will be lost");
  }
  // argv[0] is the program itself, so the search for links starts at 1.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find("://") == std::string::npos) continue;
    if (auto r = emit(kDeepLinkPageEvent, argv[i]); !r) {
      log::warn(fmt::format("single_instance: emit deep-link {} failed: {}",
                            registry::quoted(argv[i]), r.error()));
    }
  }
}

}  // namespace veldra::shell
