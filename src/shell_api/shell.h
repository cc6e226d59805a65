#pragma once
// What the core needs from the window shell. The GTK shell implements it; tests fake it;
// veldra-cli runs without one.
#include <nlohmann/json.hpp>
#include <string_view>

namespace veldra {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event with a JSON payload to every page. Callable from any thread: the
  // implementation marshals it to the main thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Ends the process with `code` from inside the event loop.
  virtual void exit(int code) = 0;
};

}  // namespace veldra
