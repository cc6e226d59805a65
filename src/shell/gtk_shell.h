#pragma once
// The window-and-webview shell on GTK 3 and WebKitGTK: the main window with its page
// served from the embedded assets, the page transport, events, the tray, the
// second-start socket and the deep-link support.
//
// Native types stay in gtk_shell.cpp; this header only names what the program's entry
// point needs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "shell_api/shell.h"
#include "shell_core/window.h"
#include "platform/result.h"

namespace veldra::platform {
class InstanceLock;
}

namespace veldra::shell {

// What is built before the window shell runs (on a thread of its own, with a large
// stack): the main window's record, the checked asset table and the program icon.
struct AppContext {
  std::string label = "main";
  std::string title = "Veldra";
  int width = 1440, height = 900;
  int min_width = 800, min_height = 540;
  std::string background = "#161616";
  std::string start_path = "/index.html";
  // The program icon as 32x32 RGBA rows (empty: the program has no icon).
  std::vector<uint8_t> icon_rgba;
  int icon_size = 32;
};

// Builds the context: checks that every embedded asset expands and draws the icon.
[[nodiscard]] Result<AppContext> build_app_context();

struct ShellOptions {
  // The program's own command line (the deep-link support keeps its link).
  std::vector<std::string> argv;
  // Serve second starts on this lock's socket (none: no single-instance support).
  platform::InstanceLock* instance = nullptr;
};

class GtkShell final : public veldra::Shell, public WindowFinder {
 public:
  using SetupHook = std::function<Result<>(GtkShell&)>;

  GtkShell(AppContext context, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Installs the command table that page calls reach, with the shared state handlers get.
  void set_commands(const commands::CommandTable* table, commands::Context* ctx);

  // Creates the main window (hidden), runs `setup`, then the event loop until the
  // program quits. Answers the exit code. A setup error ends the process with
  // "Failed to setup app: error encountered during setup hook: <error>".
  int run(const SetupHook& setup);

  // veldra::Shell
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_bus(std::string_view event, std::string_view subject,
                std::string_view payload_json) override;
  void exit(int code) override;

  // WindowFinder
  Window* find_window(std::string_view label) override;

  // Pieces the setup hook installs.
  [[nodiscard]] Result<> build_tray();
  void install_close_to_tray();
  void subscribe_deep_links();
  // Whether a tray host shows the tray icon now.
  bool tray_host_present() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldra::shell
