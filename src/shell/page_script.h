#pragma once
// The transport script injected into the page at document start (window.__VELDRA__).
namespace veldra::shell {
extern const char* const kPageScript;
// The bridge between the page script and the message handler, run in the shell's own
// script world of the top frame.
extern const char* const kShellWorldScript;
// That world's name: the message handler is registered in it and nowhere else.
inline constexpr const char* kShellWorld = "veldra-shell";
// Name of the script message handler the page posts its calls to.
inline constexpr const char* kMessageHandler = "veldra";
}  // namespace veldra::shell
