// The client's own URL parser: what it accepts, and the message of every refusal.
#include <gtest/gtest.h>

#include "http/http_client.h"

namespace veldra::sources {
namespace {

struct Accepted {
  const char* url;
  ParsedUrl expected;
};

TEST(ParseUrl, AcceptsAndSplitsAsWritten) {
  const Accepted cases[] = {
      {"http://example.test", {false, "example.test", 80, "/"}},
      {"https://example.test", {true, "example.test", 443, "/"}},
      {"https://example.test:8443/market", {true, "example.test", 8443, "/market"}},
      // A leading plus is allowed once; leading zeros are plain decimal.
      {"http://h:+8443/", {false, "h", 8443, "/"}},
      {"http://h:0080/x", {false, "h", 80, "/x"}},
      {"http://h:0/", {false, "h", 0, "/"}},
      {"http://h:65535/", {false, "h", 65535, "/"}},
      // Path, query and fragment are kept whole; nothing is decoded.
      {"http://h/a%20b/c?x=1&y=%C3%BC#frag", {false, "h", 80, "/a%20b/c?x=1&y=%C3%BC#frag"}},
      {"http://h//pull?eid=a b", {false, "h", 80, "//pull?eid=a b"}},
      // User-info and brackets are not understood: they stay in the host.
      {"http://user@h/", {false, "user@h", 80, "/"}},
      // The first "://" splits; a later one belongs to the path.
      {"http://h/r?u=https://x", {false, "h", 80, "/r?u=https://x"}},
      // The authority ends at the first "/", even when a "?" comes before it.
      {"http://h?q/p", {false, "h?q", 80, "/p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_url(c.url);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

struct Refused {
  const char* url;
  const char* message;
};

TEST(ParseUrl, RefusesWithItsMessages) {
  const Refused cases[] = {
      {"example.test/meta", "bad url (no scheme): example.test/meta"},
      {"http:/h/", "bad url (no scheme): http:/h/"},
      {"", "bad url (no scheme): "},
      {"ftp://h/", "unsupported scheme `ftp` (http/https only)"},
      {"HTTP://h/", "unsupported scheme `HTTP` (http/https only)"},
      {"Https://h/", "unsupported scheme `Https` (http/https only)"},
      {"://h/", "unsupported scheme `` (http/https only)"},
      {"http://h:/x", "bad port in http://h:/x"},
      {"http://h:", "bad port in http://h:"},
      {"http://h:-1/", "bad port in http://h:-1/"},
      {"http://h:65536/", "bad port in http://h:65536/"},
      {"http://h:99999999999999999999/", "bad port in http://h:99999999999999999999/"},
      {"http://h:80a/", "bad port in http://h:80a/"},
      {"http://h: 80/", "bad port in http://h: 80/"},
      {"http://h:++80/", "bad port in http://h:++80/"},
      {"http://h:+/", "bad port in http://h:+/"},
      {"http://h:1:2/", "bad port in http://h:1:2/"},
      // A bracketed IPv6 literal splits at its first colon.
      {"http://[::1]:8080/", "bad port in http://[::1]:8080/"},
      {"http:///path", "empty host in http:///path"},
      {"https://", "empty host in https://"},
      {"http://:8080/", "empty host in http://:8080/"},
      // The port is checked before the host.
      {"http://:x/", "bad port in http://:x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_url(c.url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// Malformed URLs fail in download() with the parser's message, before any connection.
TEST(Download, RefusesMalformedUrlsBeforeConnecting) {
  for (const char* url :
       {"ftp://127.0.0.1:1/", "127.0.0.1/x", "http://127.0.0.1:70000/", "http://:1/"}) {
    SCOPED_TRACE(url);
    auto got = download(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), parse_url(url).error());
  }
}

}  // namespace
}  // namespace veldra::sources
