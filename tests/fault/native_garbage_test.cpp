// A native capability that answers garbage of every size: huge but well-formed replies
// arrive whole, huge malformed or deeply nested ones become error answers, and the host
// keeps serving the next call. (Short invalid UTF-8 and non-JSON replies are covered with
// the capability host's own suite.)
#include <gtest/gtest.h>

#include <string>

#include "caphost/caphost.h"
#include "host_cmd/envelope.h"
#include "native_support.h"

namespace veldra {
namespace {

using test_support::FakeShell;
using test_support::Fixture;
using test_support::NativeEnv;

class NativeGarbage : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.reset();
    host_.load_all({{"ext.good", "good", test_support::fixture_path("fx_good"), 1}});
    host_.boot_all();
  }
  // What `capability_invoke` answers when the library replies with `reply` (the fixture's
  // "raw" command echoes its argument text as the reply).
  std::expected<json::Json, std::string> answer_for(const std::string& reply) {
    auto raw = host_.invoke("good", "raw", reply);
    if (!raw) return std::unexpected(raw.error());
    return host_cmd::read_envelope(*raw, "capability");
  }
  Fixture fx_{"fx_good"};
  FakeShell shell_;
  NativeEnv env_{&shell_};
  CapHost host_;
};

TEST_F(NativeGarbage, HugeWellFormedReplyArrivesWhole) {
  const std::string big(32 << 20, 'a');
  auto r = answer_for(R"({"ok":")" + big + R"("})");
  ASSERT_TRUE(r) << r.error().substr(0, 200);
  EXPECT_EQ(r->get<std::string>(), big);
}

TEST_F(NativeGarbage, HugeOrDeepGarbageIsAnErrorAndTheHostCarriesOn) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error_start;
  } cases[] = {
      {"16 MiB of text that is not JSON", std::string(16 << 20, 'x'),
       "malformed capability envelope: "},
      {"an envelope cut short", R"({"ok":")" + std::string(8 << 20, 'b'),
       "malformed capability envelope: "},
      {"16 MiB with a bad UTF-8 byte at the end",
       R"({"ok":")" + std::string(16 << 20, 'c') + "\xC3\x28\"}",
       "capability `good` returned invalid UTF-8: "},
      // Deep nesting once overflowed the stack while the parsed tree was freed.
      {"arrays nested a million deep", std::string(1'000'000, '[') + std::string(1'000'000, ']'),
       "malformed capability envelope: nesting deeper than 512 levels"},
      {"an envelope whose value nests a million deep",
       R"({"ok":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       "malformed capability envelope: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer_for(c.reply);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error().substr(0, 200);
    // Whatever the answer, the next well-behaved call is served.
    auto next = answer_for(R"({"ok":1})");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->dump(), "1");
  }
}

}  // namespace
}  // namespace veldra
