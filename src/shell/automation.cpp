#include "shell/automation.h"

#include <cstdlib>
#include <string_view>

#ifndef VELDRA_AUTOMATION
#error "VELDRA_AUTOMATION must be defined to 0 or 1"
#endif

namespace veldra::shell {

bool automation_build() {
  return VELDRA_AUTOMATION != 0;
}

bool devtools_requested() {
  // The static keeps the first answer, so later environment changes have no effect. Only the exact
  // value "1" turns it on.
  static const bool on = [] {
    const char* v = std::getenv("VELDRA_DEVTOOLS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

#if VELDRA_AUTOMATION

// The inspector variable must survive here, because view_controlled_by_automation looks for it.
void sanitize_environment() {}

bool view_controlled_by_automation() {
  return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}

bool test_without_icon() {
  // Presence alone counts, even with an empty value.
  return std::getenv("VELDRA_TEST_NO_ICON") != nullptr;
}

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "veldra-test");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

void enable_automation(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // `view` travels as a bare pointer without a reference, so it must outlive any session started
  // later.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
}

#else

// Changing the environment is not thread-safe, so this must run before other threads start.
void sanitize_environment() {
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

bool view_controlled_by_automation() {
  return false;
}

bool test_without_icon() {
  return false;
}

void enable_automation(WebKitWebContext*, WebKitWebView*) {}

#endif

}  // namespace veldra::shell
