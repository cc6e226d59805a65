#pragma once
// The tray icon: a StatusNotifierItem served on the session bus, with its menu exported
// through dbusmenu. Hosts call Activate on a left click and show the exported menu on a
// right click (or call ContextMenu, which pops the same menu up at the pointer). Without
// a StatusNotifierWatcher the item stays on the bus, unseen, and nothing blocks.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::shell {

struct TrayMenuEntry {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // RGBA rows of a square icon.
  std::vector<uint8_t> icon_rgba;
  int icon_size = 0;
  // Menu entry chosen (its id).
  std::function<void(std::string_view id)> on_menu;
  // Left button released on the icon.
  std::function<void()> on_left_click;
};

class Tray {
 public:
  // Puts the item on the session bus. The error is the reason it could not be built.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(TraySpec spec);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The item's bus name ("org.kde.StatusNotifierItem-<pid>-1").
  const std::string& bus_name() const;
  // Sends what is still queued (the answer to the menu call that asked to quit).
  void flush();

  struct Impl;

 private:
  Tray() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldra::shell
