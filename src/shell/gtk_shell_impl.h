#pragma once
// The GTK shell's state, shared by the files that make it up, one concern each:
//   gtk_shell.cpp        building, the event loop, quitting, the tray and close-to-tray
//   app_context.cpp      the checked asset table and the program icon
//   main_window.cpp      the main window (the Window interface the handlers use)
//   web_context.cpp      the web context and the app scheme
//   web_view.cpp         the view, its injected scripts and the navigation policy
//   page_calls.cpp       page calls: main thread or command thread, and their answers
//   page_events.cpp      events to the page, in batches
//   page_menus.cpp       the page's own popup menus and tray items
//   instance_service.cpp second starts
//   signals.cpp          SIGTERM and SIGINT
// Private to the shell: nothing outside src/shell includes it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gobject_ptr.h"
#include "shell/gtk_shell.h"
#include "shell/instance_service.h"
#include "shell/main_thread.h"
#include "shell/signals.h"
#include "shell/tray.h"
#include "shell/web_view.h"
#include "shell_core/command_thread.h"
#include "shell_core/event_queue.h"
#include "shell_core/handlers.h"
#include "shell_core/transport.h"
#include "platform/result.h"

namespace veldra::shell {

using Json = nlohmann::ordered_json;

// What every call on the window answers once it is gone.
inline constexpr const char* kWindowClosed = "the window is closed";

struct GtkShell::Impl final : public Window, public MenuHost {
  Impl(GtkShell& owner, AppContext context, ShellOptions options);
  ~Impl() override;

  GtkShell& owner;
  AppContext ctx;
  ShellOptions opts;
  MainThread main;

  // --- the window (main_window.cpp) --------------------------------------------------
  GtkWidget* window = nullptr;    // destroyed with the shell, or earlier by the user
  GtkWidget* staging = nullptr;   // the view's offscreen home until the first show
  WebKitWebView* view = nullptr;  // owned by the window it sits in; cleared with it
  GRef<GdkPixbuf> icon;
  std::unique_ptr<GdkEvent, void (*)(GdkEvent*)> last_press{nullptr, gdk_event_free};
  bool minimized = false;
  Size last_size;
  std::function<bool()> close_handler;

  void build_window();
  void adopt_view();
  // The one guard for "the window is gone": runs `f` on the live window, or answers
  // kWindowClosed.
  template <typename F>
  Result<> with_window(F&& f) {
    if (!window) return std::unexpected(std::string(kWindowClosed));
    return f(GTK_WINDOW(window));
  }

  Result<> show() override;
  Result<> hide() override;
  Result<> unminimize() override;
  Result<> set_focus() override;
  Result<> minimize() override;
  Result<> toggle_maximize() override;
  Result<> request_close() override;
  Result<> start_dragging() override;
  Result<> set_background_color(const Rgba& color) override;
  bool is_maximized() const override;
  bool is_minimized() const override;
  bool is_visible() const override;
  bool is_focused() const override;
  Size inner_size() const override;
  Position outer_position() const override;
  double scale_factor() const override;
  std::string title() const override;
  Size outer_size() const override;
  std::optional<Position> inner_position() const override;
  std::optional<Position> cursor_position() const override;
  std::string theme() const override;
  bool is_fullscreen() const override;
  std::optional<Monitor> current_monitor() const override;
  std::vector<Monitor> available_monitors() const override;
  Position webview_position() const override;
  Size webview_size() const override;

  // --- the web context and the view (web_context.cpp, web_view.cpp) -----------------
  GRef<WebKitWebContext> web;
  ViewHooks view_hooks;
  int page_loads = 0;
  void build_view();

  // --- page calls (page_calls.cpp) ---------------------------------------------------
  const commands::CommandTable* table = nullptr;
  commands::Context* cmd_ctx = nullptr;
  commands::Context empty_ctx;
  std::unique_ptr<Transport> transport;
  // Page commands run here; declared after the transport, so it stops before that goes.
  CommandThread commands;
  // Answers handed to answer_later and not delivered yet (main thread only).
  int late_answers = 0;

  void build_transport();
  void on_page_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(GRef<WebKitScriptMessageReply> reply, GRef<JSCContext> jctx, Result<Json> answer);
  void answer_later(int64_t id, const Result<Json>& answer);

  // --- events to the page (page_events.cpp) ------------------------------------------
  EventQueue events;
  size_t dropped_events = 0;
  std::chrono::steady_clock::time_point last_drop_warning{};

  void emit_to(std::string_view target, std::string_view event, const Json& payload);
  void queue_event(std::string entry, const std::function<std::string()>& named);
  void flush_events();
  void warn_dropped(const std::function<std::string()>& named);
  void run_script(const std::string& script);
  PageEmit page_emit();

  // --- the page's menus and tray items (page_menus.cpp) ------------------------------
  // The page's own tray items and the menu it popped up last, by resource id.
  std::map<uint64_t, std::unique_ptr<Tray>> page_trays;
  GtkWidget* page_popup = nullptr;
  // Pixbufs lent to the menu being built; the last few stay alive.
  std::vector<GRef<GdkPixbuf>> held_pixbufs;

  GdkPixbuf* pixbuf_of(uint64_t rid);
  Result<> popup(uint64_t menu_rid, const std::vector<MenuItem>& items,
                                         std::optional<std::pair<int, int>> at) override;
  Result<> show_tray(uint64_t rid, const TrayState& state,
                                             const std::vector<MenuItem>& menu,
                                             const Image* image) override;
  void remove_tray(uint64_t rid) override;

  // --- the program's tray, second starts, deep links, signals (gtk_shell.cpp) --------
  std::unique_ptr<Tray> tray;
  std::unique_ptr<TrayHostWatch> tray_host;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners;
  std::optional<std::string> start_link;
  std::unique_ptr<InstanceService> instance_service;
  std::unique_ptr<TerminationWatch> termination;

  void serve_instance();
  void on_handover(const platform::Handover& handover);
  void announce_links(const std::vector<std::string>& urls);
  void watch_signals();

  // --- the event loop ----------------------------------------------------------------
  GRef<GMainLoop> loop;
  int exit_code = 0;
  bool quit_requested = false;
  void quit(int code);
};

}  // namespace veldra::shell
