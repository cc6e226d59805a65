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
  // A bus message as `event` with the payload {"subject", "payload_json"}: the same as
  // emit, which a shell may do without building the payload (the bus's hot path).
  virtual void emit_bus(std::string_view event, std::string_view subject,
                        std::string_view payload_json) {
    nlohmann::ordered_json payload;
    payload["subject"] = subject;
    payload["payload_json"] = payload_json;
    emit(event, payload);
  }
  // Ends the process with `code` from inside the event loop.
  virtual void exit(int code) = 0;
};

}  // namespace veldra
