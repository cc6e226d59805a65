#include "shell/gtk_shell.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "host_bus/native_context.h"
#include "log/log.h"
#include "platform/instance_lock.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "shell/gtk_shell_impl.h"
#include "shell/web_context.h"
#include "shell_core/handlers.h"
#include "sources/active_downloads.h"
#include "platform/result.h"

namespace veldra::shell {
namespace {

// How long the quit waits for a running command.
constexpr std::chrono::milliseconds kQuitWait{2000};

}  // namespace

GtkShell::Impl::Impl(GtkShell& o, AppContext c, ShellOptions op)
    : owner(o), ctx(std::move(c)), opts(std::move(op)) {
  start_link = deep_link_in(opts.argv);
}

GtkShell::Impl::~Impl() {
  // Work still queued for the main loop must not run on a shell that is gone.
  main.close();
  instance_service.reset();
  if (page_popup) gtk_widget_destroy(page_popup);
  page_trays.clear();
  if (staging) gtk_widget_destroy(staging);
  if (window) gtk_widget_destroy(window);
}

void GtkShell::Impl::quit(int code) {
  exit_code = code;
  quit_requested = true;
  if (loop) g_main_loop_quit(loop.get());
}

// Builds the view with the shell's hooks; the window is built around it next.
void GtkShell::Impl::build_view() {
  view_hooks.on_page_call = [this](JSCValue* value, WebKitScriptMessageReply* reply) {
    on_page_call(value, reply);
  };
  view_hooks.on_button_press = [this](const GdkEvent* press) {
    last_press.reset(gdk_event_copy(press));
  };
  // A page load after the first replaces the page: what the old one registered is gone.
  view_hooks.on_load_started = [this] {
    if (page_loads++ > 0) drop_page_handlers();
  };
  view = make_web_view(web.get(), ctx.start_path, view_hooks);
  if (auto bg = parse_color(ctx.background)) (void)set_background_color(*bg);
}

// --- second starts and deep links ------------------------------------------------------

void GtkShell::Impl::serve_instance() {
  if (!opts.instance || opts.instance->listen_fd() < 0) return;
  instance_service =
      InstanceService::start(opts.instance->listen_fd(), main,
                             [this](const platform::Handover& handover) { on_handover(handover); });
}

void GtkShell::Impl::on_handover(const platform::Handover& handover) {
  on_second_instance(handover.argv, owner, page_emit(),
                     [this](const std::vector<std::string>& argv) {
                       if (auto link = deep_link_in(argv)) announce_links({*link});
                     });
}

// The deep-link support announces links as "deep-link://new-url".
void GtkShell::Impl::announce_links(const std::vector<std::string>& urls) {
  const std::string payload = Json(urls).dump();
  for (const auto& listener : deep_link_listeners) listener(payload);
}

void GtkShell::Impl::watch_signals() {
  termination = std::make_unique<TerminationWatch>([this] {
    log::info("shell: terminated by signal");
    if (opts.instance) opts.instance->remove_socket();
    quit(143);
  });
}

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
  log::debug("shell: building the window");
  // While this thread waits for another, or runs library code (booting included), it takes
  // no batch of page events: threads waiting for room then go on instead of waiting for it.
  host_bus::loop_thread::mark_this_thread();
  host_bus::loop_thread::set_away_listener(
      +[](bool away, void* queue) { static_cast<EventQueue*>(queue)->set_consumer_away(away); },
      &d.events);
  d.loop = GRef<GMainLoop>::adopt(g_main_loop_new(nullptr, FALSE));
  d.watch_signals();
  d.build_transport();
  d.web = make_web_context(platform::webview_cache_dir(platform::data_root()));
  d.build_view();
  log::debug("shell: web view built");
  d.build_window();
  d.serve_instance();
  log::debug("shell: window built, page requested");
  if (auto ok = setup(*this); !ok) {
    std::cerr << "Failed to setup app: error encountered during setup hook: " << ok.error() << "\n";
    log::error("Failed to setup app: error encountered during setup hook: " + ok.error());
    std::exit(1);
  }
  log::debug("shell: setup done, main loop runs");
  if (!d.quit_requested) g_main_loop_run(d.loop.get());
  // No batch is taken any more: threads waiting for room go on, later events are dropped.
  d.events.close();
  host_bus::loop_thread::set_away_listener(nullptr, nullptr);
  log::debug(
      fmt::format("shell: page events: at most {} bytes queued at once", d.events.peak_bytes()));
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

void GtkShell::emit_bus(std::string_view event, std::string_view subject,
                        std::string_view payload_json) {
  impl_->queue_event(bus_event_entry(event, subject, payload_json),
                     [&] { return std::string(subject); });
}

void GtkShell::exit(int code) {
  if (impl_->main.is_current()) {
    impl_->quit(code);
    return;
  }
  impl_->main.post([impl = impl_.get(), code] { impl->quit(code); });
}

bool GtkShell::tray_host_present() const {
  return impl_->tray_host && impl_->tray_host->present();
}

Window* GtkShell::find_window(std::string_view label) {
  if (label != impl_->ctx.label || !impl_->window) return nullptr;
  return impl_.get();
}

Result<> GtkShell::build_tray() {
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
  auto watch = TrayHostWatch::create([this](bool present) {
    impl_->emit_to("", kTrayHostEvent, Json{{"present", present}});
  });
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
