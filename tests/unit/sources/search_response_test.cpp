// Reading a source's search answer and turning it into rows.
#include <gtest/gtest.h>

#include "sources/search.h"

namespace veldra::sources {
namespace {

// Trimming comes before encoding, so a language of three spaces counts as absent and adds no lang
// parameter, while an empty query still leaves a bare name= in the URL. The ampersand in a&b has
// to become %26, or the server would read b as a second parameter.
TEST(SearchUrl, TrimsAndEncodesQueryAndLanguage) {
  struct Case {
    const char* query;
    const char* lang;
    const char* url;
  } cases[] = {
      {"", "", "http://m/search?name="},
      {"two words", "", "http://m/search?name=two%20words"},
      {"  padded  ", "   ", "http://m/search?name=padded"},
      {"\xC3\xBC", "zh-CN", "http://m/search?name=%C3%BC&lang=zh-CN"},
      {"a&b", " de ", "http://m/search?name=a%26b&lang=de"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_url("http://m", c.query, c.lang), c.url) << c.query;
}

// Entry a has two releases and gives two rows, b gives one, and c and d give none because they
// have nothing to install, so four results end as three rows.
TEST(SearchResponse, OneRowPerReleaseInResponseOrder) {
  auto parsed = parse_search_response(R"({
    "results": [
      {"eid": "a", "name": "Alpha", "description": "first",
       "releases": [{"version": "1.0", "target": "any"}, {"version": "2.0"}]},
      {"eid": "b", "name": " \t", "releases": [{"version": "0.1", "target": "linux-x86_64"}]},
      {"eid": "c", "name": "No releases", "releases": []},
      {"eid": "d"}
    ],
    "next": "ignored"
  })");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  std::vector<SearchRow> rows;
  append_rows(*parsed, "http://m", rows);
  ASSERT_EQ(rows.size(), 3u);
  // Comparing the dumped text pins the key order as well as the values. A missing description or
  // target shows up as an empty string, not as null or a dropped key.
  EXPECT_EQ(
      to_json(rows[0]).dump(),
      R"({"eid":"a","name":"Alpha","description":"first","version":"1.0","target":"any","url":"http://m"})");
  EXPECT_EQ(
      to_json(rows[1]).dump(),
      R"({"eid":"a","name":"Alpha","description":"first","version":"2.0","target":"","url":"http://m"})");
  // A blank name is replaced by the eid; nothing else is altered.
  EXPECT_EQ(
      to_json(rows[2]).dump(),
      R"({"eid":"b","name":"b","description":"","version":"0.1","target":"linux-x86_64","url":"http://m"})");
}

// Only the list itself is optional; an entry without eid or a release without version is refused.
TEST(SearchResponse, AbsentResultsMeanNone) {
  auto parsed = parse_search_response(R"({"total": 0})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->results.empty());
}

// Syntax faults report a position, and an empty body counts as one; shape faults name the field or
// the type. A repeated results key is refused rather than letting one of the two win.
TEST(SearchResponse, RefusesUnusableBodiesWithThePlace) {
  struct Case {
    const char* body;
    const char* message_part;
  } cases[] = {
      {"<html><body>404</body></html>", "line 1 column"},
      {"", "line 1 column"},
      {R"({"results":[{"eid":"a"},{"name":"no eid"}]})", "missing field `eid`"},
      {R"({"results":[{"eid":"a","releases":[{"target":"any"}]}]})", "missing field `version`"},
      {R"({"results":{"eid":"a"}})", "expected a sequence"},
      {R"({"results":[{"eid":7}]})", "invalid type"},
      {R"({"results":[],"results":[]})", "duplicate field `results`"},
      {R"({"results":[]} trailing)", "line 1 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_search_response(c.body);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.message_part), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace veldra::sources
