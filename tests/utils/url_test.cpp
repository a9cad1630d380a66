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

}  // namespace
}  // namespace torvik::url
