#pragma once
// The main web view: the page script and the shell world's bridge injected into the
// app document's top frame, the page-call handler, and the navigation policy that keeps
// the view on the app's own page.
#include <functional>
#include <string>
#include <string_view>

#include "shell/gobject_ptr.h"

namespace veldra::shell {

// What the view reports to the shell. Each runs on the main thread.
struct ViewHooks {
  // A call from the page's shell script; the handler answers `reply` now or later.
  std::function<void(JSCValue* value, WebKitScriptMessageReply* reply)> on_page_call;
  // A pointer button went down in the view (a window drag starts from the last one).
  std::function<void(const GdkEvent* press)> on_button_press;
  // A document started loading.
  std::function<void()> on_load_started;
};

// Builds the view in `web`. The start page is the only document it will load. `hooks`
// must outlive the view. The view is floating: the container it is put in owns it.
[[nodiscard]] WebKitWebView* make_web_view(WebKitWebContext* web, const std::string& start_path,
                                           const ViewHooks& hooks);

// Whether `uri` is the app's start page, with or without a query or fragment (a reload
// keeps them).
bool is_start_page(std::string_view uri, std::string_view start_path);

// Native handlers that pages registered belong to a page that is gone.
void drop_page_handlers();

}  // namespace veldra::shell
