#pragma once
// WebDriver support, which exists only in the test build of the program (veldra-test).
// automation.cpp is compiled once per program: with VELDRA_AUTOMATION=1 for the test
// build, with 0 for the shipped one, where these functions do nothing.
#include <webkit2/webkit2.h>

namespace veldra::shell {

// Whether this program was built with automation.
bool automation_build();
// First thing in main: the shipped program removes the variables that would make WebKit
// open a remote-inspector listener.
void sanitize_environment();
// VELDRA_DEVTOOLS=1: the view's developer extras (a local inspector window opened from the
// page's context menu; never a network port, the variables above are still removed).
// Read once, in both builds.
bool devtools_requested();
// Whether the main view is to be built for a WebDriver session (test build, started by
// the driver).
bool view_controlled_by_automation();
// Test build: VELDRA_TEST_NO_ICON makes the program start without its icon, so that
// tests can see the tray refuse to build. Always false in the shipped program.
bool test_without_icon();
// Lets a WebDriver session drive `view` (test build only).
void enable_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace veldra::shell
