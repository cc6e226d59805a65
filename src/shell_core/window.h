#pragma once
// The main window as the program's handlers see it. The GTK shell implements it; the
// display-free tests fake it. Errors are the window system's text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.h"

namespace veldra::shell {

// The label of the program's only window.
inline constexpr std::string_view kMainLabel = "main";

struct Size {
  int width = 0;
  int height = 0;
};
struct Position {
  int x = 0;
  int y = 0;
};
struct Monitor {
  std::string name;
  Size size;          // physical pixels
  Position position;  // physical pixels
  double scale_factor = 1;
};
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};


class Window {
 public:
  virtual ~Window() = default;

  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<> minimize() = 0;
  virtual Result<> toggle_maximize() = 0;
  // Asks to close: the close handler may cancel it.
  virtual Result<> request_close() = 0;
  // Starts moving the window with the pointer button the page saw last.
  virtual Result<> start_dragging() = 0;
  virtual Result<> set_background_color(const Rgba& color) = 0;

  virtual bool is_maximized() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  // Physical pixels.
  virtual Size inner_size() const = 0;
  virtual Position outer_position() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::string title() const = 0;

  // Physical pixels. Positions are unknown where the window system keeps them from
  // clients (Wayland): none then.
  virtual Size outer_size() const = 0;
  virtual std::optional<Position> inner_position() const = 0;
  virtual std::optional<Position> cursor_position() const = 0;
  // "light" or "dark".
  virtual std::string theme() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual std::vector<Monitor> available_monitors() const = 0;
  // The webview inside the window: its position in the window and its size.
  virtual Position webview_position() const = 0;
  virtual Size webview_size() const = 0;
};

// Finds windows by label (the program has one, "main"; none before it is created).
class WindowFinder {
 public:
  virtual ~WindowFinder() = default;
  virtual Window* find_window(std::string_view label) = 0;
};

}  // namespace veldra::shell
