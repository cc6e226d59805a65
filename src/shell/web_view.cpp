#include "shell/web_view.h"

#include <fmt/format.h>

#include <memory>

#include "host_cmd/cmd_hub.h"
#include "log/log.h"
#include "registry/manifest.h"
#include "shell/automation.h"
#include "shell/page_script.h"
#include "shell/web_context.h"
#include "shell_core/transport.h"

namespace veldra::shell {
namespace {

// The path the navigation policy lets the view load; fixed when the view is built.
struct Policy {
  std::string start_path;
};

// Only the app's own document may load: its start page, and reloading it. Any other
// URL, same origin or about:blank included, would leave the user on a page without the
// app (or hand a frame a document of its own) and is refused and logged. Module imports
// of blob: URLs are fetches, not navigations, and stay untouched.
gboolean decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                       const std::string& start_path) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u = uri ? uri : "";
  if (is_start_page(u, start_path)) {
    webkit_policy_decision_use(d);
  } else {
    log::warn(fmt::format("webview: navigation to {} refused", registry::quoted(u)));
    webkit_policy_decision_ignore(d);
  }
  return TRUE;
}

// The page script runs in the page's world; the bridge in the shell's own script world,
// which only the shell script of the app document's top frame runs in: a call from any
// other frame finds no handler.
GRef<WebKitUserContentManager> make_content_manager(const ViewHooks& hooks) {
  auto ucm = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), kMessageHandler,
                                                                         kShellWorld);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::veldra",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer h) -> gboolean {
                     static_cast<const ViewHooks*>(h)->on_page_call(value, reply);
                     return TRUE;
                   }),
                   const_cast<ViewHooks*>(&hooks));
  const char* allow[] = {"veldra-app://app/*", nullptr};
  auto script = GRef<WebKitUserScript>::adopt(
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(ucm.get(), script.get());
  auto bridge = GRef<WebKitUserScript>::adopt(webkit_user_script_new_for_world(
      kShellWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, allow, nullptr));
  webkit_user_content_manager_add_script(ucm.get(), bridge.get());
  return ucm;
}

void connect_view_signals(WebKitWebView* view, const std::string& start_path,
                          const ViewHooks& hooks) {
  auto policy = std::make_unique<Policy>(Policy{start_path});
  g_signal_connect_data(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                     gpointer p) -> gboolean {
        return decide_policy(d, type, static_cast<Policy*>(p)->start_path);
      }),
      policy.release(),
      +[](gpointer p, GClosure*) { std::unique_ptr<Policy>(static_cast<Policy*>(p)); },
      GConnectFlags{});
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no second window, whatever the page asks
                   }),
                   nullptr);
  g_signal_connect(
      view, "button-press-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer h) -> gboolean {
        static_cast<const ViewHooks*>(h)->on_button_press(reinterpret_cast<GdkEvent*>(e));
        return FALSE;
      }),
      const_cast<ViewHooks*>(&hooks));
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
        log::error(fmt::format("webview: web process ended (reason {}); reloading",
                               static_cast<int>(reason)));
        drop_page_handlers();
        webkit_web_view_reload(v);
      }),
      nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer h) {
                     if (event == WEBKIT_LOAD_STARTED)
                       static_cast<const ViewHooks*>(h)->on_load_started();
                   }),
                   const_cast<ViewHooks*>(&hooks));
}

}  // namespace

bool is_start_page(std::string_view uri, std::string_view start_path) {
  if (!is_app_uri(std::string(uri).c_str())) return false;
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return path == start_path;
}

void drop_page_handlers() {
  if (auto* hub = host_cmd::process_hub()) hub->drop_page_handlers("page reloaded");
}

WebKitWebView* make_web_view(WebKitWebContext* web, const std::string& start_path,
                             const ViewHooks& hooks) {
  auto ucm = make_content_manager(hooks);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm.get(),
      "is-controlled-by-automation", view_controlled_by_automation() ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(
      settings, automation_build() || devtools_requested() ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  connect_view_signals(view, start_path, hooks);
  enable_automation(web, view);
  return view;
}

}  // namespace veldra::shell
