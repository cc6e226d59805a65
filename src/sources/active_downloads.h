#pragma once
// The downloads running right now, by URL, so that the page (`cancel_download`) and the
// program's quit can stop them from another thread. A command registers its download for
// as long as it works on it; after shutdown() begins nothing new may start.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"

namespace veldra::sources {

class ActiveDownload {
 public:
  // Registers `url` with a fresh token; the token is already set when shutdown has begun.
  explicit ActiveDownload(std::string url);
  ~ActiveDownload();
  ActiveDownload(const ActiveDownload&) = delete;
  ActiveDownload& operator=(const ActiveDownload&) = delete;

  const CancelToken& token() const { return token_; }
  bool cancelled() const { return token_->load(); }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  CancelToken token_;
};

// Cancels the running downloads of `url` (none: every running download); answers how many
// were told to stop.
size_t cancel_downloads(std::optional<std::string_view> url);

// Cancels everything running and makes every later ActiveDownload start cancelled.
void begin_shutdown();

// The URLs running now, in the order they started.
std::vector<std::string> active_download_urls();

}  // namespace veldra::sources
