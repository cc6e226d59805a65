#pragma once
// The transport script injected into the page at document start (window.__VELDRA__).
namespace veldra::shell {
extern const char* const kPageScript;
// Name of the script message handler the page posts its calls to.
inline constexpr const char* kMessageHandler = "veldra";
}  // namespace veldra::shell
