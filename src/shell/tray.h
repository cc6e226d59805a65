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
#include <optional>
#include <vector>

#include "shell_core/operations.h"
#include "platform/result.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace veldra::shell {

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string title;  // empty: the tooltip
  bool visible = true;
  // The program's own item sits at /StatusNotifierItem under its well-known name;
  // others (page tray items) at /org/veldra/tray/<path_index> on the same connection.
  uint64_t path_index = 0;
  std::vector<MenuItem> menu;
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
  [[nodiscard]] static Result<std::unique_ptr<Tray>> create(TraySpec spec);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The item's bus name ("org.kde.StatusNotifierItem-<pid>-1").
  const std::string& bus_name() const;
  // Sends what is still queued (the answer to the menu call that asked to quit).
  void flush();
  // Replaces icon, texts, visibility and menu (callbacks stay), telling hosts.
  void update(const TraySpec& spec);
  // The item's object path.
  std::string item_path() const;

  struct Impl;

 private:
  Tray() = default;
  std::unique_ptr<Impl> impl_;
};

// Whether a tray host shows items: org.kde.StatusNotifierWatcher is owned on the session
// bus and reports a registered host. Followed live (owner changes and the watcher's
// signals); `on_change` runs on the main thread with the new answer.
class TrayHostWatch {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TrayHostWatch>> create(
      std::function<void(bool present)> on_change);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;
  bool present() const;

  struct Impl;

 private:
  TrayHostWatch() = default;
  std::unique_ptr<Impl> impl_;
};

// A GTK menu of `items`; `on_activate` gets the chosen item's id, `icon` the pixbuf of an
// image rid (none: no icon).
GtkWidget* build_popup_menu(const std::vector<MenuItem>& items,
                            std::function<void(const std::string& id)> on_activate,
                            const std::function<GdkPixbuf*(uint64_t)>& icon);
// Pops `menu` up at root-window coordinates `at` (logical pixels), or at the pointer,
// without needing the event that asked for it. Logs "menu: opened" at debug level once
// the menu is on screen.
void popup_menu(GtkWidget* menu, std::optional<std::pair<int, int>> at);

}  // namespace veldra::shell
