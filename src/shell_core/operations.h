#pragma once
// The page's path, image, menu and tray operations, display-free: the path rules, the
// image and menu resources and their checks live here, and the GTK shell only draws what
// these hold (a menu popped up, a tray item on the bus).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.h"

namespace veldra::shell {

using Json = nlohmann::ordered_json;

// --- paths -------------------------------------------------------------------------
// Where the well-known directories are; empty entries are directories the system does
// not report (the answer is then an error naming the directory).
struct KnownDirs {
  std::filesystem::path data_root;
  std::filesystem::path home;
  // GLib's user directories by name: desktop, document, download, picture, music,
  // video, public, template.
  std::map<std::string, std::filesystem::path> user;
};

// The directories of this session as GLib reports them, with `data_root`.
KnownDirs system_known_dirs(const std::filesystem::path& data_root);

// shell:path.<op>: resolve_directory, resolve, normalize, join, dirname, extname,
// basename, is_absolute. `cwd` is what a relative `resolve` starts from.
Result<Json> path_operation(std::string_view op, const Json& args, const KnownDirs& dirs,
                      const std::filesystem::path& cwd);

// --- resources ---------------------------------------------------------------------
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows of width * 4 bytes, not premultiplied
};

// Largest image edge accepted from the page: decoding is bounded before it starts.
inline constexpr int kMaxImageEdge = 4096;

// Decodes PNG, JPEG, ICO, ... bytes into RGBA; the error names what went wrong.
Result<Image> decode_image(const std::string& bytes);

// One menu item as the page declares it (a separator has only `separator`).
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set
  std::string accelerator;      // shown beside the text, e.g. "Ctrl+S"
  std::optional<uint64_t> icon;  // an image rid
  bool separator = false;
  std::vector<MenuItem> items;  // a submenu when not empty
};

// A page tray item's state, as last set by the page.
struct TrayState {
  std::string id;
  std::optional<uint64_t> icon;  // image rid; none: the program icon
  std::string tooltip;
  std::string title;
  std::optional<uint64_t> menu;  // menu rid
  bool visible = true;
};

// What the GTK shell does for menus and trays; the tests fake it.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Pops `items` up at `at` (window-relative logical pixels), or at the pointer.
  virtual Result<> popup(uint64_t menu_rid,
                                                 const std::vector<MenuItem>& items,
                                                 std::optional<std::pair<int, int>> at) = 0;
  // Creates or updates the tray item `rid` (menus and icons already resolved).
  virtual Result<> show_tray(uint64_t rid, const TrayState& state,
                                                     const std::vector<MenuItem>& menu,
                                                     const Image* icon) = 0;
  virtual void remove_tray(uint64_t rid) = 0;
};

// Images, menus and trays the page created, by resource id.
class Resources {
 public:
  explicit Resources(MenuHost* host) : host_(host) {}

  // shell:image.*, shell:menu.*, shell:tray.*, shell:resources.close
  Result<Json> image_operation(std::string_view op, const Json& args,
                         const std::filesystem::path& data_root);
  Result<Json> menu_operation(std::string_view op, const Json& args);
  Result<Json> tray_operation(std::string_view op, const Json& args);
  Result<Json> close(std::string_view op, const Json& args);

  const Image* image(uint64_t rid) const;
  const std::vector<MenuItem>* menu(uint64_t rid) const;

 private:
  Result<> refresh_tray(uint64_t rid);

  MenuHost* host_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, Image> images_;
  std::map<uint64_t, std::vector<MenuItem>> menus_;
  std::map<uint64_t, TrayState> trays_;
};

// The JSON a menu item reads back as (shell:menu.items).
Json menu_json(const std::vector<MenuItem>& items);

}  // namespace veldra::shell
