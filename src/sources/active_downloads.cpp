/*
 * Keeps one process-wide list of live ActiveDownload objects, so that one thread can set the
 * cancel token of a download another thread works on. Objects add and remove themselves, and the
 * free functions walk the list under the same mutex, so its pointers stay valid meanwhile.
 * Cancelling sets a flag and does not wait.
 */
#include "sources/active_downloads.h"

#include <algorithm>

namespace veldra::sources {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ActiveDownload*> running;
  bool shutting_down = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that may still finish
  return *r;
}

}  // namespace

ActiveDownload::ActiveDownload(std::string url) : url_(std::move(url)), token_(make_cancel_token()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Read under the lock begin_shutdown() takes: a download is either in the list when shutdown
  // walks it or sees the flag here.
  if (r.shutting_down) token_->store(true);
  r.running.push_back(this);
}

ActiveDownload::~ActiveDownload() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.running, this);
}

size_t cancel_downloads(std::optional<std::string_view> url) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  size_t count = 0;
  for (ActiveDownload* d : r.running) {
    if (url && d->url() != *url) continue;
    d->token()->store(true);
    ++count;
  }
  return count;
}

void begin_shutdown() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.shutting_down = true;
  for (ActiveDownload* d : r.running) d->token()->store(true);
}

std::vector<std::string> active_download_urls() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  for (const ActiveDownload* d : r.running) out.push_back(d->url());
  return out;
}

}  // namespace veldra::sources
