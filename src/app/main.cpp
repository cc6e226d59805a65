// The window program: start-up, then the GTK window shell until the user quits.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "caphost/crashes.h"
#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "commands/restart.h"
#include "host_cmd/host_api.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/crash_record.h"
#include "platform/instance_lock.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "registry/registry.h"
#include "shell/automation.h"
#include "shell/gtk_shell.h"
#include "platform/result.h"

namespace {

using namespace veldra;
namespace fs = std::filesystem;

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << "\n";
  log::error(message);
  std::exit(1);
}

std::string current_dir() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

// The single-instance claim, before markers are applied: a later start hands its command
// line to the running instance and ends here with code 0.
std::optional<platform::InstanceLock> claim_or_hand_over(const app::Roots& roots,
                                                         const std::vector<std::string>& argv) {
  auto claim = platform::try_claim_instance(roots.data_root);
  // A copy started by restart_app waits for the old process to let the lock go.
  if (const char* wait = std::getenv(commands::kRestartWaitEnv); wait && claim && !*claim) {
    ::unsetenv(commands::kRestartWaitEnv);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(wait));
    while (claim && !*claim && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      claim = platform::try_claim_instance(roots.data_root);
    }
  } else {
    ::unsetenv(commands::kRestartWaitEnv);
  }
  if (!claim) {
    log::error(claim.error() +
               "; running without single-instance support, pending installs and uninstalls "
               "wait for a start that can claim it");
    return std::nullopt;
  }
  if (*claim) {
    if (!(*claim)->serve_error().empty())
      log::error((*claim)->serve_error() + "; a second start cannot hand its command line over");
    (*claim)->remove_socket_on_signal();
    return std::move(**claim);
  }
  auto sent = platform::hand_over(roots.data_root, {argv, current_dir()});
  if (!sent) {
    std::cerr << sent.error() << "\n";
    log::error(sent.error());
    std::exit(1);
  }
  std::exit(0);
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
shell::AppContext build_context_on_big_stack() {
  struct Job {
    Result<shell::AppContext> result = std::unexpected("not built");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        static_cast<Job*>(p)->result = shell::build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::cerr << "veldra: the generated application context failed during creation: "
              << job.result.error() << "\n";
    std::exit(101);
  }
  return std::move(*job.result);
}

// "quarn.main_thread": a function a native library hands over runs from the GTK main loop.
bool post_to_main_loop(QuarnMainThreadFn fn, void* user_data) {
  struct Posted {
    QuarnMainThreadFn fn;
    void* user_data;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        posted->fn(posted->user_data);
        return G_SOURCE_REMOVE;
      },
      new Posted{fn, user_data}, [](gpointer data) { delete static_cast<Posted*>(data); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  shell::sanitize_environment();
  const std::vector<std::string> args(argv, argv + argc);

  // Start-up steps 1-4: roots, configuration, log, start-up line.
  const app::Roots roots = app::start_logging(app::LogSink::file);
  if (shell::devtools_requested())
    log::warn("VELDRA_DEVTOOLS=1: the page's developer tools are on (inspector from the "
              "context menu)");
  std::optional<platform::InstanceLock> instance = claim_or_hand_over(roots, args);
  // Queued installs and uninstalls are applied (only with the instance lock: without it
  // another instance may have the extensions loaded), then the extensions are discovered.
  if (instance) app::apply_markers(roots);
  std::unique_ptr<Registry> registry = app::build_registry(roots);
  // Where the last run died, counted (and its extension disabled after repeated crashes)
  // before any extension's code runs in this one; then this run's record is opened.
  const bool safe_mode = app::wants_safe_mode(args);
  crashes::set_safe_mode(safe_mode);
  if (safe_mode) log::info("startup: safe mode: no native library is loaded, no page module imported");
  crashes::set_start_finding(crashes::attribute_previous_run(roots.data_root, "veldra"));
  app::start_hang_watch();
  log::debug("startup: markers, registry and crash record done");

  // The command table and the shared state its handlers reach.
  commands::CommandTable table;
  commands::install_all_handlers(table);
  // The test build lets the page re-import extension modules on request; the shipped
  // program keeps the command's "not available in this build" answer.
  if (shell::automation_build()) {
    table.set_handler("dev_features",
                      [](const commands::Args&, commands::Context&) -> Result<commands::Json> {
                        return commands::Json{{"moduleReload", true}};
                      });
  }

  // The application context.
  shell::AppContext context = build_context_on_big_stack();
  log::debug("startup: application context built");

  // The window shell.
  if (!gtk_init_check(nullptr, nullptr))
    fatal("error while running Veldra host: cannot open display");
  shell::ShellOptions options;
  options.argv = args;
  options.instance = instance ? &*instance : nullptr;
  shell::GtkShell window_shell(std::move(context), std::move(options));
  commands::Context ctx{registry.get(), nullptr, &window_shell};
  window_shell.set_commands(&table, &ctx);

  native::NativeState native_state;
  const int code = window_shell.run([&](shell::GtkShell& s) -> Result<> {
    // Inside the running shell: host bus, command hub, capabilities loaded and booted.
    host_cmd::set_main_thread_poster(&post_to_main_loop);
    native_state = native::setup_native(
        *registry, &s,
        safe_mode ? std::vector<std::string>{} : native::enabled_extensions(platform::data_root()));
    ctx.caphost = native_state.caphost.get();
    log::debug("setup: native libraries loaded and booted");
    // (The registry stays reachable through ctx for the whole run.)
    // The storages folder exists before any page or extension asks for its store.
    const fs::path storages = platform::storages_dir(platform::data_root());
    std::error_code ec;
    fs::create_directories(storages, ec);
    if (ec) {
      log::error(fmt::format("failed to create {}: {}", platform::display(storages),
                             platform::system_error_text(ec.value())));
    }
    // Deep links handed over by a second start reach this window.
    s.subscribe_deep_links();
    // The tray icon, and the close button: quit or hide into the tray, as the settings say.
    auto tray = s.build_tray();
    if (!tray) return std::unexpected(tray.error());
    s.install_close_to_tray();
    log::debug("setup: tray built");
    return {};
  });
  // The managed state is left as it is: no halt step at quit.
  platform::crash::close_clean();
  instance.reset();
  if (commands::restart_requested()) {
    // The lock and the socket are released: the copy claims them (it waits for them).
    if (auto pid = commands::start_copy(args); pid)
      log::info(fmt::format("restart: started the program again (pid {})", *pid));
    else
      log::error(pid.error());
  }
  std::fflush(nullptr);
  ::_exit(code);
}
