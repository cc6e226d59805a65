// The main window: building it, its signals, and the Window interface the handlers use.
#include <malloc.h>

#include <string_view>

#include "log/log.h"
#include "shell/gtk_shell_impl.h"
#include "shell/web_context.h"

namespace veldra::shell {
namespace {

// Wayland keeps global positions from clients.
bool positions_known() {
  // The backend is told by the display's type name: GdkWaylandDisplay contains "Wayland",
  // GdkX11Display does not. With no display the answer is false too.
  GdkDisplay* d = gdk_display_get_default();
  return d && std::string_view(G_OBJECT_TYPE_NAME(d)).find("Wayland") == std::string_view::npos;
}

// GDK gives geometry in logical pixels, and the shell reports physical ones: a 1920x1080 monitor
// at x 1920 with scale 2 becomes 3840x2160 at x 3840. The model may be null, which gives an empty
// name.
Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{
      model ? model : "", {r.width * s, r.height * s}, {r.x * s, r.y * s}, static_cast<double>(s)};
}

}  // namespace

// Leaves the main window built but unshown; show() makes it appear. `view` must exist by now,
// since it is packed into the staging window here. The page load comes last, when the signals are
// connected and the view is already mapped.
void GtkShell::Impl::build_window() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, ctx.title.c_str());
  gtk_window_set_default_size(w, ctx.width, ctx.height);
  // The mask passed below names only the minimum size, so GTK ignores the zeroed fields.
  GdkGeometry hints{};
  hints.min_width = ctx.min_width;
  hints.min_height = ctx.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, TRUE);
  gtk_window_set_accept_focus(w, TRUE);
  gtk_window_set_focus_on_map(w, TRUE);
  if (!ctx.icon_rgba.empty()) {
    // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy, so the
    // icon does not depend on ctx.icon_rgba afterwards. Rows are packed RGBA: a 32-pixel icon
    // needs 32 * 4 = 128 bytes a row, 4096 in all.
    auto px = GRef<GBytes>::adopt(g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size()));
    icon = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        px.get(), GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_size, ctx.icon_size, ctx.icon_size * 4));
    gtk_window_set_icon(w, icon.get());
  }
  // WebKit pauses a page's animation frames while its view is not mapped, and the page
  // shows the window two frames after its first paint. Until then the view lives in an
  // offscreen window, which counts as mapped; the first show moves it into the window.
  staging = gtk_offscreen_window_new();
  // The same size as the main window, so the page's first layout already fits where the view will
  // move.
  gtk_window_set_default_size(GTK_WINDOW(staging), ctx.width, ctx.height);
  gtk_container_add(GTK_CONTAINER(staging), GTK_WIDGET(view));
  gtk_widget_show_all(staging);

  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* impl = static_cast<Impl*>(self);
                     // TRUE stops GTK's default action and keeps the window. FALSE, also the
                     // result when no handler is set, lets GTK destroy it, which leads to the
                     // "destroy" handler below.
                     return impl->close_handler && impl->close_handler() ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     // Cleared before anything else, so that later calls and work already posted
                     // find null and return instead of touching destroyed widgets.
                     impl->window = nullptr;
                     impl->view = nullptr;
                     // With no window left the event loop ends.
                     if (!impl->quit_requested) impl->quit(0);
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     // GTK 3 has no getter for the iconified state, so it is kept from these
                     // events; set_focus() and is_minimized() read it.
                     static_cast<Impl*>(self)->minimized =
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      window, "configure-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        // A configure event also comes for a mere move. Comparing with the last size keeps those
        // from the page: dragging an 800x600 window emits nothing, resizing it to 801x600 emits
        // once. The sizes are physical pixels.
        const Size s = impl->inner_size();
        if (s.width != impl->last_size.width || s.height != impl->last_size.height) {
          impl->last_size = s;
          impl->emit_to("", kResizedEvent, Json{{"width", s.width}, {"height", s.height}});
        }
        return FALSE;
      }),
      this);
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + ctx.start_path).c_str());
}

// Moves the view from its offscreen staging window into the main window, once.
void GtkShell::Impl::adopt_view() {
  // The pointer doubles as the "not yet moved" mark: it is null after the first show, so later
  // shows skip the move and the heap trim.
  if (!staging) return;
  log::debug("shell: the window is shown");
  // The start's passing allocations (page assets, registry texts) are free by then: hand
  // the heap pages they leave back to the system once the window has settled.
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, 2,
      +[](gpointer) -> gboolean {
        // Uses nothing of the shell, so the timeout may fire even after the window is gone.
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  // The staging window holds the view's only reference: keep one across the move.
  const auto hold = GRef<WebKitWebView>::share(view);
  // A widget has one parent at a time, so the view must leave staging before it is added to the
  // window. Staging is destroyed only once empty, as destroying a container destroys its children.
  gtk_container_remove(GTK_CONTAINER(staging), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_destroy(staging);
  staging = nullptr;
}

Result<> GtkShell::Impl::show() {
  return with_window([this](GtkWindow* w) -> Result<> {
    // Before the window is shown, so that it appears with the page inside. The view kept its
    // visible flag from staging, so showing the window alone is enough.
    adopt_view();
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}

Result<> GtkShell::Impl::hide() {
  return with_window([](GtkWindow* w) -> Result<> {
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

Result<> GtkShell::Impl::unminimize() {
  return with_window([](GtkWindow* w) -> Result<> {
    gtk_window_deiconify(w);
    return {};
  });
}

Result<> GtkShell::Impl::set_focus() {
  return with_window([this](GtkWindow* w) -> Result<> {
    // Activating a minimised window would restore it: focus stays a separate step from
    // unminimize, so a minimised or hidden window is left as it is.
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !minimized) {
      // Presenting also shows a hidden window, hence the visibility test above. A skipped call
      // still reports success.
      gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    }
    return {};
  });
}

Result<> GtkShell::Impl::minimize() {
  return with_window([](GtkWindow* w) -> Result<> {
    gtk_window_iconify(w);
    return {};
  });
}

Result<> GtkShell::Impl::toggle_maximize() {
  return with_window([](GtkWindow* w) -> Result<> {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return {};
  });
}

Result<> GtkShell::Impl::request_close() {
  return with_window([this](GtkWindow*) -> Result<> {
    // Closing may destroy the view; let the current page call answer first.
    main.post_idle([this] {
      // The window may be destroyed between the post and this turn, so it is tested again.
      // gtk_window_close raises "delete-event", so close_handler can still keep the window open.
      if (window) gtk_window_close(GTK_WINDOW(window));
    });
    return {};
  });
}

Result<> GtkShell::Impl::start_dragging() {
  return with_window([this](GtkWindow* w) -> Result<> {
    // The window manager takes over the drag and needs the button, root position and time of a
    // real press.
    if (!last_press) return std::unexpected("no pointer press to drag with");
    const GdkEventButton& b = last_press->button;
    gtk_window_begin_move_drag(w, static_cast<int>(b.button), static_cast<int>(b.x_root),
                               static_cast<int>(b.y_root), b.time);
    return {};
  });
}

Result<> GtkShell::Impl::set_background_color(const Rgba& c) {
  // Needs the view, not the window, so the colour can be set while the view is still in staging.
  if (!view) return std::unexpected(std::string(kWindowClosed));
  GdkRGBA rgba{c.r, c.g, c.b, c.a};
  webkit_web_view_set_background_color(view, &rgba);
  return {};
}

bool GtkShell::Impl::is_maximized() const {
  return window && gtk_window_is_maximized(GTK_WINDOW(window));
}
bool GtkShell::Impl::is_minimized() const {
  // The flag keeps its last value after the window is destroyed; the window test makes the answer
  // false then.
  return window && minimized;
}
bool GtkShell::Impl::is_visible() const {
  return window && gtk_widget_get_visible(window);
}
bool GtkShell::Impl::is_focused() const {
  return window && gtk_window_is_active(GTK_WINDOW(window));
}

Size GtkShell::Impl::inner_size() const {
  if (!window) return {};
  int w = 0, h = 0;
  // Logical pixels, without any frame the window manager adds: 800x600 at scale 2 returns
  // 1600x1200.
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  const int s = gtk_widget_get_scale_factor(window);
  return {w * s, h * s};
}

Position GtkShell::Impl::outer_position() const {
  if (!window) return {};
  const int s = gtk_widget_get_scale_factor(window);
  // The GdkWindow exists only once the widget is realized. Its extents include the window
  // manager's frame; before that, GTK's own idea of the position is used.
  if (GdkWindow* gw = gtk_widget_get_window(window)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return {r.x * s, r.y * s};
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  return {x * s, y * s};
}

double GtkShell::Impl::scale_factor() const {
  return window ? gtk_widget_get_scale_factor(window) : 1.0;
}

std::string GtkShell::Impl::title() const {
  const char* t = window ? gtk_window_get_title(GTK_WINDOW(window)) : nullptr;
  return t ? t : "";
}

Size GtkShell::Impl::outer_size() const {
  if (!window) return {};
  const int s = gtk_widget_get_scale_factor(window);
  if (GdkWindow* gw = gtk_widget_get_window(window)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return {r.width * s, r.height * s};
  }
  // Not realized yet, so no frame is known; inner_size() has already applied the scale.
  return inner_size();
}

std::optional<Position> GtkShell::Impl::inner_position() const {
  if (!window || !positions_known()) return std::nullopt;
  const int s = gtk_widget_get_scale_factor(window);
  if (GdkWindow* gw = gtk_widget_get_window(window)) {
    int x = 0, y = 0;
    // The origin of the window's content in root coordinates, whereas outer_position() starts at
    // the frame.
    gdk_window_get_origin(gw, &x, &y);
    return Position{x * s, y * s};
  }
  return outer_position();
}

std::optional<Position> GtkShell::Impl::cursor_position() const {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !positions_known()) return std::nullopt;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK gives the pointer in logical pixels; the window's scale converts them, or 1 when there is
  // no window.
  const int s = window ? gtk_widget_get_scale_factor(window) : 1;
  return Position{x * s, y * s};
}

std::string GtkShell::Impl::theme() const {
  GtkSettings* st = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (st)
    g_object_get(st, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                 nullptr);
  const std::string n = name ? name : "";
  // g_object_get returns a copy that the caller frees; with no settings it is still null, which
  // g_free accepts.
  g_free(name);
  // The || terms are grouped before the ?: applies. "Adwaita-dark" gives "dark"; "Adwaita" gives
  // "light" unless the dark preference is set.
  return prefer_dark || n.ends_with("-dark") || n.ends_with(":dark") ? "dark" : "light";
}

bool GtkShell::Impl::is_fullscreen() const {
  GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<Monitor> GtkShell::Impl::current_monitor() const {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
  GdkMonitor* m = d && gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
  // A window that is not realized has no monitor, and a display may have no primary one: the
  // choice falls back to the primary, then to the first listed, and is empty only when no monitor
  // is found.
  if (!m && d) m = gdk_display_get_primary_monitor(d);
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

std::vector<Monitor> GtkShell::Impl::available_monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
    out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
  return out;
}

Position GtkShell::Impl::webview_position() const {
  if (!window || !view) return {};
  int x = 0, y = 0;
  // Maps the view's top left corner into the window. While the view is in staging the two share no
  // toplevel, so the call stores nothing and the position stays 0,0.
  gtk_widget_translate_coordinates(GTK_WIDGET(view), window, 0, 0, &x, &y);
  const int s = gtk_widget_get_scale_factor(window);
  return {x * s, y * s};
}

Size GtkShell::Impl::webview_size() const {
  if (!view) return {};
  // The scale is the view's own, so this also works before the view has moved into the main
  // window.
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  return {gtk_widget_get_allocated_width(GTK_WIDGET(view)) * s,
          gtk_widget_get_allocated_height(GTK_WIDGET(view)) * s};
}

}  // namespace veldra::shell
