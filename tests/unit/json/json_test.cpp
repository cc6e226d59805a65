/*
 * Checks strict JSON reading end to end: text goes through read_record into two small record
 * types, whose read_fields states how each field may be absent, and comes back as a filled record
 * or one exact error string. Most refusals (missing, duplicate, wrong type, out of range) are
 * pinned down to line and column. Later tests call parse, describe and position_text directly,
 * then the tree conversions, records read from already parsed JSON, and the indented output.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace veldra::json {
namespace {

struct Inner {
  static constexpr std::string_view kRecordName = "Inner";
  std::string id;
  uint32_t abi = 0;
  // The order of these calls is also the order of elements in the array form: ["e",5] sets id to e
  // and abi to 5.
  void read_fields(RecordReader& r) {
    r.required("id", id);
    r.required("abi", abi);
  }
};

// One field of every mode and most field types.
struct Sample {
  static constexpr std::string_view kRecordName = "Sample";
  std::string eid;
  // Not zero, so a kept default can be told from a field that was cleared or read as 0.
  uint32_t count = 7;
  std::optional<std::string> home;
  StringMap names;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  uint64_t big = 0;
  // These eight calls set both the array positions and the limit in "at most 8 elements", so a new
  // or moved field changes the positional tests. required refuses absence, optional turns absence
  // and null into none, and defaulted keeps the member's initial value when the key is absent.
  void read_fields(RecordReader& r) {
    r.required("eid", eid);
    r.defaulted("count", count);
    r.optional("home", home);
    r.defaulted("names", names);
    r.defaulted("tags", tags);
    r.optional("inner", inner);
    r.defaulted("list", list);
    r.defaulted("big", big);
  }
};

// Returns the error for text that must be refused. If the text is accepted, the expectation fails
// without stopping the test, and a placeholder is returned because a result holding a value has no
// error to read.
std::string error_of(std::string_view text) {
  auto r = read_record<Sample>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("<accepted>") : r.error();
}

TEST(RecordReader, FillsDefaultsAndReadsEveryFieldType) {
  // count and home are left out on purpose. The second list element uses the array form, and big
  // is 2^64-1, the largest uint64_t, which a detour through a double would round.
  auto r = read_record<Sample>(R"({"eid":"a","names":{"en":"A","default":"Z"},"tags":["x","y"],
    "inner":{"id":"c","abi":3},"list":[{"id":"d","abi":4},["e",5]],"big":18446744073709551615})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->eid, "a");
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->home);
  EXPECT_EQ(r->names, (StringMap{{"default", "Z"}, {"en", "A"}}));
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(r->inner);
  EXPECT_EQ(r->inner->abi, 3u);
  ASSERT_EQ(r->list.size(), 2u);
  EXPECT_EQ(r->list[1].id, "e");
  EXPECT_EQ(r->list[1].abi, 5u);
  EXPECT_EQ(r->big, 18446744073709551615ull);
}

// Columns count from 1 and point at the last byte of the offending value: in
// {"eid":"a","count":null} the word null fills columns 20 to 23, so the error says 23.
TEST(RecordReader, NullVersusAbsent) {
  // optional: null and absent both mean none.
  auto a = read_record<Sample>(R"({"eid":"a","home":null,"inner":null})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->home);
  EXPECT_FALSE(a->inner);
  auto b = read_record<Sample>(R"({"eid":"a","home":"h"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->home, "h");
  // defaulted: absent keeps the default, null is refused.
  EXPECT_EQ(error_of(R"({"eid":"a","count":null})"),
            "invalid type: null, expected u32 at line 1 column 23");
  EXPECT_EQ(error_of(R"({"eid":"a","names":null})"),
            "invalid type: null, expected a map at line 1 column 23");
  // required: null is a wrong type, not a missing field.
  EXPECT_EQ(error_of(R"({"eid":null})"),
            "invalid type: null, expected a string at line 1 column 11");
}

TEST(RecordReader, UnknownKeysAreSkippedAtEveryLevel) {
  auto r = read_record<Sample>(
      R"({"author":{"deep":[1,{"x":null}]},"eid":"a","inner":{"id":"i","abi":1,"author":5}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->inner->id, "i");
}

TEST(RecordReader, MissingAndDuplicateFieldsNameTheFieldAndPlace) {
  EXPECT_EQ(error_of(R"({"count":1})"), "missing field `eid` at line 1 column 11");
  EXPECT_EQ(error_of("{\n  \"eid\": \"a\",\n  \"inner\": {\"id\": \"x\"}\n}"),
            "missing field `abi` at line 3 column 22");
  // A duplicate is placed at the end of the second key: that "eid" fills columns 12 to 16.
  EXPECT_EQ(error_of(R"({"eid":"a","eid":"b"})"), "duplicate field `eid` at line 1 column 16");
  // Unknown keys given twice are refused as well, and inside nested values.
  EXPECT_EQ(error_of(R"({"eid":"a","x":{"k":1,"k":2}})"),
            "duplicate field `k` at line 1 column 25");
}

TEST(RecordReader, DuplicateKeysInLargeObjectsAreFound) {
  std::string text = "{\"eid\":\"a\"";
  for (int i = 0; i < 40; ++i) text += ",\"k" + std::to_string(i) + "\":0";
  EXPECT_TRUE(read_record<Sample>(text + "}"));
  // The backticks in the searched text keep k3 from matching k30 to k39.
  EXPECT_NE(error_of(text + ",\"k3\":1}").find("duplicate field `k3`"), std::string::npos);
  EXPECT_NE(error_of(text + ",\"eid\":1}").find("duplicate field `eid`"), std::string::npos);
}

TEST(RecordReader, UnsignedRangesAreExact) {
  struct Case {
    std::string number;
    std::string error;  // empty: accepted
  };
  // The accepted bounds are 0 and 2^32-1. A minus sign is refused even for -0, and a point or
  // exponent makes a number floating even when its value is whole, as in 1.0. Past 2^64-1 the
  // number no longer fits an unsigned 64-bit integer and is reported as floating point, still with
  // its digits as written.
  const Case cases[] = {
      {"0", ""},
      {"4294967295", ""},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-0", "invalid value: integer `-0`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1e2", "invalid type: floating point `1e2`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) {
    // The prefix is 19 bytes long, so the number starts at column 20 and -1 ends at 19 + 2 = 21.
    const std::string text = R"({"eid":"a","count":)" + c.number + "}";
    auto r = read_record<Sample>(text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.number << ": " << r.error();
      EXPECT_EQ(std::to_string(r->count), c.number);
    } else {
      ASSERT_FALSE(r) << c.number;
      // The position is the end of the number itself.
      EXPECT_EQ(r.error(), c.error + " at line 1 column " + std::to_string(19 + c.number.size()));
    }
  }
  EXPECT_EQ(error_of(R"({"eid":"a","big":-5})"),
            "invalid value: integer `-5`, expected u64 at line 1 column 19");
}

TEST(RecordReader, RecordAsArrayOfFieldValues) {
  auto all = read_record<Sample>(R"(["a", 3, "h", {"en":"A"}, ["t"], ["i", 9]])");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->eid, "a");
  EXPECT_EQ(all->count, 3u);
  EXPECT_EQ(all->home, "h");
  EXPECT_EQ(all->inner->abi, 9u);
  // Missing trailing optional elements take their defaults.
  auto short_form = read_record<Sample>(R"(["a"])");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->count, 7u);
  // A missing required element is an error; so is an element too many.
  EXPECT_EQ(error_of("[]"), "missing field `eid` at line 1 column 2");
  EXPECT_EQ(error_of(R"(["a",1,null,{},[],null,[],0,"extra"])"),
            "invalid length 9, expected struct Sample with at most 8 elements at line 1 column 36");
  EXPECT_EQ(error_of(R"(["a","x"])"),
            "invalid type: string \"x\", expected u32 at line 1 column 8");
}

TEST(RecordReader, WrongShapesAreRefused) {
  EXPECT_EQ(error_of(R"("eid")"),
            "invalid type: string \"eid\", expected struct Sample at line 1 column 5");
  EXPECT_EQ(error_of(R"({"eid":"a","names":"x"})"),
            "invalid type: string \"x\", expected a map at line 1 column 22");
  EXPECT_EQ(error_of(R"({"eid":"a","names":{"en":1}})"),
            "invalid type: integer `1`, expected a string at line 1 column 26");
  EXPECT_EQ(error_of(R"({"eid":"a","tags":{}})"),
            "invalid type: map, expected a sequence at line 1 column 20");
  EXPECT_EQ(error_of(R"({"eid":"a","inner":7})"),
            "invalid type: integer `7`, expected struct Inner at line 1 column 20");
}

TEST(RecordReader, EarliestFaultInTheTextIsReported) {
  // `count` is declared before `tags`, but the bad `tags` comes first in the text.
  EXPECT_EQ(error_of(R"({"tags":1,"eid":"a","count":-1})"),
            "invalid type: integer `1`, expected a sequence at line 1 column 9");
  // A missing field shows only at the closing brace, after any bad value.
  EXPECT_EQ(error_of(R"({"count":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 11");
}

TEST(Parse, OnlyWhiteSpaceMaySurroundTheValue) {
  EXPECT_TRUE(read_record<Sample>(" \t\r\n{\"eid\":\"a\"} \t\r\n"));
  // Among these, a form feed is refused because JSON does not count it as white space, and a byte
  // order mark is refused even in front of a valid object.
  const std::string refused[] = {
      "{\"eid\":\"a\"} x",
      "{\"eid\":\"a\"}{}",
      "{\"eid\":\"a\"},",
      "\xEF\xBB\xBF{\"eid\":\"a\"}",
      "{\"eid\":\"a\"}\f",
      "{\"eid\":\"a\"} // c",
      "",
      "   ",
      "{\"eid\":\"a\"",
  };
  for (const auto& text : refused) {
    auto r = read_record<Sample>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(Parse, SyntaxErrorsCarryLineAndColumn) {
  auto r = parse("{\n  \"a\": 1,\n  \"b\": tru\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().offset, 22u);
  EXPECT_EQ(describe(r.error(), "{\n  \"a\": 1,\n  \"b\": tru\n}").substr(0, 21),
            "syntax error while pa");
  EXPECT_NE(describe(r.error(), "{\n  \"a\": 1,\n  \"b\": tru\n}").find("at line 3 column 10"),
            std::string::npos);
  // The parser's own prefix ("[json.exception...") is not part of the message.
  auto bad = parse("[1,]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("json.exception"), std::string::npos) << bad.error().message;
  // Strings must be valid UTF-8.
  EXPECT_FALSE(parse("\"\xC3\x28\""));
  // The end of the input is a place inside the text, not one past it.
  for (std::string_view text : {"", "{", "[1,\n"}) {
    auto eof = parse(text);
    ASSERT_FALSE(eof);
    EXPECT_LE(eof.error().offset, text.size()) << text;
  }
  EXPECT_EQ(describe(parse("").error(), "").substr(0, 2), "sy");
  EXPECT_NE(describe(parse("").error(), "").find(" at line 1 column 0"), std::string::npos);
}

TEST(Parse, PositionText) {
  EXPECT_EQ(position_text("abc", 0), "line 1 column 0");
  EXPECT_EQ(position_text("abc", 3), "line 1 column 3");
  EXPECT_EQ(position_text("ab\ncd", 3), "line 2 column 0");
  EXPECT_EQ(position_text("ab\ncd\nef", 8), "line 3 column 2");
}

TEST(Parse, TreeConvertsBackToJsonInFileOrder) {
  // z comes before a so that a container that sorts its keys would fail. The second check goes
  // through Json first, so that type must keep the order as well.
  const std::string text = R"({"z":1,"a":[true,null,-2,2.5,"s"],"m":{}})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v).dump(), text);
  EXPECT_EQ(to_json(from_json(Json::parse(text))).dump(), text);
}

TEST(RecordReader, ReadsAlreadyParsedJsonWithoutPositions) {
  auto ok = read_json_record<Sample>(Json::parse(R"({"eid":"a","count":3,"home":null})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->count, 3u);
  auto bad = read_json_record<Sample>(Json::parse(R"({"eid":"a","count":-1})"));
  ASSERT_FALSE(bad);
  // An already parsed value has no text to point into, so the message ends without a line and
  // column.
  EXPECT_EQ(bad.error(), "invalid value: integer `-1`, expected u32");
  auto missing = read_json_record<Sample>(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `eid`");
}

TEST(Pretty, FileForm) {
  Json j = Json::object();
  j["version"] = 1;
  j["extensions"] = Json::array();
  j["home"] = nullptr;
  j["nested"] = Json::object();
  j["nested"]["list"] = Json::array({"a", Json::object()});
  j["text"] = "é\"\n";
  EXPECT_EQ(pretty(j),
            "{\n"
            "  \"version\": 1,\n"
            "  \"extensions\": [],\n"
            "  \"home\": null,\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      \"a\",\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"text\": \"é\\\"\\n\"\n"
            "}");
  EXPECT_EQ(pretty(Json::object()), "{}");
  // A byte that is not valid UTF-8 becomes U+FFFD instead of making the output fail.
  EXPECT_EQ(pretty(Json("\xFF")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace veldra::json
