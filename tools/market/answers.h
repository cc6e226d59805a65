#pragma once
// Rendered catalog answers of the market server. A catalog does not change between
// reloads, so the same /meta or /search request always gets the same bytes: they are
// rendered once (JSON text, validator, gzip form on first need) and kept, within a
// bound on entries and bytes, for as long as that catalog is served.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalog.h"
#include "json/json.h"

namespace veldra::market {

// A weak validator of a body: 64-bit FNV-1a in hex. Weak, because the same entity may go
// out gzip-compressed or not.
std::string etag_of(std::string_view body);

// `text` as a gzip member, or nothing when zlib fails.
std::optional<std::string> gzip(std::string_view text);

// One rendered answer. Shared by every request that asks for it; immutable but for the
// gzip form, which is made once, by the first request that accepts gzip.
class Answer {
 public:
  explicit Answer(const json::Json& body);
  const std::string& body() const { return body_; }
  const std::string& etag() const { return etag_; }
  // The body as gzip, or null when compressing failed (the plain body is sent then).
  const std::string* gzipped() const;
  // What the answer may come to hold in memory: its body and, at most, a gzip form of
  // deflate's upper bound for that body.
  size_t weight() const;

 private:
  std::string body_;
  std::string etag_;
  mutable std::once_flag gzip_once_;
  mutable std::optional<std::string> gzipped_;
};

// Answers by request key, least recently used dropped first when a new one would pass
// either bound. An answer heavier than the byte bound alone is rendered for its request
// and not kept. Safe for concurrent use.
class AnswerCache {
 public:
  AnswerCache(size_t max_entries, size_t max_bytes);
  // The answer kept for `key`, or `render()`'s, which is kept when it fits.
  std::shared_ptr<const Answer> get(const std::string& key,
                                    const std::function<json::Json()>& render);
  size_t size() const;
  size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Answer> answer;
    size_t weight;
  };
  const size_t max_entries_, max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

// What the server answers from one catalog: the catalog, its /meta answer and the
// /search answers asked for so far. A reload replaces all of it at once.
class Served {
 public:
  // Search keys (name and language) longer than this are answered but not kept: no
  // client needs them, and they would only push useful answers out.
  static constexpr size_t kMaxKeptKey = 256;
  static constexpr size_t kKeptSearches = 1024;
  static constexpr size_t kKeptSearchBytes = 32u << 20;

  explicit Served(Catalog catalog);
  const Catalog& catalog() const { return catalog_; }
  const Answer& meta() const { return *meta_; }
  std::shared_ptr<const Answer> search(std::string_view needle, std::string_view lang);

 private:
  Catalog catalog_;
  std::shared_ptr<const Answer> meta_;
  AnswerCache searches_;
};

}  // namespace veldra::market
