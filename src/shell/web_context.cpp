/*
 * Builds a WebKit context that stores its data and cache under one directory and answers the app
 * scheme from embedded assets. Requests enter serve_request through the registered callback, which
 * checks the origin, looks the path up and replies with the asset or a 404.
 */
#include "shell/web_context.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <optional>

#include "log/log.h"
#include "shell_core/assets.h"

namespace veldra::shell {
namespace {

constexpr const char* kAssetScheme = "veldra-app";

// Answers a request of the app scheme from the embedded assets: the asset, or 404.
void serve_request(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<ServedAsset> asset;
  if (is_app_uri(uri))
    asset = serve_asset(embedded_assets(), webkit_uri_scheme_request_get_path(req));
  const int status = asset ? 200 : 404;
  log::debug(fmt::format("shell: {} {} ({} bytes)", status, webkit_uri_scheme_request_get_path(req),
                         asset ? asset->bytes.size() : 0));
  // Moves the bytes out of the asset, so the size has to be logged before this line.
  std::string body = asset ? std::move(asset->bytes) : std::string("not found");
  const std::string type = asset ? asset->content_type : "text/plain";
  // Copies the body, so the stream does not depend on this function's locals.
  auto bytes = GRef<GBytes>::adopt(g_bytes_new(body.data(), body.size()));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto resp = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(resp.get(), status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(resp.get(), type.c_str());
  // fetch() sees only the headers given here, not the content type above.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

}  // namespace

// The origin must be the whole text or be followed by a slash. Origin plus "/index.html" passes;
// origin plus "x/index.html" fails, as it names a longer host sharing the prefix.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u = uri;
  return u.starts_with(kAppOrigin) &&
         (u.size() == kAppOrigin.size() || u[kAppOrigin.size()] == '/');
}

GRef<WebKitWebContext> make_web_context(const std::filesystem::path& webview_root) {
  auto data = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", (webview_root / "data").c_str(), "base-cache-directory",
      (webview_root / "cache").c_str(), nullptr));
  auto web =
      GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_register_uri_scheme(
      web.get(), kAssetScheme, +[](WebKitURISchemeRequest* req, gpointer) { serve_request(req); },
      nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web.get());
  // Lets pages of this scheme count as a secure origin; the next call lets them be requested under
  // CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAssetScheme);
  return web;
}

}  // namespace veldra::shell
