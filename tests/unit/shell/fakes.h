/*
 * Stands in for the desktop side of the shell so that handlers can run without a display. A call
 * that would change the window goes through one helper, which notes its name, then returns the
 * failure text set for that name or changes the matching flag. Queries answer from those flags or
 * with fixed values. The finder hands out its single window by label, and a test can switch it off
 * to act out a missing one. The log reader points the shared log at the test's own directory, so
 * use one at a time.
 */
#pragma once
// A window that records what the handlers ask of it, and a log reader for tests.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/files.h"
#include "shell_core/window.h"

namespace veldra::shell::test_support {

class FakeWindow : public Window {
 public:
  // Names in call order, failed calls included.
  std::vector<std::string> calls;
  // Actions named here fail with the mapped text.
  std::map<std::string, std::string> failures;
  // Public so that a test can set a starting state; a call that fails leaves its flag as it was.
  bool maximized = false, minimized = false, visible = false, focused = false;
  std::optional<Rgba> background;

  Result<> show() override {
    return act("show", [&] { visible = true; });
  }
  Result<> hide() override {
    return act("hide", [&] { visible = false; });
  }
  Result<> unminimize() override {
    return act("unminimize", [&] { minimized = false; });
  }
  Result<> set_focus() override {
    return act("set_focus", [&] { focused = true; });
  }
  Result<> minimize() override {
    return act("minimize", [&] { minimized = true; });
  }
  Result<> toggle_maximize() override {
    return act("toggle_maximize", [&] { maximized = !maximized; });
  }
  // Recorded as "close", which is also the key to use in `failures`.
  Result<> request_close() override {
    return act("close", [] {});
  }
  Result<> start_dragging() override {
    return act("start_dragging", [] {});
  }
  Result<> set_background_color(const Rgba& c) override {
    return act("set_background_color", [&] { background = c; });
  }
  bool is_maximized() const override { return maximized; }
  bool is_minimized() const override { return minimized; }
  bool is_visible() const override { return visible; }
  bool is_focused() const override { return focused; }
  // The fixed answers from here on are repeated as expected values in operations_test.cpp; change
  // both together.
  Size inner_size() const override { return {1440, 900}; }
  Position outer_position() const override { return {240, 90}; }
  double scale_factor() const override { return 2.0; }
  std::string title() const override { return "Veldra"; }
  Size outer_size() const override { return {1440, 900}; }
  std::optional<Position> inner_position() const override { return Position{240, 90}; }
  std::optional<Position> cursor_position() const override { return std::nullopt; }
  std::string theme() const override { return "dark"; }
  bool is_fullscreen() const override { return false; }
  std::optional<Monitor> current_monitor() const override { return monitor(); }
  std::vector<Monitor> available_monitors() const override { return {monitor()}; }
  Position webview_position() const override { return {0, 0}; }
  Size webview_size() const override { return {1440, 900}; }
  static Monitor monitor() { return {"screen-0", {1920, 1080}, {0, 0}, 2.0}; }

 private:
  template <class F>
  Result<> act(const std::string& name, F apply) {
    calls.push_back(name);
    // The entry is not used up: the action keeps failing until the test removes it.
    if (auto it = failures.find(name); it != failures.end()) return std::unexpected(it->second);
    apply();
    return {};
  }
};

class FakeFinder : public WindowFinder {
 public:
  FakeWindow main;
  bool has_main = true;
  Window* find_window(std::string_view label) override {
    return has_main && label == kMainLabel ? &main : nullptr;
  }
};

// Opens the log on a file of its own for one test and reads it back.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& dir) {
    log::reset_for_tests();
    log::open(log::Level::trace, dir / "logs");
  }
  ~LogCapture() { log::reset_for_tests(); }
  // Reads the whole file again on each call; empty if there is no log file or it can't be read.
  std::string text() const {
    auto p = log::current_path();
    if (!p) return {};
    return platform::read_file(*p).value_or("");
  }

 private:
  // A copy's destructor would reset the log while the original still uses it.
  LogCapture(const LogCapture&) = delete;
};

}  // namespace veldra::shell::test_support
