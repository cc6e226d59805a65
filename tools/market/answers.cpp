/*
 * Renders market answers to JSON text with an entity tag, compresses them on first demand and
 * keeps recent search answers in a bounded least-recently-used cache. Served builds its meta
 * answer once at construction and passes searches with short enough keys to AnswerCache, which
 * calls back to render on a miss. Answers travel as shared pointers to const, so one dropped from
 * the cache lives on while a caller holds it. A mutex guards the cache's list, index and byte
 * total together.
 */
#include "answers.h"

#include <fmt/format.h>
#include <zlib.h>

namespace veldra::market {

// This is 64-bit FNV-1a. The loop reads unsigned bytes because a negative char would be
// sign-extended and flip the upper bits of h.
std::string etag_of(std::string_view body) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : body) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("W/\"{:016x}\"", h);
}

std::optional<std::string> gzip(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Invalid UTF-8 is replaced instead of making dump() throw. The tag is computed from body_, so
// body_ must be declared before etag_.
Answer::Answer(const json::Json& body)
    : body_(body.dump(-1, ' ', false, json::Json::error_handler_t::replace)),
      etag_(etag_of(body_)) {}

const std::string* Answer::gzipped() const {
  // Concurrent callers wait for one compression. A failed one is remembered too, and later calls
  // get nullptr without another try.
  std::call_once(gzip_once_, [this] { gzipped_ = gzip(body_); });
  return gzipped_ ? &*gzipped_ : nullptr;
}

// Charges for the gzip form before it exists, since it may appear while the answer is cached: a
// 10000-byte body weighs 20000 + 10 + 20 + 64 = 20094.
size_t Answer::weight() const {
  // deflateBound for the default window and memory level, without a z_stream.
  return 2 * body_.size() + body_.size() / 1000 + etag_.size() + 64;
}

AnswerCache::AnswerCache(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

std::shared_ptr<const Answer> AnswerCache::get(const std::string& key,
                                               const std::function<json::Json()>& render) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      // Splicing moves the node to the front without invalidating the iterator held in index_.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->answer;
    }
  }
  // Rendered outside the lock: other requests go on meanwhile. Two requests missing the
  // same key at once both render it; the first to finish is kept.
  auto answer = std::make_shared<const Answer>(render());
  const size_t weight = answer->weight() + key.size();
  // An answer too heavy for the whole cache is returned uncached, before anything is evicted for
  // it.
  if (weight > max_bytes_ || max_entries_ == 0) return answer;
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) return it->second->answer;
  while (!order_.empty() && (order_.size() + 1 > max_entries_ || bytes_ + weight > max_bytes_)) {
    // The weight and key are read from the last node, so it has to be popped last.
    bytes_ -= order_.back().weight;
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front({key, answer, weight});
  index_.emplace(key, order_.begin());
  bytes_ += weight;
  return answer;
}

size_t AnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

size_t AnswerCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

namespace {
json::Json meta_body(const MarketInfo& info) {
  json::Json body = json::Json::object();
  body["rid"] = info.rid;
  body["name"] = info.name;
  return body;
}
}  // namespace

Served::Served(Catalog catalog)
    : catalog_(std::move(catalog)),
      meta_(std::make_shared<const Answer>(meta_body(catalog_.info()))),
      searches_(kKeptSearches, kKeptSearchBytes) {}

std::shared_ptr<const Answer> Served::search(std::string_view needle, std::string_view lang) {
  auto render = [&] { return catalog_.search(needle, lang); };
  if (needle.size() + lang.size() > kMaxKeptKey) return std::make_shared<const Answer>(render());
  // The needle's length first, so no (needle, lang) pair spells another's key.
  std::string key = fmt::format("{}:{}{}", needle.size(), needle, lang);
  // With the length in front, ab and c give 2:abc while a and bc give 1:abc.
  return searches_.get(key, render);
}

}  // namespace veldra::market
