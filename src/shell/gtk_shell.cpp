#include "shell/gtk_shell.h"

#include <cairo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <memory>
#include <iostream>
#include <map>
#include <thread>

#include "host_cmd/cmd_hub.h"
#include "log/log.h"
#include "platform/instance_lock.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "shell/assets.h"
#include "shell/automation.h"
#include "shell/command_thread.h"
#include "shell/event_queue.h"
#include "sources/active_downloads.h"
#include "shell/handlers.h"
#include "shell/page_script.h"
#include "shell/transport.h"
#include "shell/tray.h"

namespace veldra::shell {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kAssetScheme = "veldra-app";
constexpr std::string_view kAppOrigin = "veldra-app://app";
// Whether page commands run on the command thread (see on_page_call).
constexpr bool kCommandsOffMainThread = true;
// How long the quit waits for a running command.
constexpr std::chrono::milliseconds kQuitWait{2000};
// How long the main thread waits for a command that may answer in the page's reply itself:
// far below a frame, so the window never notices.
constexpr std::chrono::milliseconds kDirectAnswerWait{4};

// The program icon: five overlapping green triangles over three strokes, drawn at
// `size` pixels (RGBA rows, not premultiplied).
std::vector<uint8_t> draw_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 64.0, size / 64.0);
  const double greens[5][3] = {{0x1b, 0x43, 0x32},
                               {0x2d, 0x6a, 0x4f},
                               {0x40, 0x91, 0x6c},
                               {0x52, 0xb7, 0x88},
                               {0x74, 0xc6, 0x9d}};
  for (int i = 0; i < 5; ++i) {
    const double x = 4 + i * 7;
    cairo_move_to(cr, x, 44);
    cairo_line_to(cr, x + 13, 6 + i * 2);
    cairo_line_to(cr, x + 26, 44);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, greens[i][0] / 255, greens[i][1] / 255, greens[i][2] / 255, 0.9);
    cairo_fill(cr);
  }
  const double strokes[3][4] = {
      {0x52, 0xb7, 0x88, 56}, {0x95, 0xd5, 0xb2, 44}, {0xb7, 0xe4, 0xc7, 32}};
  for (int i = 0; i < 3; ++i) {
    cairo_rectangle(cr, 4, 48 + i * 5, strokes[i][3], 3);
    cairo_set_source_rgb(cr, strokes[i][0] / 255, strokes[i][1] / 255, strokes[i][2] / 255);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const uint8_t a = px >> 24;
      auto un = [a](uint32_t c) { return a ? static_cast<uint8_t>((c * 255 + a / 2) / a) : 0; };
      uint8_t* out = rgba.data() + (static_cast<size_t>(y) * size + x) * 4;
      out[0] = un((px >> 16) & 0xff);
      out[1] = un((px >> 8) & 0xff);
      out[2] = un(px & 0xff);
      out[3] = a;
    }
  }
  cairo_surface_destroy(surface);
  return rgba;
}

// One queued page event as the page's batch reads it: [event, payload].
std::string event_entry(std::string_view event, const Json& payload) {
  const auto dump = [](const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return fmt::format("[{},{}]", dump(Json(std::string(event))), dump(payload));
}

// The page dispatches every event of a batch on its own, in order.
std::string batch_script(const std::vector<std::string>& entries) {
  size_t size = 64;
  for (const auto& e : entries) size += e.size() + 1;
  std::string script;
  script.reserve(size);
  script += "window.__VELDRA__&&window.__VELDRA__._dispatchAll([";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) script += ',';
    script += entries[i];
  }
  script += "]);";
  return script;
}

// Events reach the page in batches at most this often, driven by a main-loop timeout (not
// by the page's frames, which stop while the window is hidden).
constexpr guint kEventFlushMs = 4;

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u = uri;
  return u.starts_with(kAppOrigin) &&
         (u.size() == kAppOrigin.size() || u[kAppOrigin.size()] == '/');
}

// The app's start page, with or without a query or fragment (a reload keeps them).
bool is_start_page(std::string_view uri, const std::string& start_path) {
  if (!is_app_uri(std::string(uri).c_str())) return false;
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return path == start_path;
}

}  // namespace

std::expected<AppContext, std::string> build_app_context() {
  AppContext ctx;
  bool has_page = false;
  for (const auto& asset : embedded_assets()) {
    if (!brotli_expand(asset.data, asset.size, asset.expanded_size)) {
      return std::unexpected(fmt::format("embedded asset {} is corrupt", asset.path));
    }
    if (std::string_view(asset.path) == ctx.start_path) has_page = true;
  }
  if (!has_page) return std::unexpected("embedded asset /index.html is missing");
  if (!test_without_icon()) ctx.icon_rgba = draw_icon(ctx.icon_size);
  return ctx;
}

// ---------------------------------------------------------------------------------------

struct GtkShell::Impl final : public Window, public MenuHost {
  GtkShell& owner;
  AppContext ctx;
  ShellOptions opts;
  std::thread::id main_thread = std::this_thread::get_id();

  const commands::CommandTable* table = nullptr;
  commands::Context* cmd_ctx = nullptr;
  commands::Context empty_ctx;
  std::unique_ptr<Transport> transport;
  // Page commands run here; declared after the transport, so it stops before that goes.
  CommandThread commands;

  GtkWidget* window = nullptr;
  GtkWidget* staging = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  GdkPixbuf* icon = nullptr;
  GdkEvent* last_press = nullptr;
  JSCContext* reply_context = nullptr;
  int page_loads = 0;
  bool minimized = false;
  Size last_size;
  std::function<bool()> close_handler;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<TrayHostWatch> tray_host;
  // The page's own tray items and the menu it popped up last, by resource id.
  std::map<uint64_t, std::unique_ptr<Tray>> page_trays;
  GtkWidget* page_popup = nullptr;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners;
  std::optional<std::string> start_link;
  GSocketService* instance_service = nullptr;
  guint sigterm_id = 0, sigint_id = 0;

  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool quit_requested = false;

  Impl(GtkShell& o, AppContext c, ShellOptions op)
      : owner(o), ctx(std::move(c)), opts(std::move(op)) {
    start_link = deep_link_in(opts.argv);
  }

  ~Impl() override {
    handover_readers->impl = nullptr;
    if (instance_service) {
      g_socket_service_stop(instance_service);
      g_object_unref(instance_service);
    }
    if (page_popup) gtk_widget_destroy(page_popup);
    page_trays.clear();
    if (last_press) gdk_event_free(last_press);
    if (staging) gtk_widget_destroy(staging);
    if (window) gtk_widget_destroy(window);
    if (web) g_object_unref(web);
    if (icon) g_object_unref(icon);
    if (reply_context) g_object_unref(reply_context);
    if (loop) g_main_loop_unref(loop);
    // A batch still due must not run on a shell that is gone.
    while (g_source_remove_by_user_data(this)) {
    }
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  EventQueue events;
  size_t dropped_events = 0;
  std::chrono::steady_clock::time_point last_drop_warning{};

  void quit(int code) {
    exit_code = code;
    quit_requested = true;
    if (loop) g_main_loop_quit(loop);
  }

  // --- the window ------------------------------------------------------------------
  Done show() override {
    if (!window) return std::unexpected("the window is closed");
    adopt_view();
    gtk_widget_show(window);
    return {};
  }

  // Moves the view from its offscreen staging window into the main window, once.
  void adopt_view() {
    if (!staging) return;
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(staging), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_object_unref(view);
    gtk_widget_destroy(staging);
    staging = nullptr;
  }
  Done hide() override {
    if (!window) return std::unexpected("the window is closed");
    gtk_widget_hide(window);
    return {};
  }
  Done unminimize() override {
    if (!window) return std::unexpected("the window is closed");
    gtk_window_deiconify(GTK_WINDOW(window));
    return {};
  }
  Done set_focus() override {
    if (!window) return std::unexpected("the window is closed");
    // Activating a minimised window would restore it: focus stays a separate step from
    // unminimize, so a minimised or hidden window is left as it is.
    if (gtk_widget_get_visible(window) && !minimized) {
      gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
    }
    return {};
  }
  Done minimize() override {
    if (!window) return std::unexpected("the window is closed");
    gtk_window_iconify(GTK_WINDOW(window));
    return {};
  }
  Done toggle_maximize() override {
    if (!window) return std::unexpected("the window is closed");
    if (gtk_window_is_maximized(GTK_WINDOW(window)))
      gtk_window_unmaximize(GTK_WINDOW(window));
    else
      gtk_window_maximize(GTK_WINDOW(window));
    return {};
  }
  Done request_close() override {
    if (!window) return std::unexpected("the window is closed");
    // Closing may destroy the view; let the current page call answer first.
    g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
          return G_SOURCE_REMOVE;
        },
        this);
    return {};
  }
  Done start_dragging() override {
    if (!window) return std::unexpected("the window is closed");
    if (!last_press) return std::unexpected("no pointer press to drag with");
    const GdkEventButton& b = last_press->button;
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<int>(b.button),
                               static_cast<int>(b.x_root), static_cast<int>(b.y_root), b.time);
    return {};
  }
  Done set_background_color(const Rgba& c) override {
    if (!view) return std::unexpected("the window is closed");
    GdkRGBA rgba{c.r, c.g, c.b, c.a};
    webkit_web_view_set_background_color(view, &rgba);
    return {};
  }
  bool is_maximized() const override {
    return window && gtk_window_is_maximized(GTK_WINDOW(window));
  }
  bool is_minimized() const override { return window && minimized; }
  bool is_visible() const override { return window && gtk_widget_get_visible(window); }
  bool is_focused() const override { return window && gtk_window_is_active(GTK_WINDOW(window)); }
  Size inner_size() const override {
    if (!window) return {};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    const int s = gtk_widget_get_scale_factor(window);
    return {w * s, h * s};
  }
  Position outer_position() const override {
    if (!window) return {};
    const int s = gtk_widget_get_scale_factor(window);
    if (GdkWindow* gw = gtk_widget_get_window(window)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return {r.x * s, r.y * s};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    return {x * s, y * s};
  }
  double scale_factor() const override {
    return window ? gtk_widget_get_scale_factor(window) : 1.0;
  }
  std::string title() const override {
    const char* t = window ? gtk_window_get_title(GTK_WINDOW(window)) : nullptr;
    return t ? t : "";
  }
  // Wayland keeps global positions from clients.
  static bool positions_known() {
    GdkDisplay* d = gdk_display_get_default();
    return d && std::string_view(G_OBJECT_TYPE_NAME(d)).find("Wayland") == std::string_view::npos;
  }
  Size outer_size() const override {
    if (!window) return {};
    const int s = gtk_widget_get_scale_factor(window);
    if (GdkWindow* gw = gtk_widget_get_window(window)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return {r.width * s, r.height * s};
    }
    return inner_size();
  }
  std::optional<Position> inner_position() const override {
    if (!window || !positions_known()) return std::nullopt;
    const int s = gtk_widget_get_scale_factor(window);
    if (GdkWindow* gw = gtk_widget_get_window(window)) {
      int x = 0, y = 0;
      gdk_window_get_origin(gw, &x, &y);
      return Position{x * s, y * s};
    }
    return outer_position();
  }
  std::optional<Position> cursor_position() const override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !positions_known()) return std::nullopt;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    const int s = window ? gtk_widget_get_scale_factor(window) : 1;
    return Position{x * s, y * s};
  }
  std::string theme() const override {
    GtkSettings* st = gtk_settings_get_default();
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    if (st) g_object_get(st, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    const std::string n = name ? name : "";
    g_free(name);
    return prefer_dark || n.ends_with("-dark") || n.ends_with(":dark") ? "dark" : "light";
  }
  bool is_fullscreen() const override {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  static Monitor monitor_of(GdkMonitor* m) {
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Monitor{model ? model : "", {r.width * s, r.height * s}, {r.x * s, r.y * s},
                   static_cast<double>(s)};
  }
  std::optional<Monitor> current_monitor() const override {
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    GdkMonitor* m = d && gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    if (!m && d) m = gdk_display_get_primary_monitor(d);
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
  }
  std::vector<Monitor> available_monitors() const override {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
      out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    return out;
  }
  Position webview_position() const override {
    if (!window || !view) return {};
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), window, 0, 0, &x, &y);
    const int s = gtk_widget_get_scale_factor(window);
    return {x * s, y * s};
  }
  Size webview_size() const override {
    if (!view) return {};
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    return {gtk_widget_get_allocated_width(GTK_WIDGET(view)) * s,
            gtk_widget_get_allocated_height(GTK_WIDGET(view)) * s};
  }

  // --- the page's menus and tray items -------------------------------------------------
  GdkPixbuf* pixbuf_of(uint64_t rid) {
    const Image* img = transport ? transport->resources().image(rid) : nullptr;
    if (!img) return nullptr;
    // The pixbuf shares the image's bytes; the resource outlives the menu it is drawn in
    // only as long as the page keeps it, so take a copy.
    GBytes* bytes = g_bytes_new(img->rgba.data(), img->rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img->width,
                                              img->height, img->width * 4);
    g_bytes_unref(bytes);
    // Returned pixbufs are borrowed by the caller for the call; keep the last few alive.
    held_pixbufs.emplace_back(pb, g_object_unref);
    if (held_pixbufs.size() > 64) held_pixbufs.erase(held_pixbufs.begin());
    return pb;
  }
  std::vector<std::unique_ptr<GdkPixbuf, void (*)(gpointer)>> held_pixbufs;

  std::expected<void, std::string> popup(uint64_t menu_rid, const std::vector<MenuItem>& items,
                                         std::optional<std::pair<int, int>> at) override {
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

  std::expected<void, std::string> show_tray(uint64_t rid, const TrayState& state,
                                             const std::vector<MenuItem>& menu,
                                             const Image* image) override {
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
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::unexpected("shell:tray.new: no session bus");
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

  void remove_tray(uint64_t rid) override { page_trays.erase(rid); }

  // --- events to pages -------------------------------------------------------------
  void run_script(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Queues the event for the next batch. Any thread but the main one waits while the queue
  // is full; the main thread, which takes the batches, cannot, and its event is dropped.
  void emit_to(std::string_view target, std::string_view event, const Json& payload) {
    if (!target.empty() && target != ctx.label) return;
    const bool main = on_main_thread();
    switch (events.push(event_entry(event, payload), !main)) {
      case EventQueue::Pushed::first: {
        // g_source_attach may be called from any thread and wakes the main loop.
        GSource* timer = g_timeout_source_new(kEventFlushMs);
        g_source_set_callback(
            timer,
            +[](gpointer self) -> gboolean {
              static_cast<Impl*>(self)->flush_events();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer, nullptr);
        g_source_unref(timer);
        break;
      }
      case EventQueue::Pushed::queued:
        break;
      case EventQueue::Pushed::refused:
        if (main && !quit_requested) warn_dropped(event, payload);
        break;
    }
  }

  // Sends every queued event to the page in one script. Also called before an answer goes
  // to the page, so that events emitted before it never arrive after it.
  void flush_events() {
    if (events.empty()) return;
    const std::vector<std::string> batch = events.take();
    if (!batch.empty()) run_script(batch_script(batch));
  }

  // One warning a second at most, naming the bus subject (or the event) last dropped.
  void warn_dropped(std::string_view event, const Json& payload) {
    ++dropped_events;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_drop_warning < std::chrono::seconds(1)) return;
    last_drop_warning = now;
    const auto subject = payload.is_object() && payload.contains("subject") && payload["subject"].is_string()
                             ? payload["subject"].get<std::string>()
                             : std::string(event);
    log::warn(fmt::format("shell: the page event queue is full ({} MiB); {} event(s) dropped, the latest of {}",
                          kEventQueueLimit >> 20, dropped_events, registry::quoted(subject)));
    dropped_events = 0;
  }

  // --- building ----------------------------------------------------------------------
  void build_transport() {
    TransportEnv env;
    env.emit = [this](std::string_view target, std::string_view event, const Json& payload) {
      emit_to(target, event, payload);
    };
    env.windows = &owner;
    if (start_link) env.start_links = std::vector<std::string>{*start_link};
    env.shell_version = VELDRA_WEBVIEW_VERSION;
    env.menus = this;
    env.tray_host_present = [this] { return owner.tray_host_present(); };
    static const commands::CommandTable kNoCommands;
    transport = std::make_unique<Transport>(table ? *table : kNoCommands,
                                            cmd_ctx ? *cmd_ctx : empty_ctx, std::move(env));
  }

  void build_web_context() {
    const fs::path root = platform::webview_cache_dir(platform::data_root());
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (root / "data").c_str(),
                                        "base-cache-directory", (root / "cache").c_str(), nullptr);
    web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        web, kAssetScheme, +[](WebKitURISchemeRequest* req, gpointer) { serve_request(req); },
        nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAssetScheme);
  }

  static void serve_request(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::optional<ServedAsset> asset;
    if (is_app_uri(uri))
      asset = serve_asset(embedded_assets(), webkit_uri_scheme_request_get_path(req));
    const int status = asset ? 200 : 404;
    std::string body = asset ? std::move(asset->bytes) : std::string("not found");
    const std::string type = asset ? asset->content_type : "text/plain";
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    // fetch() sees only the headers given here, not the content type above.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void build_view() {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The handler lives in the shell's own script world, which only the shell script of
    // the app document's top frame runs in: a call from any other frame finds no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler,
                                                                           kShellWorld);
    g_signal_connect(ucm, "script-message-with-reply-received::veldra",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_page_call(value, reply);
                       return TRUE;
                     }),
                     this);
    const char* allow[] = {"veldra-app://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        kShellWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                        "user-content-manager", ucm, "is-controlled-by-automation",
                                        view_controlled_by_automation() ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(
        settings, automation_build() || devtools_requested() ? TRUE : FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (auto bg = parse_color(ctx.background)) set_background_color(*bg);

    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                       gpointer self) -> gboolean {
          return decide_policy(d, type, static_cast<Impl*>(self)->ctx.start_path);
        }),
        this);
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
          return nullptr;  // no second window, whatever the page asks
        }),
        nullptr);
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       if (impl->last_press) gdk_event_free(impl->last_press);
                       impl->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(e));
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
          log::error(fmt::format("webview: web process ended (reason {}); reloading",
                                 static_cast<int>(reason)));
          drop_page_handlers();
          webkit_web_view_reload(v);
        }),
        nullptr);
    // A page load after the first replaces the page: what the old one registered is gone.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       if (event != WEBKIT_LOAD_STARTED) return;
                       if (impl->page_loads++ > 0) drop_page_handlers();
                     }),
                     this);
    enable_automation(web, view);
  }

  static void drop_page_handlers() {
    if (auto* hub = host_cmd::process_hub()) hub->drop_page_handlers("page reloaded");
  }

  // Only the app's own document may load: its start page, and reloading it. Any other
  // URL, same origin or about:blank included, would leave the user on a page without the
  // app (or hand a frame a document of its own) and is refused and logged. Module imports
  // of blob: URLs are fetches, not navigations, and stay untouched.
  static gboolean decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                const std::string& start_path) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri ? uri : "";
    if (is_start_page(u, start_path)) {
      webkit_policy_decision_use(d);
    } else {
      log::warn(fmt::format("webview: navigation to {} refused", registry::quoted(u)));
      webkit_policy_decision_ignore(d);
    }
    return TRUE;
  }

  void on_page_call(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!is_app_uri(uri)) {
      webkit_script_message_reply_return_error_message(
          reply, "shell: calls are accepted only from the app's page");
      return;
    }
    char* text = jsc_value_to_json(value, 0);
    Json msg = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("name") ||
        !msg["name"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "shell: malformed call");
      return;
    }
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    std::string name = msg["name"].get<std::string>();
    // Hold the reply: a command may close the window and with it the view.
    webkit_script_message_reply_ref(reply);
    JSCContext* jctx = jsc_value_get_context(value);
    g_object_ref(jctx);
    // cmd_reply, cancel_download and the shell's own operations are answered here at once.
    if (Transport::runs_on_main_thread(name) || !kCommandsOffMainThread) {
      deliver(reply, jctx, transport->call(name, args, ctx.label));
      return;
    }
    // Every other call waits its turn on the command thread. When nothing runs or waits
    // there and no earlier answer is still on its way, the main thread waits a moment for
    // it: a quick command is answered in the reply itself. Otherwise, or when the command
    // takes longer, the message is answered at once with kPendingAnswer (a late reply to a
    // handler of a named script world reaches that world as null) and the answer follows
    // into the shell world, to the call's id, in the order the commands ended.
    const int64_t id = msg.contains("id") && msg["id"].is_number_integer() ? msg["id"].get<int64_t>() : 0;
    auto handoff = std::make_shared<Handoff>();
    const bool wait_here = late_answers == 0 && !commands.busy();
    handoff->late = !wait_here;
    const bool queued = commands.post([this, id, handoff, name = std::move(name), args = std::move(args)] {
      Answer answer = transport->call(name, args, ctx.label);
      {
        std::lock_guard lock(handoff->mutex);
        if (!handoff->late) {
          handoff->answer = std::move(answer);
          return;
        }
      }
      auto job = std::make_unique<LateAnswer>(LateAnswer{this, id, std::move(answer)});
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          +[](gpointer p) -> gboolean {
            auto* r = static_cast<LateAnswer*>(p);
            r->impl->answer_later(r->id, r->answer);
            return G_SOURCE_REMOVE;
          },
          job.release(), +[](gpointer p) { std::unique_ptr<LateAnswer>(static_cast<LateAnswer*>(p)); });
    });
    if (!queued) {
      deliver(reply, jctx, std::unexpected(std::string("shell: the program is quitting")));
      return;
    }
    if (wait_here) {
      // Polled, not slept on: waking a sleeping thread costs a trip through the scheduler,
      // which on a busy machine is most of a quick command's round trip.
      const auto until = std::chrono::steady_clock::now() + kDirectAnswerWait;
      std::unique_lock lock(handoff->mutex);
      while (!handoff->answer && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      if (handoff->answer) {
        Answer answer = std::move(*handoff->answer);
        lock.unlock();
        deliver(reply, jctx, std::move(answer));
        return;
      }
      handoff->late = true;
    }
    ++late_answers;
    JSCValue* pending = jsc_value_new_string(jctx, kPendingAnswer);
    webkit_script_message_reply_return_value(reply, pending);
    g_object_unref(pending);
    g_object_unref(jctx);
    webkit_script_message_reply_unref(reply);
  }

  // A command's answer, handed to the main thread while it still waits for it.
  struct Handoff {
    std::mutex mutex;
    std::optional<Answer> answer;
    bool late = false;  // nobody waits: the answer goes through answer_later
  };
  // Answers handed to answer_later and not delivered yet (main thread only).
  int late_answers = 0;

  // A command's answer on its way back to the main thread.
  struct LateAnswer {
    Impl* impl;
    int64_t id;
    Answer answer;
  };

  // Hands a command's answer to the shell world's script, which settles the page's call.
  void answer_later(int64_t id, const Answer& answer) {
    --late_answers;
    if (!view) return;
    flush_events();
    Json a = {{"id", id}, {"ok", answer.has_value()}};
    a["text"] = answer ? answer->dump(-1, ' ', false, Json::error_handler_t::replace) : answer.error();
    const std::string script = "window.__veldraShellAnswer && window.__veldraShellAnswer(" +
                               a.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        kShellWorld, nullptr, nullptr, nullptr, nullptr);
  }

  // Answers a page call on the main thread and lets go of the held reply.
  void deliver(WebKitScriptMessageReply* reply, JSCContext* jctx, Answer answer) {
    flush_events();
    if (answer) {
      const std::string json = answer->dump(-1, ' ', false, Json::error_handler_t::replace);
      // The answer travels as JSON text, which the shell world's script parses: an object
      // answered after the handler returned reaches that world as null, a string intact.
      JSCValue* v = jsc_value_new_string(jctx, json.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    }
    g_object_unref(jctx);
    webkit_script_message_reply_unref(reply);
  }

  void build_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, ctx.title.c_str());
    gtk_window_set_default_size(w, ctx.width, ctx.height);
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
      GBytes* px = g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size());
      icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_size,
                                       ctx.icon_size, ctx.icon_size * 4);
      g_bytes_unref(px);
      gtk_window_set_icon(w, icon);
    }
    // WebKit pauses a page's animation frames while its view is not mapped, and the page
    // shows the window two frames after its first paint. Until then the view lives in an
    // offscreen window, which counts as mapped; the first show moves it into the window.
    staging = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(staging), ctx.width, ctx.height);
    gtk_container_add(GTK_CONTAINER(staging), GTK_WIDGET(view));
    gtk_widget_show_all(staging);

    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       return impl->close_handler && impl->close_handler() ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       impl->window = nullptr;
                       impl->view = nullptr;
                       // With no window left the event loop ends.
                       if (!impl->quit_requested) impl->quit(0);
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->minimized =
                           (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        window, "configure-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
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

  // --- second starts -------------------------------------------------------------------
  void serve_instance() {
    if (!opts.instance || opts.instance->listen_fd() < 0) return;
    GError* err = nullptr;
    GSocket* sock = g_socket_new_from_fd(dup(opts.instance->listen_fd()), &err);
    if (!sock) {
      log::error(fmt::format("single_instance: cannot serve second starts: {}", err->message));
      g_clear_error(&err);
      return;
    }
    instance_service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(instance_service), sock, nullptr, &err)) {
      log::error(fmt::format("single_instance: cannot serve second starts: {}", err->message));
      g_clear_error(&err);
    }
    g_object_unref(sock);
    g_signal_connect(instance_service, "incoming",
                     G_CALLBACK(+[](GSocketService*, GSocketConnection* conn, GObject*,
                                    gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_second_start(conn);
                       return TRUE;
                     }),
                     this);
    g_socket_service_start(instance_service);
  }

  // Hand-overs are read on a thread of their own: a peer that connects and then sends
  // nothing costs that thread its time limit, never the window. The handler runs on the
  // main thread; the acknowledgement follows it.
  struct HandoverReaders {
    Impl* impl;                    // cleared on the main thread when the shell goes
    std::atomic<int> running{0};   // reader threads alive
  };
  static constexpr int kMaxHandoverReaders = 8;
  std::shared_ptr<HandoverReaders> handover_readers = std::make_shared<HandoverReaders>(this);

  struct HandoverJob {
    std::shared_ptr<HandoverReaders> readers;
    GSocketConnection* conn;  // one reference, held until the acknowledgement
    platform::Handover handover;
  };

  void on_second_start(GSocketConnection* conn) {
    if (handover_readers->running.fetch_add(1) >= kMaxHandoverReaders) {
      handover_readers->running.fetch_sub(1);
      log::warn("single_instance: too many hand-overs at once; connection dropped");
      return;
    }
    g_object_ref(conn);
    std::thread([readers = handover_readers, conn] {
      const int fd = g_socket_get_fd(g_socket_connection_get_socket(conn));
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      auto handover = platform::read_handover(fd);
      readers->running.fetch_sub(1);
      if (!handover) {
        log::warn("single_instance: " + handover.error());
        g_object_unref(conn);
        return;
      }
      auto job = std::make_unique<HandoverJob>(HandoverJob{readers, conn, std::move(*handover)});
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          +[](gpointer p) -> gboolean {
            auto* j = static_cast<HandoverJob*>(p);
            if (Impl* impl = j->readers->impl) impl->on_handover(j->handover, j->conn);
            return G_SOURCE_REMOVE;
          },
          job.release(), +[](gpointer p) {
            std::unique_ptr<HandoverJob> j(static_cast<HandoverJob*>(p));
            g_object_unref(j->conn);
          });
    }).detach();
  }

  void on_handover(const platform::Handover& handover, GSocketConnection* conn) {
    on_second_instance(handover.argv, owner, page_emit(),
                       [this](const std::vector<std::string>& argv) {
                         if (auto link = deep_link_in(argv)) announce_links({*link});
                       });
    platform::acknowledge_handover(g_socket_get_fd(g_socket_connection_get_socket(conn)));
  }

  PageEmit page_emit() {
    return [this](std::string_view event, const std::string& payload) -> Done {
      emit_to("", event, Json(payload));
      return {};
    };
  }

  // The deep-link support announces links as "deep-link://new-url".
  void announce_links(const std::vector<std::string>& urls) {
    const std::string payload = Json(urls).dump();
    for (const auto& listener : deep_link_listeners) listener(payload);
  }

  void watch_signals() {
    auto on_signal = +[](gpointer self) -> gboolean {
      auto* impl = static_cast<Impl*>(self);
      log::info("shell: terminated by signal");
      if (impl->opts.instance) impl->opts.instance->remove_socket();
      impl->quit(143);
      return G_SOURCE_CONTINUE;
    };
    sigterm_id = g_unix_signal_add(SIGTERM, on_signal, this);
    sigint_id = g_unix_signal_add(SIGINT, on_signal, this);
  }
};

// ---------------------------------------------------------------------------------------

GtkShell::GtkShell(AppContext context, ShellOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(context), std::move(options))) {}

GtkShell::~GtkShell() = default;

void GtkShell::set_commands(const commands::CommandTable* table, commands::Context* ctx) {
  impl_->table = table;
  impl_->cmd_ctx = ctx;
}

int GtkShell::run(const SetupHook& setup) {
  Impl& d = *impl_;
  d.loop = g_main_loop_new(nullptr, FALSE);
  d.watch_signals();
  d.build_transport();
  d.build_web_context();
  d.build_view();
  d.build_window();
  d.serve_instance();
  if (auto ok = setup(*this); !ok) {
    std::cerr << "Failed to setup app: error encountered during setup hook: " << ok.error() << "\n";
    log::error("Failed to setup app: error encountered during setup hook: " + ok.error());
    std::exit(1);
  }
  if (!d.quit_requested) g_main_loop_run(d.loop);
  // No batch is taken any more: threads waiting for room go on, later events are dropped.
  d.events.close();
  log::debug(fmt::format("shell: page events: at most {} bytes queued at once", d.events.peak_bytes()));
  // Quitting while a command runs: its download is told to stop, and the command gets at
  // most kQuitWait to finish (removing its temporary file) before the program ends anyway.
  sources::begin_shutdown();
  if (!d.commands.stop(kQuitWait))
    log::warn("shell: a command was still running at quit; not waiting for it any longer");
  if (d.tray) d.tray->flush();
  if (d.opts.instance) d.opts.instance->remove_socket();
  return d.exit_code;
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->emit_to("", event, payload);
}

void GtkShell::exit(int code) {
  if (impl_->on_main_thread()) {
    impl_->quit(code);
    return;
  }
  struct Job {
    Impl* impl;
    int code;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->impl->quit(j->code);
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Job>(Job{impl_.get(), code}).release(),
      +[](gpointer p) { std::unique_ptr<Job>(static_cast<Job*>(p)); });
}

bool GtkShell::tray_host_present() const {
  return impl_->tray_host && impl_->tray_host->present();
}

Window* GtkShell::find_window(std::string_view label) {
  if (label != impl_->ctx.label || !impl_->window) return nullptr;
  return impl_.get();
}

std::expected<void, std::string> GtkShell::build_tray() {
  Impl& d = *impl_;
  if (d.ctx.icon_rgba.empty()) return std::unexpected("default_window_icon missing");
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // GLib would try to start a bus of its own; without one there is nowhere to show
    // the icon, and the window must still work.
    log::warn("tray: no session bus; the tray icon is not shown");
    return {};
  }
  TraySpec spec;
  spec.id = kTrayId;
  spec.tooltip = kTrayTooltip;
  for (auto [id, text] : {std::pair{kTrayShowId, kTrayShowText}, {kTrayQuitId, kTrayQuitText}}) {
    MenuItem item;
    item.id = id;
    item.text = text;
    spec.menu.push_back(std::move(item));
  }
  spec.icon_rgba = d.ctx.icon_rgba;
  spec.icon_size = d.ctx.icon_size;
  spec.on_menu = [this](std::string_view id) { on_tray_menu(id, *this, [this] { exit(0); }); };
  spec.on_left_click = [this] { show_main_window(*this); };
  auto tray = Tray::create(std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  d.tray = std::move(*tray);
  auto watch = TrayHostWatch::create(
      [this](bool present) { impl_->emit_to("", kTrayHostEvent, Json{{"present", present}}); });
  if (watch)
    d.tray_host = std::move(*watch);
  else
    log::warn(watch.error());
  log::debug("tray: item " + d.tray->bus_name() + " on the session bus");
  return {};
}

void GtkShell::install_close_to_tray() {
  if (!find_window(kMainLabel)) {
    log::error("close-to-tray: webview window `main` not found at setup");
    return;
  }
  impl_->close_handler = [this] {
    return on_close_requested(*this, platform::data_root(), tray_host_present());
  };
}

void GtkShell::subscribe_deep_links() {
  impl_->deep_link_listeners.push_back(
      [this](const std::string& payload) { on_deep_link_event(payload, impl_->page_emit()); });
}

}  // namespace veldra::shell
