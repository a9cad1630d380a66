#include "tools/network/url_sanitizer.h"

#include <string>

#include <gtest/gtest.h>

namespace torvik::tools::network {
namespace {

struct UrlCase {
  const char* input;
  const char* expected;  // the normalised URL, or the whole error text
  bool ok;
};

const UrlCase kCases[] = {
    // A line break anywhere is refused before parsing.
    {"https://example.com/a\nb", "URL 包含非法换行字符", false},
    {"https://example.com/\r", "URL 包含非法换行字符", false},
    {"not a url\n", "URL 包含非法换行字符", false},
    // Only http and https.
    {"ftp://example.com/file", "仅允许 http/https 协议", false},
    {"file:///etc/passwd", "仅允许 http/https 协议", false},
    {"javascript:alert(1)", "仅允许 http/https 协议", false},
    // Host names.
    {"http://a_b.example/", "主机名包含可疑字符", false},
    {"http://-a.example/", "主机名格式不合法", false},
    {"http://a.example-/", "主机名格式不合法", false},
    {"http://a..example/", "主机名格式不合法", false},
    {"http://1.2.3.999/", "无效的 URL: invalid IPv4 address", false},
    {"http://[fe80::1%25eth0]/", "无效的 URL: invalid IPv6 address", false},
    {"HTTP://ExAmple.COM", "http://example.com/", true},
    {"http://münchen.de/", "http://xn--mnchen-3ya.de/", true},
    {"http://ex%61mple.com/", "http://example.com/", true},
    // IP hosts pass; other IPv4 notations and IPv6 spellings become canonical.
    {"http://192.168.1.1/", "http://192.168.1.1/", true},
    {"http://[::1]:8080/x", "http://[::1]:8080/x", true},
    {"http://[2001:db8::1]/", "http://[2001:db8::1]/", true},
    {"http://[0:0::1]/", "http://[::1]/", true},
    {"http://0x7f.1/", "http://127.0.0.1/", true},
    {"http://2130706433/", "http://127.0.0.1/", true},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", true},
    // Ports: the default one is dropped.
    {"http://example.com:80/", "http://example.com/", true},
    {"https://example.com:443/", "https://example.com/", true},
    {"https://example.com:8443/", "https://example.com:8443/", true},
    // Paths: dot segments resolved, blanks and unsafe characters encoded,
    // existing escapes kept, backslashes separate.
    {"http://example.com/a/./b/../c", "http://example.com/a/c", true},
    {"http://example.com/%2e%2e/x", "http://example.com/x", true},
    {"http://example.com/a/..", "http://example.com/", true},
    {"http://example.com/a b", "http://example.com/a%20b", true},
    {"http://example.com/a%20b", "http://example.com/a%20b", true},
    {"http://example.com/\"<>`{}", "http://example.com/%22%3C%3E%60%7B%7D", true},
    {"http://example.com/ä", "http://example.com/%C3%A4", true},
    {"http://example.com/a\\b", "http://example.com/a/b", true},
    // Leading and trailing blanks go, tabs are removed.
    {"  http://example.com/  ", "http://example.com/", true},
    {"http://example.com/a\tb", "http://example.com/ab", true},
    // Queries are rewritten as form pairs with blanks as %20.
    {"http://example.com/?q=a+b&x=", "http://example.com/?q=a%20b&x", true},
    {"http://example.com/?u=http://x/y:z", "http://example.com/?u=http%3A%2F%2Fx%2Fy%3Az", true},
    {"http://example.com/?", "http://example.com/", true},
    {"http://example.com/?a=1&&b=2", "http://example.com/?a=1&b=2", true},
    {"http://example.com/?n=%E4%B8%AD", "http://example.com/?n=%E4%B8%AD", true},
    {"http://example.com/?n=中 文", "http://example.com/?n=%E4%B8%AD%20%E6%96%87", true},
    {"http://example.com/?a=%zz", "http://example.com/?a=%25zz", true},
    // Fragments are kept and encoded once: a blank becomes %20, an existing
    // escape stays as it is.
    {"http://example.com/#part one", "http://example.com/#part%20one", true},
    {"http://example.com/#a%20b", "http://example.com/#a%20b", true},
    {"http://example.com/?a=b#", "http://example.com/?a=b#", true},
    {"http://evil.example#@good.example", "http://evil.example/#@good.example", true},
    // User name and password stay.
    {"http://user:pass@example.com/", "http://user:pass@example.com/", true},
    {"http://user@example.com/", "http://user@example.com/", true},
};

TEST(SanitizeUrl, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto result = sanitize_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, c.expected);
      // The normal form is a fixed point.
      auto again = sanitize_url(*result);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().to_string(), c.expected);
    }
  }
}

// http and https as the URL Standard reads them: any mix of slashes and
// backslashes after the scheme, and a backslash that ends the authority. The
// host is the one the normal form names, which is the one fetched.
TEST(SanitizeUrl, SlashesAndBackslashesOfSpecialSchemes) {
  struct Case {
    const char* input;
    const char* expected;
    const char* host;
  } cases[] = {
      {"https://e.com\\@127.0.0.1/page", "https://e.com/@127.0.0.1/page", "e.com"},
      {"https://e.com\\:pw@127.0.0.1/", "https://e.com/:pw@127.0.0.1/", "e.com"},
      {"http:x/", "http://x/", "x"},
      {"http:\\\\x/", "http://x/", "x"},
      {"http:////x/", "http://x/", "x"},
      {"http:/\\/\\x/", "http://x/", "x"},
      {"http://\\/x", "http://x/", "x"},
      {"HTTP:\\Example.COM\\a\\b?q=1#f", "http://example.com/a/b?q=1#f", "example.com"},
      {"http://\\user:pw@h/", "http://user:pw@h/", "h"},
      {"https:/user:pw@host/", "https://user:pw@host/", "host"},
      {"https:///u:pw@h/", "https://u:pw@h/", "h"},
      {"https://\\u:pw@h/", "https://u:pw@h/", "h"},
      {"https:u@h", "https://u@h/", "h"},
      {"http:1.2.3.4\\x", "http://1.2.3.4/x", "1.2.3.4"},
      {"http://h\\?a\\b", "http://h/?a%5Cb", "h"},
      {"http://h?\\@evil", "http://h/?%5C%40evil", "h"},
      {"http://h#\\@evil", "http://h/#\\@evil", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = sanitize_url(c.input);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(url_host(*result), c.host);
    auto again = sanitize_url(*result);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *result);
  }
  // Other special schemes read the same way, and are refused for their scheme.
  for (const char* input : {"ftp:\\\\files.example\\x", "ws:x/", "wss:/x"}) {
    SCOPED_TRACE(input);
    auto result = sanitize_url(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "仅允许 http/https 协议");
  }
}

TEST(SanitizeUrl, ParserFailuresCarryThePrefix) {
  for (const char* input : {"example.com/path", "http://", "http://exa mple.com/", "http://h:99999/", "",
                            "http:", "http:\\", "http:?q", "https:#f"}) {
    SCOPED_TRACE(input);
    auto result = sanitize_url(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().to_string().starts_with("无效的 URL: ")) << result.error().to_string();
  }
}

TEST(UrlHelpers, UrlHost) {
  EXPECT_EQ(url_host("https://example.com/x"), "example.com");
  EXPECT_EQ(url_host("http://[::1]:8080/"), "[::1]");
  EXPECT_EQ(url_host("http://user:pw@127.0.0.1/"), "127.0.0.1");
  EXPECT_EQ(url_host("no url"), std::nullopt);
}

TEST(UrlHelpers, PercentCoding) {
  EXPECT_EQ(percent_encode_query_value("rust lang~中"), "rust%20lang~%E4%B8%AD");
  EXPECT_EQ(percent_encode_query_value("a+b&c=d/e"), "a%2Bb%26c%3Dd%2Fe");
  EXPECT_EQ(percent_decode("a%20b%E4%B8%AD"), "a b中");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace torvik::tools::network
