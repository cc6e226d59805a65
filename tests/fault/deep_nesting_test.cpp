// Nesting as deep as a hostile peer likes: every reader of outside JSON refuses it with a
// message instead of exhausting the stack. Up to the limit, nesting reads as before.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "registry/manifest.h"
#include "sources/search.h"

namespace veldra {
namespace {

std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(DeepNesting, RefusedPastTheLimitAndReadUpToIt) {
  for (size_t depth : {size_t{513}, size_t{100'000}, size_t{2'000'000}}) {
    SCOPED_TRACE(depth);
    auto tree = json::parse(nested(depth));
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, "nesting deeper than 512 levels");
    EXPECT_EQ(tree.error().offset, 513u);  // just past the bracket one level too deep
    EXPECT_FALSE(registry::parse_manifest(R"({"eid":)" + nested(depth) + "}"));
    EXPECT_FALSE(sources::parse_search_response(R"({"results":)" + nested(depth) + "}"));
  }
  auto deepest = json::parse(nested(512, "1"));
  ASSERT_TRUE(deepest) << deepest.error().message;
  EXPECT_EQ(json::to_json(*deepest).dump(), nested(512, "1"));
}

}  // namespace
}  // namespace veldra
