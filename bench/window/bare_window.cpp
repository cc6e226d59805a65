// Baseline for the window benchmarks: a bare WebKitGTK window of our own that loads one
// static page with the settings the program uses (hidden undecorated 1440x900 window,
// view staged offscreen until the page shows it two animation frames after its first
// paint, persistent website data), and answers one script message with reply.
// WebDriver may drive it (for the round-trip measurement).
//
//   bench_bare_window [data dir] [page dir]
//
// With a page directory (the React "hello" page built into <build>/bench/hello), the
// window loads that page's index.html from a scheme of its own, the way the program
// loads its page, instead of the static page below; the page asks for "show" itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_staging = nullptr;
WebKitWebView* g_view = nullptr;

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>bare</title>
<style>html,body{margin:0;height:100%;background:#161616;color:#e4e6ef;
font-family:-apple-system,"Segoe UI",Roboto,sans-serif}</style></head>
<body><div id="root"><h1>bare window</h1></div>
<script>requestAnimationFrame(() => requestAnimationFrame(() =>
  window.webkit.messageHandlers.bare.postMessage({ name: "show" })));</script>
</body></html>)HTML";

void show_window() {
  if (g_staging) {
    g_object_ref(g_view);
    gtk_container_remove(GTK_CONTAINER(g_staging), GTK_WIDGET(g_view));
    gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
    g_object_unref(g_view);
    gtk_widget_destroy(g_staging);
    g_staging = nullptr;
  }
  gtk_widget_show(g_window);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  char* json = jsc_value_to_json(value, 0);
  if (json && std::string(json).find("\"show\"") != std::string::npos) show_window();
  g_free(json);
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), "{\"ok\":true}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

std::string g_page_dir;

const char* content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Answers bench-app://hello/<path> from the page directory; 404 for anything else.
void serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  const bool found = path.find("..") == std::string::npos &&
                     g_file_get_contents((g_page_dir + path).c_str(), &bytes, &size, nullptr);
  if (!found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, size, g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(resp, content_type(path));
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  return g_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-window");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(nullptr, nullptr);
  const std::string data = argc > 1 ? argv[1] : "bare-data";
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", (data + "/data").c_str(),
                                      "base-cache-directory", (data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  if (argc > 2) {
    g_page_dir = argv[2];
    webkit_web_context_register_uri_scheme(context, "bench-app", serve, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "bench-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "bench-app");
  }
  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   nullptr);
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", ucm, "is-controlled-by-automation",
                                        automation, nullptr));
  GdkRGBA bg{0x16 / 255.0, 0x16 / 255.0, 0x16 / 255.0, 1};
  webkit_web_view_set_background_color(g_view, &bg);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(g_window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(g_window), FALSE);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_staging = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(g_staging), 1440, 900);
  gtk_container_add(GTK_CONTAINER(g_staging), GTK_WIDGET(g_view));
  gtk_widget_show_all(g_staging);
  if (g_page_dir.empty()) {
    webkit_web_view_load_html(g_view, kPage, nullptr);
  } else {
    webkit_web_view_load_uri(g_view, "bench-app://hello/index.html");
  }
  gtk_main();
  return 0;
}
