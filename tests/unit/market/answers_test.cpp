// The market server's rendered answers: kept per request key within bounds, and the
// catalog's /search keys kept apart.
#include "answers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "support/temp_root.h"
#include "zip/zip.h"

namespace veldra::market {
namespace {

using json::Json;

// An AnswerCache render function that counts its calls.
struct Renderer {
  int calls = 0;
  std::function<Json()> of(const std::string& text) {
    return [this, text] {
      ++calls;
      return Json{{"text", text}};
    };
  }
};

std::string inflate_gzip(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Answer, CarriesItsBodyValidatorAndGzipForm) {
  Answer a(Json{{"rid", "x"}, {"name", {{"default", "X \xff"}}}});
  // Invalid UTF-8 of a package's texts is replaced, never sent as it is.
  EXPECT_EQ(a.body(), "{\"rid\":\"x\",\"name\":{\"default\":\"X \xef\xbf\xbd\"}}");
  EXPECT_EQ(a.etag(), etag_of(a.body()));
  EXPECT_NE(a.etag(), Answer(Json{{"rid", "y"}}).etag());
  const std::string* packed = a.gzipped();
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(a.gzipped(), packed);  // made once
  EXPECT_EQ(inflate_gzip(*packed), a.body());
  EXPECT_GE(a.weight(), a.body().size() + packed->size());
}

TEST(AnswerCache, KeepsAnswersAndDropsTheLeastRecentlyUsedPastTheEntryBound) {
  AnswerCache cache(2, 1 << 20);
  Renderer r;
  auto a = cache.get("a", r.of("a"));
  EXPECT_EQ(cache.get("a", r.of("other")), a);  // kept: not rendered again
  EXPECT_EQ(r.calls, 1);
  cache.get("b", r.of("b"));
  cache.get("a", r.of("a"));  // a is now the most recently used
  cache.get("c", r.of("c"));  // pushes b out, not a
  EXPECT_EQ(r.calls, 3);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("a", r.of("a")), a);
  EXPECT_EQ(r.calls, 3);
  EXPECT_EQ(cache.get("b", r.of("b"))->body(), R"({"text":"b"})");
  EXPECT_EQ(r.calls, 4);
}

TEST(AnswerCache, StaysWithinItsByteBound) {
  const size_t bound = 4096;
  AnswerCache cache(100, bound);
  Renderer r;
  for (int i = 0; i < 50; ++i) {
    cache.get("k" + std::to_string(i), r.of(std::string(300, 'x')));
    EXPECT_LE(cache.bytes(), bound);
  }
  EXPECT_GT(cache.size(), 0u);
  EXPECT_LT(cache.size(), 50u);
  // An answer heavier than the whole bound is answered every time and never kept.
  const size_t before = cache.size();
  auto big = cache.get("big", r.of(std::string(bound, 'y')));
  EXPECT_EQ(big->body().size(), bound + 11);  // {"text":"…"}
  const int calls = r.calls;
  cache.get("big", r.of(std::string(bound, 'y')));
  EXPECT_EQ(r.calls, calls + 1);
  EXPECT_EQ(cache.size(), before);
  EXPECT_LE(cache.bytes(), bound);
}

class ServedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "market.json") << R"({"rid":"t","name":{"default":"T"}})";
    for (const char* eid : {"ab", "ax"}) {
      auto w = zip::Writer::create(dir_.path() / (std::string(eid) + ".opk"));
      ASSERT_TRUE(w);
      std::string meta = std::string(R"({"eid":")") + eid +
                         R"(","version":"1.0","name":{"default":"N","b":"Bee"}})";
      ASSERT_TRUE(w->add_file("meta.json", meta));
      ASSERT_TRUE(w->finish());
    }
  }
  test_support::TempRoot dir_;
};

TEST_F(ServedSearch, AnswersEachNameAndLanguageForItself) {
  auto catalog = Catalog::load(dir_.path());
  ASSERT_TRUE(catalog) << catalog.error();
  Served served(std::move(*catalog));
  EXPECT_EQ(served.meta().body(), R"({"rid":"t","name":{"default":"T"}})");
  // Pairs whose name and language joined spell the same text are different requests.
  struct Case {
    std::string needle, lang;
    size_t results;
    std::string first_name;
  } cases[] = {
      {"ab", "", 1, "N"},
      {"a", "b", 2, "Bee"},
      {"", "ab", 2, "N"},
      {std::string("a\0", 2), "b", 0, ""},
      {"a", std::string("\0b", 2), 2, "N"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    for (const Case& c : cases) {
      Json body = Json::parse(served.search(c.needle, c.lang)->body());
      ASSERT_EQ(body["results"].size(), c.results) << c.needle << "|" << c.lang;
      if (c.results > 0) {
        EXPECT_EQ(body["results"][0]["name"], c.first_name) << c.needle;
      }
    }
  }
  // A needle too long to keep is still answered.
  EXPECT_EQ(Json::parse(served.search(std::string(Served::kMaxKeptKey + 1, 'a'), "")->body()),
            Json::parse(R"({"results":[]})"));
}

}  // namespace
}  // namespace veldra::market
