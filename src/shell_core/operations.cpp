/*
 * Carries out named operations with JSON arguments: path text handling, and images, menus and tray
 * icons kept under numeric resource ids. Each operation function cuts its prefix off the name,
 * checks the arguments with the small helpers at the top, and answers JSON or an error text.
 * Images, menus and trays draw their ids from one counter, so an id names at most one resource.
 * Trays refer to images and menus by id, and refresh_tray looks these up and hands the current
 * state to the host. Changes are parsed in full before they replace stored state, so bad arguments
 * leave it as it was.
 */
#include "shell_core/operations.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cstring>

#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "shell_core/kv_store.h"
#include "platform/result.h"

namespace veldra::shell {
namespace fs = std::filesystem;

namespace {

using Arg = Result<std::string>;

std::string missing(std::string_view op, std::string_view key) {
  return fmt::format("{}: missing required key {}", op, key);
}
std::string invalid(std::string_view op, std::string_view key, std::string_view expected) {
  return fmt::format("{}: invalid `{}`: expected {}", op, key, expected);
}

// Arguments that are not a JSON object have no keys for find, so they are reported as a missing
// key rather than causing a throw.
Arg string_arg(std::string_view op, const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing(op, key));
  if (!it->is_string()) return std::unexpected(invalid(op, key, "a string"));
  return it->get<std::string>();
}

Result<std::vector<std::string>> strings_arg(std::string_view op,
                                                                 const Json& args,
                                                                 const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing(op, key));
  if (!it->is_array()) return std::unexpected(invalid(op, key, "an array of strings"));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(invalid(op, key, "an array of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// JSON integers are held as signed or unsigned. The unsigned case is accepted before the sign
// test, because an id above the int64_t range would look negative there. So -1 and 5.0 are
// refused, while 0 passes here and fails later if no resource has it.
Result<uint64_t> rid_value(std::string_view op, const Json& v,
                                               const char* key) {
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) {
    return std::unexpected(invalid(op, key, "a resource id"));
  }
  return v.get<uint64_t>();
}

Result<uint64_t> rid_arg(std::string_view op, const Json& args,
                                             const char* key = "rid") {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing(op, key));
  return rid_value(op, *it, key);
}

// An optional resource id: absent or null is none.
Result<std::optional<uint64_t>> optional_rid(std::string_view op,
                                                                 const Json& args,
                                                                 const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<uint64_t>{};
  auto rid = rid_value(op, *it, key);
  if (!rid) return std::unexpected(rid.error());
  return std::optional<uint64_t>{*rid};
}

// The range check comes before the narrowing to int. An unsigned value too large for int64_t turns
// negative when read and so fails the lower bound.
Result<int> edge_arg(std::string_view op, const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing(op, key));
  if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > kMaxImageEdge) {
    return std::unexpected(invalid(op, key, fmt::format("an integer in 1..{}", kMaxImageEdge)));
  }
  return static_cast<int>(it->get<int64_t>());
}

// Bytes as the page sends them: an array of integers 0..255.
Result<std::string> bytes_arg(std::string_view op, const Json& args,
                                                  const char* key, size_t limit) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing(op, key));
  if (!it->is_array()) return std::unexpected(invalid(op, key, "an array of bytes"));
  // The length is checked before anything is reserved or converted, so an oversized array costs no
  // second buffer.
  if (it->size() > limit) {
    return std::unexpected(fmt::format("{}: `{}` is larger than {} bytes", op, key, limit));
  }
  std::string out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) {
      return std::unexpected(invalid(op, key, "an array of bytes"));
    }
    out.push_back(static_cast<char>(v.get<int64_t>()));
  }
  return out;
}

// POSIX lexical normalisation: "." and empty segments dropped, ".." taken back where it
// can be (never above the root), no trailing slash.
std::string normalize_text(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop also runs at i == size, which handles an empty last segment; j is then the size, and
  // i moves past it to end the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." removes the part before it unless that is a kept ".." itself. "a/../../b" drops a,
      // keeps the second ".." and gives "../b", while "/../b" gives "/b" because nothing lies
      // above the root.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Stops at one character, so "/" and "//" both give "/" and the root is not lost.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// "/a/b/" gives "b", and both "/" and an empty path give an empty name.
std::string basename_text(std::string_view p) {
  p = strip_trailing_slashes(p);
  if (p == "/") return "";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "a/b/" gives "a", "/a" gives "/", and a bare "a" gives ".". The second stripping handles doubled
// slashes: "a//b" is cut to "a/" and then to "a".
std::string dirname_text(std::string_view p) {
  p = strip_trailing_slashes(p);
  if (p.empty()) return ".";
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(strip_trailing_slashes(p.substr(0, slash)));
}

// ".txt" of "a/b.txt"; nothing for "a/b", ".bashrc" or "a.".
std::string extname_text(std::string_view p) {
  const std::string base = basename_text(p);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return "";
  return base.substr(dot);
}

constexpr std::string_view kDirectoryNames =
    "appData, appLocalData, appConfig, appCache, appLog, home, desktop, document, download, "
    "picture, music, video, public, template";

// Limits for one parsed menu: the item count covers the whole tree, and the depth counts the
// nested lists, with the top list as 1.
constexpr size_t kMaxMenuItems = 1000;
constexpr int kMaxMenuDepth = 8;

// Declared ahead because parse_item and parse_items call each other for submenus.
Result<std::vector<MenuItem>> parse_items(std::string_view op, const Json& v,
                                                              int depth, size_t& count);

Result<MenuItem> parse_item(std::string_view op, const Json& v, int depth,
                                                size_t& count) {
  if (!v.is_object()) return std::unexpected(invalid(op, "items", "an array of menu items"));
  // The counter is passed by reference through the recursion, so separators and the items of
  // submenus count toward the same limit.
  if (++count > kMaxMenuItems) {
    return std::unexpected(fmt::format("{}: more than {} menu items", op, kMaxMenuItems));
  }
  MenuItem item;
  // A true separator ends parsing here and its other fields are ignored. A separator field that is
  // false or not a boolean is passed over, and the entry is read as a normal item.
  if (auto s = v.find("separator"); s != v.end() && s->is_boolean() && s->get<bool>()) {
    item.separator = true;
    return item;
  }
  auto text = string_arg(op, v, "text");
  if (!text) return std::unexpected(text.error());
  item.text = *text;
  if (v.contains("id")) {
    auto id = string_arg(op, v, "id");
    if (!id) return std::unexpected(id.error());
    item.id = *id;
  }
  if (auto e = v.find("enabled"); e != v.end()) {
    if (!e->is_boolean()) return std::unexpected(invalid(op, "enabled", "a boolean"));
    item.enabled = e->get<bool>();
  }
  // Null means the item has no check mark state at all, which differs from false. menu_json writes
  // null for this case, so its output can be parsed again.
  if (auto c = v.find("checked"); c != v.end() && !c->is_null()) {
    if (!c->is_boolean()) return std::unexpected(invalid(op, "checked", "a boolean"));
    item.checked = c->get<bool>();
  }
  if (v.contains("accelerator")) {
    auto a = string_arg(op, v, "accelerator");
    if (!a) return std::unexpected(a.error());
    item.accelerator = *a;
  }
  // Only the form of the id is checked here, not whether an image with it exists.
  auto icon = optional_rid(op, v, "icon");
  if (!icon) return std::unexpected(icon.error());
  item.icon = *icon;
  if (auto sub = v.find("items"); sub != v.end()) {
    // Items of the top list have depth 1, so an item in the eighth list may not carry an items
    // field, even an empty one. This also bounds the recursion.
    if (depth >= kMaxMenuDepth) {
      return std::unexpected(fmt::format("{}: menus nest deeper than {}", op, kMaxMenuDepth));
    }
    auto children = parse_items(op, *sub, depth + 1, count);
    if (!children) return std::unexpected(children.error());
    item.items = std::move(*children);
  }
  return item;
}

Result<std::vector<MenuItem>> parse_items(std::string_view op, const Json& v,
                                                              int depth, size_t& count) {
  if (!v.is_array()) return std::unexpected(invalid(op, "items", "an array of menu items"));
  std::vector<MenuItem> out;
  for (const auto& e : v) {
    auto item = parse_item(op, e, depth, count);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Searches depth first, a parent before its submenu, and answers the first match when ids repeat.
// The pointer leads into the given lists and must not be used after they change.
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (!item.separator && item.id == id) return &item;
    if (MenuItem* inner = find_item(item.items, id)) return inner;
  }
  return nullptr;
}

Json json_bytes(const std::vector<uint8_t>& bytes) {
  Json out = Json::array();
  for (uint8_t b : bytes) out.push_back(b);
  return out;
}

}  // namespace

KnownDirs system_known_dirs(const fs::path& data_root) {
  KnownDirs d;
  d.data_root = data_root;
  d.home = g_get_home_dir();
  const std::pair<const char*, GUserDirectory> named[] = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD}, {"picture", G_USER_DIRECTORY_PICTURES},
      {"music", G_USER_DIRECTORY_MUSIC},       {"video", G_USER_DIRECTORY_VIDEOS},
      {"public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"template", G_USER_DIRECTORY_TEMPLATES},
  };
  for (const auto& [name, dir] : named) {
    const char* p = g_get_user_special_dir(dir);
    // A directory the system does not report is stored as an empty path. The name then stays
    // known, and resolve_directory can tell a missing directory from a wrong name.
    d.user[name] = p ? fs::path(p) : fs::path();
  }
  return d;
}

Result<Json> path_operation(std::string_view op, const Json& args, const KnownDirs& dirs,
                      const fs::path& cwd) {
  // The name must start with "shell:path."; substr throws on a shorter one. The remaining actions
  // work on text alone and do not look at the file system.
  const std::string_view action = op.substr(std::string_view("shell:path.").size());
  if (action == "resolve_directory") {
    auto name = string_arg(op, args, "directory");
    if (!name) return std::unexpected(name.error());
    fs::path p;
    if (*name == "appData" || *name == "appLocalData")
      p = dirs.data_root;
    else if (*name == "appConfig")
      p = platform::storages_dir(dirs.data_root);
    else if (*name == "appCache")
      p = platform::caches_dir(dirs.data_root);
    else if (*name == "appLog")
      p = platform::logs_dir(dirs.data_root);
    else if (*name == "home")
      p = dirs.home;
    else if (auto it = dirs.user.find(*name); it != dirs.user.end())
      p = it->second;
    else
      return std::unexpected(invalid(op, "directory", fmt::format("one of {}", kDirectoryNames)));
    if (p.empty()) {
      return std::unexpected(fmt::format("{}: the system reports no {} directory", op, *name));
    }
    return Json(p.string());
  }
  if (action == "resolve" || action == "join") {
    auto parts = strings_arg(op, args, "paths");
    if (!parts) return std::unexpected(parts.error());
    // Resolve starts from the working directory and starts over at an absolute part, while join
    // only glues. With cwd /w and the parts a, /b, c, resolve gives /b/c and join gives a/b/c.
    // With no parts, resolve gives the working directory and join gives ".".
    std::string joined = action == "resolve" ? cwd.string() : "";
    for (const auto& p : *parts) {
      if (p.empty()) continue;
      if (action == "resolve" && p.front() == '/')
        joined = p;
      else
        joined = joined.empty() ? p : joined + "/" + p;
    }
    return Json(normalize_text(joined));
  }
  auto path = string_arg(op, args, "path");
  if (!path) return std::unexpected(path.error());
  if (action == "normalize") return Json(normalize_text(*path));
  if (action == "dirname") return Json(dirname_text(*path));
  if (action == "extname") return Json(extname_text(*path));
  if (action == "is_absolute") return Json(!path->empty() && path->front() == '/');
  // basename, with an optional suffix to drop
  std::string base = basename_text(*path);
  if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
    const auto& e = ext->get_ref<const std::string&>();
    // The suffix is dropped only when something remains: "b.txt" without ".txt" is "b", but a file
    // named ".txt" keeps its name. An ext that is not a string is ignored.
    if (!e.empty() && base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
  }
  return Json(base);
}

Result<Image> decode_image(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Refuse oversized images from their header, before any pixel is decoded.
  bool too_large = false;
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer flag) {
                     if (w > kMaxImageEdge || h > kMaxImageEdge) {
                       *static_cast<bool*>(flag) = true;
                       // The handler has no result with which to refuse, so it asks for a single
                       // pixel, which keeps the rest of the decoding small, and leaves the error
                       // to the flag checked after loading.
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  GError* err = nullptr;
  // Close runs only after a successful write. It must succeed too, since data that ends too early
  // may be noticed only there.
  const bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              &err) &&
      gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string msg = err ? err->message : "unknown image format";
    g_clear_error(&err);
    // The loader is closed on this path as well, because GdkPixbufLoader warns when it is released
    // while still open.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(too_large ? "the image is larger than the limit" : msg);
  }
  // The pixbuf belongs to the loader, so the loader is released only after the pixels have been
  // copied.
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (too_large || !pb) {
    g_object_unref(loader);
    return std::unexpected(too_large ? fmt::format("the image is larger than {} pixels a side",
                                                   kMaxImageEdge)
                                     : std::string("the bytes hold no image"));
  }
  // Both branches leave one reference to release: an extra one on the loader's pixbuf, or a new
  // pixbuf with an opaque alpha channel. Either way a pixel takes four bytes from here on.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? g_object_ref(pb)
                                                 : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  Image img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  // Rows are copied one at a time because a pixbuf row may be padded beyond width * 4 bytes, while
  // Image holds them without gaps.
  for (int y = 0; y < img.height; ++y) {
    std::memcpy(img.rgba.data() + static_cast<size_t>(y) * img.width * 4, px + y * stride,
                static_cast<size_t>(img.width) * 4);
  }
  g_object_unref(rgba);
  g_object_unref(loader);
  return img;
}

// Writes items in the form parse_item reads, with null for an absent check state or icon. The
// set_item action depends on this: it writes an item out, changes fields and parses it again.
Json menu_json(const std::vector<MenuItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    if (item.separator) {
      out.push_back(Json{{"separator", true}});
      continue;
    }
    Json j{{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}};
    j["checked"] = item.checked ? Json(*item.checked) : Json(nullptr);
    j["accelerator"] = item.accelerator;
    j["icon"] = item.icon ? Json(*item.icon) : Json(nullptr);
    if (!item.items.empty()) j["items"] = menu_json(item.items);
    out.push_back(std::move(j));
  }
  return out;
}

const Image* Resources::image(uint64_t rid) const {
  auto it = images_.find(rid);
  return it == images_.end() ? nullptr : &it->second;
}

const std::vector<MenuItem>* Resources::menu(uint64_t rid) const {
  auto it = menus_.find(rid);
  return it == menus_.end() ? nullptr : &it->second;
}

Result<Json> Resources::image_operation(std::string_view op, const Json& args,
                                  const fs::path& data_root) {
  const std::string_view action = op.substr(std::string_view("shell:image.").size());
  if (action == "rgba" || action == "size") {
    auto rid = rid_arg(op, args);
    if (!rid) return std::unexpected(rid.error());
    const Image* img = image(*rid);
    if (!img) return std::unexpected(fmt::format("{}: no image with rid {}", op, *rid));
    if (action == "size") return Json{{"width", img->width}, {"height", img->height}};
    return json_bytes(img->rgba);
  }
  Image img;
  if (action == "new") {
    auto w = edge_arg(op, args, "width");
    if (!w) return std::unexpected(w.error());
    auto h = edge_arg(op, args, "height");
    if (!h) return std::unexpected(h.error());
    // The cast comes first so that the product is computed in size_t and not in int. An image of
    // 2x3 needs 24 bytes.
    const size_t want = static_cast<size_t>(*w) * *h * 4;
    auto bytes = bytes_arg(op, args, "rgba", want);
    if (!bytes) return std::unexpected(bytes.error());
    // More bytes than needed were already refused by the limit given to bytes_arg, so this catches
    // arrays that are too short.
    if (bytes->size() != want) {
      return std::unexpected(
          fmt::format("{}: `rgba` holds {} bytes, {}x{} needs {}", op, bytes->size(), *w, *h, want));
    }
    img = Image{*w, *h, std::vector<uint8_t>(bytes->begin(), bytes->end())};
  } else {
    std::string bytes;
    // 16 << 20 is 16777216 bytes. The limit applies to the encoded data; the decoded size is
    // bounded by the edge limit in decode_image.
    constexpr size_t kMaxEncoded = 16u << 20;
    if (action == "from_bytes") {
      auto b = bytes_arg(op, args, "bytes", kMaxEncoded);
      if (!b) return std::unexpected(b.error());
      bytes = std::move(*b);
    } else {  // from_path: only files under the data root, like the stores
      auto requested = string_arg(op, args, "path");
      if (!requested) return std::unexpected(requested.error());
      auto path = confine_store_path(data_root, *requested);
      if (!path) {
        return std::unexpected(fmt::format("{}: path {} is outside the data root", op,
                                           platform::display(*requested)));
      }
      std::error_code ec;
      // Asking for the size first avoids reading a huge file into memory. If the size cannot be
      // had, the read goes ahead and reports its own error.
      const auto size = fs::file_size(*path, ec);
      if (!ec && size > kMaxEncoded) {
        return std::unexpected(fmt::format("{}: {} is larger than {} bytes", op,
                                           platform::display(*path), kMaxEncoded));
      }
      auto text = platform::read_file(*path);
      if (!text) return std::unexpected(fmt::format("{}: {}", op, text.error()));
      // Checked again on the bytes in hand, since the file may have grown after its size was taken
      // or the size was unknown.
      if (text->size() > kMaxEncoded) {
        return std::unexpected(fmt::format("{}: {} is larger than {} bytes", op,
                                           platform::display(*path), kMaxEncoded));
      }
      bytes = std::move(*text);
    }
    auto decoded = decode_image(bytes);
    if (!decoded) return std::unexpected(fmt::format("{}: {}", op, decoded.error()));
    img = std::move(*decoded);
  }
  // The id is taken only once the image is complete, so failed requests use none up.
  const uint64_t rid = next_rid_++;
  images_.emplace(rid, std::move(img));
  return Json{{"rid", rid}};
}

Result<Json> Resources::menu_operation(std::string_view op, const Json& args) {
  const std::string_view action = op.substr(std::string_view("shell:menu.").size());
  size_t count = 0;
  if (action == "new") {
    auto it = args.find("items");
    // A menu may be created without items; the default result then holds an empty list.
    auto items = it == args.end() ? Result<std::vector<MenuItem>>{}
                                  : parse_items(op, *it, 1, count);
    if (!items) return std::unexpected(items.error());
    const uint64_t rid = next_rid_++;
    menus_.emplace(rid, std::move(*items));
    return Json{{"rid", rid}};
  }
  auto rid = rid_arg(op, args);
  if (!rid) return std::unexpected(rid.error());
  auto found = menus_.find(*rid);
  if (found == menus_.end()) return std::unexpected(fmt::format("{}: no menu with rid {}", op, *rid));
  std::vector<MenuItem>& menu = found->second;
  if (action == "items") return menu_json(menu);
  if (action == "popup") {
    std::optional<std::pair<int, int>> at;
    if (auto a = args.find("at"); a != args.end() && !a->is_null()) {
      // Both keys are tested before they are read, because operator[] on a constant JSON object
      // must not be used with an absent key.
      if (!a->is_object() || !a->contains("x") || !a->contains("y") ||
          !(*a)["x"].is_number() || !(*a)["y"].is_number()) {
        return std::unexpected(invalid(op, "at", "{x, y}"));
      }
      // Fractions are cut off, so 10.7 becomes 10. Without a position the host receives an empty
      // optional.
      at = std::pair{static_cast<int>((*a)["x"].get<double>()),
                     static_cast<int>((*a)["y"].get<double>())};
    }
    if (!host_) return std::unexpected(fmt::format("{}: no display to show menus on", op));
    if (auto ok = host_->popup(*rid, menu, at); !ok) {
      return std::unexpected(fmt::format("{}: {}", op, ok.error()));
    }
    return Json(nullptr);
  }
  if (action == "set_items") {
    auto it = args.find("items");
    if (it == args.end()) return std::unexpected(missing(op, "items"));
    auto items = parse_items(op, *it, 1, count);
    if (!items) return std::unexpected(items.error());
    menu = std::move(*items);
  } else {  // set_item: change the named item's fields that are given
    auto id = string_arg(op, args, "id");
    if (!id) return std::unexpected(id.error());
    MenuItem* item = find_item(menu, *id);
    if (!item) return std::unexpected(fmt::format("{}: no item with id `{}`", op, *id));
    // The item is written out as JSON, the given fields replace its own, and the result goes
    // through the same checks as a new item. Giving only enabled keeps the text, and a null
    // checked or icon clears that field. The id is not among the keys, so it cannot be changed.
    Json merged = menu_json({*item})[0];
    for (const char* key : {"text", "enabled", "checked", "accelerator", "icon", "items"}) {
      if (args.contains(key)) merged[key] = args[key];
    }
    auto changed = parse_item(op, merged, 1, count);
    if (!changed) return std::unexpected(changed.error());
    *item = std::move(*changed);
  }
  // Trays showing this menu show the change.
  for (const auto& [tray_rid, tray] : trays_) {
    // A tray without a menu holds an empty optional, which never equals an id. The menu has
    // already changed at this point, so an error from here concerns only its display.
    if (tray.menu == *rid) {
      if (auto ok = refresh_tray(tray_rid); !ok) return std::unexpected(ok.error());
    }
  }
  return Json(nullptr);
}

// Sends one tray's stored state to the host. The tray must already be in trays_, since at() throws
// on an unknown id.
Result<> Resources::refresh_tray(uint64_t rid) {
  const TrayState& t = trays_.at(rid);
  static const std::vector<MenuItem> kNone;
  // A tray may still name a menu or image that has been closed since; it is then shown with an
  // empty menu or no icon. The empty list is static so that the pointer to it stays valid.
  const std::vector<MenuItem>* menu_items = t.menu ? menu(*t.menu) : &kNone;
  if (!host_) return std::unexpected("shell:tray: no session bus for tray icons");
  return host_->show_tray(rid, t, menu_items ? *menu_items : kNone, t.icon ? image(*t.icon) : nullptr);
}

Result<Json> Resources::tray_operation(std::string_view op, const Json& args) {
  const std::string_view action = op.substr(std::string_view("shell:tray.").size());
  // Run before a new or changed state is stored, so a tray is not given an id that names no image
  // or menu, or one of the wrong kind.
  auto check_refs = [&](const TrayState& t) -> Result<> {
    if (t.icon && !image(*t.icon)) return std::unexpected(fmt::format("{}: no image with rid {}", op, *t.icon));
    if (t.menu && !menu(*t.menu)) return std::unexpected(fmt::format("{}: no menu with rid {}", op, *t.menu));
    return {};
  };
  if (action == "new") {
    TrayState t;
    // Pairs each text argument with the field it fills; an absent one keeps the field's default.
    for (auto [key, field] : {std::pair{"id", &t.id}, {"tooltip", &t.tooltip}, {"title", &t.title}}) {
      if (!args.contains(key)) continue;
      auto v = string_arg(op, args, key);
      if (!v) return std::unexpected(v.error());
      *field = *v;
    }
    auto icon = optional_rid(op, args, "icon");
    if (!icon) return std::unexpected(icon.error());
    auto menu_rid = optional_rid(op, args, "menu");
    if (!menu_rid) return std::unexpected(menu_rid.error());
    t.icon = *icon;
    t.menu = *menu_rid;
    if (auto ok = check_refs(t); !ok) return std::unexpected(ok.error());
    const uint64_t rid = next_rid_++;
    trays_.emplace(rid, std::move(t));
    // The tray has to be stored first because refresh_tray finds it by id. If the host cannot show
    // it, the entry is taken out again and the caller gets no id.
    if (auto ok = refresh_tray(rid); !ok) {
      trays_.erase(rid);
      return std::unexpected(ok.error());
    }
    return Json{{"rid", rid}};
  }
  auto rid = rid_arg(op, args);
  if (!rid) return std::unexpected(rid.error());
  auto found = trays_.find(*rid);
  if (found == trays_.end()) return std::unexpected(fmt::format("{}: no tray with rid {}", op, *rid));
  if (action == "remove") {
    if (host_) host_->remove_tray(*rid);
    trays_.erase(found);
    return Json(nullptr);
  }
  // Edits are made on a copy, so an argument error leaves the stored tray and its display
  // unchanged.
  TrayState next = found->second;
  if (action == "set_icon" || action == "set_menu") {
    const char* key = action == "set_icon" ? "icon" : "menu";
    // The key must be present even though null is allowed. optional_rid reads an absent key as
    // none, so without this test a forgotten argument would clear the icon or menu.
    if (!args.contains(key)) return std::unexpected(missing(op, key));
    auto v = optional_rid(op, args, key);
    if (!v) return std::unexpected(v.error());
    (action == "set_icon" ? next.icon : next.menu) = *v;
  } else if (action == "set_visible") {
    auto it = args.find("visible");
    if (it == args.end()) return std::unexpected(missing(op, "visible"));
    if (!it->is_boolean()) return std::unexpected(invalid(op, "visible", "a boolean"));
    next.visible = it->get<bool>();
  } else {  // set_tooltip, set_title
    const char* key = action == "set_tooltip" ? "tooltip" : "title";
    auto v = string_arg(op, args, key);
    if (!v) return std::unexpected(v.error());
    (action == "set_tooltip" ? next.tooltip : next.title) = *v;
  }
  if (auto ok = check_refs(next); !ok) return std::unexpected(ok.error());
  // Stored before the refresh, which reads the tray from trays_. The new state remains stored even
  // if the host then reports an error.
  found->second = std::move(next);
  if (auto ok = refresh_tray(*rid); !ok) return std::unexpected(ok.error());
  return Json(nullptr);
}

Result<Json> Resources::close(std::string_view op, const Json& args) {
  auto rid = rid_arg(op, args);
  if (!rid) return std::unexpected(rid.error());
  // The kinds can be tried in turn because they share one id counter, so at most one of these
  // erases finds something. The second runs only if the first removed nothing.
  if (images_.erase(*rid) || menus_.erase(*rid)) return Json(nullptr);
  if (trays_.erase(*rid)) {
    // A tray also lives at the host, so it has to be taken down there; images and menus need no
    // such call.
    if (host_) host_->remove_tray(*rid);
    return Json(nullptr);
  }
  return std::unexpected(fmt::format("{}: no resource with rid {}", op, *rid));
}

}  // namespace veldra::shell
