// The page's own popup menus and tray items, with images from its resources.
#include <fmt/format.h>

#include <cstdlib>

#include "shell/gtk_shell_impl.h"
#include "platform/result.h"

namespace veldra::shell {
namespace {

// How many pixbufs lent to menus stay alive.
constexpr size_t kHeldPixbufs = 64;

}  // namespace

GdkPixbuf* GtkShell::Impl::pixbuf_of(uint64_t rid) {
  const Image* img = transport ? transport->resources().image(rid) : nullptr;
  if (!img) return nullptr;
  // The pixbuf shares the image's bytes; the resource outlives the menu it is drawn in
  // only as long as the page keeps it, so take a copy.
  auto bytes = GRef<GBytes>::adopt(g_bytes_new(img->rgba.data(), img->rgba.size()));
  auto pb = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, img->width, img->height, img->width * 4));
  // Returned pixbufs are borrowed by the caller for the call; keep the last few alive.
  GdkPixbuf* lent = pb.get();
  held_pixbufs.push_back(std::move(pb));
  if (held_pixbufs.size() > kHeldPixbufs) held_pixbufs.erase(held_pixbufs.begin());
  return lent;
}

Result<> GtkShell::Impl::popup(uint64_t menu_rid,
                                                       const std::vector<MenuItem>& items,
                                                       std::optional<std::pair<int, int>> at) {
  if (!window || !gtk_widget_get_visible(window)) return std::unexpected("the window is not shown");
  if (page_popup) gtk_widget_destroy(page_popup);
  page_popup = build_popup_menu(
      items,
      [this, menu_rid](const std::string& id) {
        emit_to("", kMenuActivatedEvent, Json{{"menu", menu_rid}, {"id", id}});
      },
      [this](uint64_t rid) { return pixbuf_of(rid); });
  std::optional<std::pair<int, int>> root_at;
  if (at) {
    // Window-relative logical pixels to the root window's.
    int ox = 0, oy = 0;
    if (GdkWindow* gw = gtk_widget_get_window(window)) gdk_window_get_origin(gw, &ox, &oy);
    root_at = std::pair{ox + at->first, oy + at->second};
  }
  popup_menu(page_popup, root_at);
  return {};
}

Result<> GtkShell::Impl::show_tray(uint64_t rid, const TrayState& state,
                                                           const std::vector<MenuItem>& menu,
                                                           const Image* image) {
  TraySpec spec;
  spec.id = state.id.empty() ? fmt::format("{}.{}", kTrayId, rid) : state.id;
  spec.tooltip = state.tooltip;
  spec.title = state.title;
  spec.visible = state.visible;
  spec.path_index = rid;
  spec.menu = menu;
  if (image) {
    spec.icon_rgba = image->rgba;
    // The item protocol carries square pixmaps; a non-square image is drawn by its width.
    spec.icon_size = image->width == image->height ? image->width : 0;
  } else {
    spec.icon_rgba = ctx.icon_rgba;
    spec.icon_size = ctx.icon_size;
  }
  if (auto it = page_trays.find(rid); it != page_trays.end()) {
    it->second->update(spec);
    return {};
  }
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    return std::unexpected("shell:tray.new: no session bus");
  spec.on_menu = [this, rid](std::string_view id) {
    emit_to("", kMenuActivatedEvent, Json{{"tray", rid}, {"id", std::string(id)}});
  };
  spec.on_left_click = [this, rid] {
    emit_to("", kTrayClickedEvent, Json{{"tray", rid}, {"button", "left"}});
  };
  auto made = Tray::create(std::move(spec));
  if (!made) return std::unexpected(made.error());
  page_trays.emplace(rid, std::move(*made));
  return {};
}

void GtkShell::Impl::remove_tray(uint64_t rid) {
  page_trays.erase(rid);
}

}  // namespace veldra::shell
