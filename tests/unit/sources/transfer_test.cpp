// The pieces of the download both system clients share: numeric IPv4 spellings, Location
// resolution, the redirect rule, request targets and the streaming gzip reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "http/transfer.h"

namespace veldra::sources::transfer {
namespace {

// A part may be decimal, octal after a leading 0 or hexadecimal after 0x, and the last part fills
// the bytes that are left. In 10.0x10.0300 the second part is 16 and the octal 0300 is 192 spread
// over the low 16 bits, which gives 10.16.0.192. In 1.16777216 the last part has 24 bits, and
// 16777216 is one more than they hold.
TEST(Ipv4Dotted, ReadsEveryClassicSpellingAndNothingElse) {
  const struct {
    const char* host;
    const char* dotted;  // nullptr: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"10.0x10.0300", "10.16.0.192"},
      {"255.255.255.255", "255.255.255.255"},
      {"0", "0.0.0.0"},
      // Too large for its place, too many parts, empty parts, bad digits, text around.
      {"256.0.0.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.16777216", nullptr},
      {"4294967296", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"08.0.0.1", nullptr},
      {"0x", nullptr},
      {"0xg1", nullptr},
      {"127.1 x", nullptr},
      {"example.test", nullptr},
      {"", nullptr},
      {"99999999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = ipv4_dotted(c.host);
    if (c.dotted) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.dotted);
    } else {
      // The streamed *got is evaluated only when the expectation fails, which is just when there
      // is a value to dereference.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// The query and fragment of the base are dropped in each form. A relative path replaces what
// follows the last slash of the base path, so d lands beside c, while a lone query keeps c. Dot
// segments are joined as written, not collapsed.
TEST(ResolveLocation, EachFormAgainstTheUrlThatAnswered) {
  const std::string base = "http://h:8080/a/b/c?x=1#f";
  const struct {
    const char* location;
    const char* resolved;
  } cases[] = {
      {"https://other/x", "https://other/x"},
      {"HTTP://Other/x", "HTTP://Other/x"},
      {"ftp://h/file", "ftp://h/file"},
      {"mailto:x@y", "mailto:x@y"},
      {"//other:9/x?q", "http://other:9/x?q"},
      {"/new", "http://h:8080/new"},
      {"/new?y=2", "http://h:8080/new?y=2"},
      {"d", "http://h:8080/a/b/d"},
      {"d/e?z", "http://h:8080/a/b/d/e?z"},
      {"../up", "http://h:8080/a/b/../up"},
      {"?q=2", "http://h:8080/a/b/c?q=2"},
      {"", "http://h:8080/a/b/c"},
      // A colon after a slash is no scheme.
      {"/x:y", "http://h:8080/x:y"},
      {"p/x:y", "http://h:8080/a/b/p/x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(resolve_location(base, c.location), c.resolved);
  }
  // A base without a path is treated as ending in a slash, so x does not run into the host name.
  EXPECT_EQ(resolve_location("https://h", "x"), "https://h/x");
  EXPECT_EQ(resolve_location("https://h", "/x"), "https://h/x");
}

// The scheme is compared without regard to case and must be followed by ://, so http:/h is
// refused. Moving from http up to https is allowed; the reverse is not.
TEST(MayFollow, HttpAndHttpsOnlyNeverDownToHttp) {
  const struct {
    bool from_secure;
    const char* location;
    bool follow;
  } cases[] = {
      {false, "http://h/x", true},   {false, "https://h/x", true}, {true, "https://h/x", true},
      {true, "HTTPS://h/x", true},   {true, "http://h/x", false},  {false, "ftp://h/x", false},
      {false, "mailto:x@y", false},  {false, "http:/h", false},    {false, "httpx://h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(may_follow(c.from_secure, c.location), c.follow);
  }
}

TEST(RequestTarget, EscapesOnlyWhatCannotStandInARequestLine) {
  // A fragment mark passes through unescaped, so cutting off the fragment is not this function's
  // work.
  EXPECT_EQ(request_target("/a b?q=\xC3\xBC#f"), "/a%20b?q=%C3%BC#f");
  // A raw CR LF here would end the request line in the middle of the target.
  EXPECT_EQ(request_target(std::string("/\r\n\x7f\x01", 5)), "/%0D%0A%7F%01");
  // Percent signs stay as they are, so a target that is already encoded is not encoded twice.
  EXPECT_EQ(request_target("/a%20b/../c?x=1&y=~"), "/a%20b/../c?x=1&y=~");
}

// Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer. The buffer is sized from
// deflateBound, so one call with Z_FINISH can reach the end of the stream without a loop.
std::string gzip_of(const std::string& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds `packed` in pieces of `step` bytes; the plain text, or the first error.
Result<std::string> inflate_in_pieces(const std::string& packed, size_t step) {
  // One stream object lives across the pieces, since a piece may end in the middle of the header
  // or of a compressed symbol.
  GzipStream stream;
  std::string plain;
  for (size_t at = 0; at < packed.size(); at += step) {
    auto fed = stream.feed(std::string_view(packed).substr(at, step), [&](std::string_view p) {
      plain.append(p);
      return true;
    });
    if (!fed) return std::unexpected(fed.error());
  }
  // feed() cannot know that no more input is coming, so finish() has to notice a body that just
  // stops. With empty input the loop never runs and this is the only check.
  if (auto done = stream.finish(); !done) return std::unexpected(done.error());
  return plain;
}

TEST(GzipStream, InflatesInAnyPiecesAndRefusesBrokenStreams) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  const std::string packed = gzip_of(text);
  // Step 1 splits the gzip header and trailer between calls, and packed.size() hands over the
  // whole stream in one.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
    SCOPED_TRACE(step);
    auto got = inflate_in_pieces(packed, step);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == text);
  }
  // Bytes after the end of the stream are no part of the body.
  auto trailing = inflate_in_pieces(packed + "garbage", 100);
  ASSERT_TRUE(trailing.has_value()) << trailing.error();
  EXPECT_TRUE(*trailing == text);

  // Ten bytes are the whole eight-byte gzip trailer and the last two bytes of deflate data, so the
  // stream never reaches its end mark.
  auto truncated = inflate_in_pieces(packed.substr(0, packed.size() - 10), 100);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), "the gzip body ended early");
  auto plain = inflate_in_pieces("{\"not\":\"gzip\"}", 100);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().starts_with("the gzip body is corrupt (zlib error ")) << plain.error();
  EXPECT_FALSE(inflate_in_pieces("", 1).has_value());
}

TEST(GzipStream, StopsWhenTheReceiverSaysSo) {
  // A mebibyte of one letter packs into a small input given in a single feed() call, so the stop
  // has to happen while that one call is still producing output.
  const std::string packed = gzip_of(std::string(1 << 20, 'a'));
  GzipStream stream;
  size_t taken = 0;
  auto fed = stream.feed(packed, [&](std::string_view p) {
    taken += p.size();
    return taken < 100000;
  });
  ASSERT_TRUE(fed.has_value()) << fed.error();
  // A stop asked for by the receiver is a successful result holding false, which keeps it apart
  // from a corrupt stream.
  EXPECT_FALSE(*fed);
  // It stopped near the point asked, not after inflating everything.
  EXPECT_LT(taken, size_t{200000});
}

}  // namespace
}  // namespace veldra::sources::transfer
