#include "utils/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvik::url {
namespace {

using Opt = std::optional<std::string>;
const Opt kNone = std::nullopt;

TEST(UrlParse, Components) {
  struct Case {
    std::string in;
    std::string scheme;
    Opt user, password, host, zone_id, port, path, query, fragment;
  } cases[] = {
      {"https://u:p@Example.com:8080/a/b?x=1&y#frag", "https", "u", "p", "Example.com", kNone, "8080", "/a/b",
       "x=1&y", "frag"},
      {"HTTP://example.com", "http", kNone, kNone, "example.com", kNone, kNone, "/", kNone, kNone},
      {"http://example.com:80/", "http", kNone, kNone, "example.com", kNone, "80", "/", kNone, kNone},
      {"http://h/#", "http", kNone, kNone, "h", kNone, kNone, "/", kNone, kNone},
      {"http://[fe80::1%25eth0]:1/", "http", kNone, kNone, "[fe80::1]", "eth0", "1", "/", kNone, kNone},
      {"foo://host/p%20q", "foo", kNone, kNone, "host", kNone, kNone, "/p%20q", kNone, kNone},
      {"http://h/b/../c/./d", "http", kNone, kNone, "h", kNone, kNone, "/c/d", kNone, kNone},
  };
  for (const auto& c : cases) {
    auto parts = parse(c.in);
    ASSERT_TRUE(parts) << c.in << ": " << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme) << c.in;
    EXPECT_EQ(parts->user, c.user) << c.in;
    EXPECT_EQ(parts->password, c.password) << c.in;
    EXPECT_EQ(parts->host, c.host) << c.in;
    EXPECT_EQ(parts->zone_id, c.zone_id) << c.in;
    EXPECT_EQ(parts->port, c.port) << c.in;
    EXPECT_EQ(parts->path, c.path) << c.in;
    EXPECT_EQ(parts->query, c.query) << c.in;
    EXPECT_EQ(parts->fragment, c.fragment) << c.in;
  }
}

TEST(UrlParse, PathAsIsKeepsDotSegments) {
  auto parts = parse("http://h/b/../c/./d", {.path_as_is = true});
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->path, "/b/../c/./d");
}

TEST(UrlParse, FailuresGiveTheParserReason) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"no url", "Bad scheme"},
      {"http://h:99999/", "Port number was not a decimal number between 0 and 65535"},
      {"http://exa mple.com/", "Bad hostname"},
      {std::string("http://a.com\0.evil.com/", 23), "Malformed input to a URL function"},
  };
  for (const auto& c : cases) {
    auto parts = parse(c.in);
    ASSERT_FALSE(parts) << c.in;
    EXPECT_EQ(parts.error().message(), c.message) << c.in;
  }
}

TEST(UrlHelpers, StripUserInfo) {
  EXPECT_EQ(strip_user_info("https://user:secret@example.com/a?b#c"), "https://example.com/a?b#c");
  EXPECT_EQ(strip_user_info("https://a@b:pw@example.com/"), "https://example.com/");
  EXPECT_EQ(strip_user_info("https://example.com/@x"), "https://example.com/@x");
  EXPECT_EQ(strip_user_info("https://example.com?x=@y"), "https://example.com?x=@y");
  EXPECT_EQ(strip_user_info("no authority@all"), "no authority@all");
}

// The authority is found where the URL Standard's parser finds it; the rest of the text is
// kept as written.
TEST(UrlHelpers, StripUserInfoFindsTheAuthorityAsTheParserDoes) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"https:/user:pw@host/", "https:/host/"},
      {"https:///u:pw@h/", "https:///h/"},
      {"https://\\u:pw@h/", "https://\\h/"},
      {"http://\\user:pw@h/", "http://\\h/"},
      {"http:\\\\u:pw@h\\p", "http:\\\\h\\p"},
      {"https:u:pw@h", "https:h"},
      {"HTTPS://u:pw@h?x@y", "HTTPS://h?x@y"},
      {"  ht\ttps://u:pw@h/", "  ht\ttps://h/"},
      {"https://e.com\\@127.0.0.1/page", "https://e.com\\@127.0.0.1/page"},
      {"https://h/\\u:pw@x", "https://h/\\u:pw@x"},
      {"foo://u:pw@h/x\\y@z", "foo://h/x\\y@z"},
      {"mailto:user@example.com", "mailto:user@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_user_info(c.input), c.expected);
  }
}

TEST(UrlHelpers, UrlForLogDropsUserInfoQueryAndFragment) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"https://user:secret@example.com/mcp?token=abc#frag", "https://example.com/mcp"},
      {"http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080/mcp"},
      {"http://h?x@y", "http://h"},
      {"https://h/p#a?b", "https://h/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(url_for_log(c.input), c.expected);
  }
}

}  // namespace
}  // namespace torvik::url
