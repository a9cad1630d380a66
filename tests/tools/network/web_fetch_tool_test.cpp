#include "tools/network/web_fetch_tool.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm/llm_client.h"
#include "platform/environment.h"
#include "support/loopback_server.h"
#include "tools/network/llm_page_analysis.h"
#include "tools/network/web_common.h"
#include "web_test_support.h"

namespace torvik::tools::network {
namespace {

using testing::mentioned_above_trace;
using testing::NoProxy;
using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::Reply;

Reply html(std::string body) {
  Reply r = Reply::text(200, std::move(body));
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

// Host names the tests may use, with made-up addresses: nothing is looked up
// and nothing but loopback is connected to.
WebFetchOptions::Resolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](std::string_view host) -> Result<std::vector<std::string>> {
    auto it = table.find(std::string(host));
    if (it == table.end()) return fail("cannot resolve " + std::string(host));
    return it->second;
  };
}

// Like table_resolver, but a name's answers change from one lookup to the
// next (the last one then stays), as a name under an attacker's control may.
WebFetchOptions::Resolver changing_resolver(
    std::map<std::string, std::vector<std::vector<std::string>>> table) {
  auto lookups = std::make_shared<std::map<std::string, std::size_t>>();
  return [table = std::move(table), lookups](std::string_view host) -> Result<std::vector<std::string>> {
    auto it = table.find(std::string(host));
    if (it == table.end() || it->second.empty()) return fail("cannot resolve " + std::string(host));
    std::size_t n = (*lookups)[it->first]++;
    return it->second[std::min(n, it->second.size() - 1)];
  };
}

// Fetches go to an HTTPS loopback server. The tools upgrade http:// URLs to
// https://, so an http:// URL naming the server's port reaches the same
// server over TLS.
class WebFetchTest : public ::testing::Test {
 protected:
  WebFetchTest() : site_(LoopbackServer::Scheme::Https) {}

  WebFetchOptions options() {
    WebFetchOptions o;
    o.extra_ca_file = site_.pki().ca_file().string();
    o.resolver = table_resolver({{"localhost", {"93.184.216.34"}}});
    o.now = [this] { return now_; };
    return o;
  }

  std::shared_ptr<WebFetchTool> make_tool(std::shared_ptr<llm::RealLLMChatClient> llm = nullptr) {
    auto tool = create_web_fetch_tool(llm_page_analysis(std::move(llm)), options());
    EXPECT_TRUE(tool.has_value());
    return *tool;
  }

  std::string http_url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", site_.port(), path);
  }
  std::string https_url(std::string_view path) const { return site_.url(path); }

  NoProxy no_proxy_;
  LoopbackServer site_;
  WebFetchTool::Clock::time_point now_ = WebFetchTool::Clock::now();
};

TEST_F(WebFetchTest, HttpIsUpgradedFetchedConvertedAndCached) {
  const std::string body =
      "<html><head><style>p{}</style></head><body><h1>Title</h1><script>var x;</script>"
      "<p>Body &amp; more</p></body></html>";
  site_.reply("GET", "/page", html(body));
  LogCapture logs;
  auto tool = make_tool();

  auto r = tool->execute({{"url", http_url("/page")}, {"prompt", "summarise"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->success);
  const json::Json& out = *r->metadata;
  EXPECT_EQ(out["url"], https_url("/page"));
  EXPECT_EQ(out["content_size"], body.size());
  EXPECT_EQ(out["analysis"], "Title Body & more");
  EXPECT_EQ(out["cached"], false);
  EXPECT_EQ(out["text_extracted"], true);
  EXPECT_EQ(r->display_content,
            fmt::format("WebFetch completed: {} ({}bytes)", https_url("/page"), body.size()));
  EXPECT_EQ(r->content,
            fmt::format("{{\n  \"url\": \"{}\",\n  \"content_size\": {},\n  \"analysis\": \"Title Body & "
                        "more\",\n  \"cached\": false,\n  \"text_extracted\": true\n}}",
                        https_url("/page"), body.size()));
  ASSERT_EQ(site_.request_count(), 1u);
  EXPECT_EQ(site_.requests()[0].header("User-Agent"), std::string(kBrowserUserAgent));
  EXPECT_TRUE(logs.has_message(log::Level::Info, r->display_content));
  EXPECT_TRUE(logs.has_message(log::Level::Warn,
                               "LLM client not provided. WebFetch will use fallback analysis without LLM."));

  // Both spellings are one cache entry; a hit still converts and reports.
  auto again = tool->execute({{"url", https_url("/page")}, {"prompt", "again"}}, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again->metadata)["analysis"], "Title Body & more");
  EXPECT_EQ((*again->metadata)["cached"], false);
  EXPECT_EQ(site_.request_count(), 1u);
  EXPECT_TRUE(logs.has_message(log::Level::Debug,
                               fmt::format("Using cached content for {} (hits: 1)", https_url("/page"))));

  now_ += std::chrono::seconds(899);
  ASSERT_TRUE(tool->execute({{"url", http_url("/page")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(site_.request_count(), 1u);
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(tool->execute({{"url", http_url("/page")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(site_.request_count(), 2u);
}

TEST_F(WebFetchTest, RedirectsOnTheSameServerAreFollowed) {
  site_.reply("GET", "/old", Reply::redirect(301, "/middle"));
  site_.reply("GET", "/middle", Reply::redirect(302, https_url("/new")));
  site_.reply("GET", "/new", Reply::text(200, "arrived"));
  auto r = make_tool()->execute({{"url", http_url("/old")}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->success);
  EXPECT_EQ((*r->metadata)["analysis"], "arrived");
  EXPECT_EQ((*r->metadata)["url"], https_url("/old"));
  EXPECT_EQ(site_.request_count(), 3u);
}

TEST_F(WebFetchTest, OnlyTheSchemeIsUpgraded) {
  site_.on("GET", "/go/http://x",
           [](const torvik::testing::RecordedRequest&) { return Reply::text(200, "ok"); });
  auto r = make_tool()->execute({{"url", http_url("/go/http://x")}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r->metadata)["url"], https_url("/go/http://x"));
  ASSERT_EQ(site_.request_count(), 1u);
  EXPECT_EQ(site_.requests()[0].target, "/go/http://x");
}

TEST_F(WebFetchTest, TheConfiguredProxyMayBeLocal) {
  // Every connection goes to the proxy, which is the user's own choice; the
  // target name is left to the proxy (this one refuses the tunnel).
  LoopbackServer proxy;
  platform::env::set("https_proxy", proxy.base_url());
  auto r = make_tool()->execute({{"url", "https://example.invalid/"}, {"prompt", "p"}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to fetch URL: ")) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("local address"), std::string::npos) << r.error().to_string();
}

TEST_F(WebFetchTest, HopToAnotherLocalAddressEndsWithRedirectDetected) {
  // The URL points at 127.0.0.1; a hop to ::1 is refused before connecting.
  site_.reply("GET", "/hop", Reply::redirect(302, fmt::format("https://[::1]:{}/page", site_.port())));
  auto tool = make_tool();
  auto r = tool->execute({{"url", https_url("/hop")}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->display_content,
            "Redirect detected: Failed to fetch URL: redirect to local address ::1 refused");
  const json::Json& out = *r->metadata;
  EXPECT_EQ(out["error"], "Redirect detected");
  EXPECT_EQ(out["message"], "The URL redirects to a different host. Original URL: " + https_url("/hop"));
  EXPECT_EQ(out["suggestion"], "Please use the redirect URL directly");
  EXPECT_TRUE(r->content.starts_with("{\n  \"error\": \"Redirect detected\",\n  \"message\": "))
      << r->content;
  // Nothing was cached: the next call asks again.
  EXPECT_EQ(tool->cache_size(), 0u);
  ASSERT_TRUE(tool->execute({{"url", https_url("/hop")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(site_.request_count(), 2u);
}

// Whether `error` is the refusal of a local address on the way to the URL
// itself (no redirect involved): one of `addresses` is named.
void expect_local_address_refused(const Error& error, const std::vector<std::string>& addresses) {
  EXPECT_EQ(error.code(), ErrorCode::Refused);
  const std::string text = error.to_string();
  EXPECT_TRUE(std::ranges::any_of(addresses, [&](const std::string& address) {
    return text == fmt::format("Failed to fetch URL: local address {} refused", address);
  })) << text;
}

TEST_F(WebFetchTest, NameThatNowLeadsToALocalAddressIsRefused) {
  // The name answers with a public address when the confirmation is decided
  // (so nobody is asked) and with loopback afterwards, when the connection
  // would go to loopback (curl resolves "localhost" itself). No redirect
  // happened, so this is a failure, not the redirect result.
  site_.reply("GET", "/x", Reply::text(200, "should not be reached"));
  WebFetchOptions o = options();
  o.resolver = changing_resolver({{"localhost", {{"93.184.216.34"}, {"127.0.0.1"}}}});
  WebFetchTool tool(nullptr, o);
  const json::Json params = {{"url", fmt::format("https://localhost:{}/x", site_.port())}, {"prompt", "p"}};
  EXPECT_FALSE(tool.confirmation_prompt(params).has_value());
  auto r = tool.execute(params, {});
  ASSERT_FALSE(r.has_value()) << r->display_content;
  expect_local_address_refused(r.error(), {"127.0.0.1", "::1"});
  EXPECT_EQ(site_.request_count(), 0u);
}

TEST_F(WebFetchTest, AnUnconfirmedLocalTargetIsAFailureWithoutTheWordRedirect) {
  // Names curl resolves to loopback by itself, and a name that leads to a
  // private address through the proxy's check of the first hop. Nothing was
  // confirmed for any of them.
  struct Case {
    std::string url;
    const char* https_proxy;  // nullptr: none
    std::vector<std::string> refused;
  } cases[] = {
      {fmt::format("https://localhost:{}/x", site_.port()), nullptr, {"127.0.0.1", "::1"}},
      {fmt::format("https://foo.localhost:{}/x", site_.port()), nullptr, {"127.0.0.1", "::1"}},
      {fmt::format("http://FOO.localhost:{}/x", site_.port()), nullptr, {"127.0.0.1", "::1"}},
      {"https://internal.example/x", "http://[::1]:9", {"10.0.0.5"}},
  };
  WebFetchOptions o = options();
  o.resolver = table_resolver({{"internal.example", {"10.0.0.5"}}});
  WebFetchTool tool(nullptr, o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.https_proxy) {
      platform::env::set("https_proxy", c.https_proxy);
    } else {
      platform::env::unset("https_proxy");
    }
    LogCapture logs;
    auto r = tool.execute({{"url", c.url}, {"prompt", "p"}}, {});
    ASSERT_FALSE(r.has_value()) << r->display_content;
    expect_local_address_refused(r.error(), c.refused);
    EXPECT_EQ(r.error().to_string().find("redirect"), std::string::npos);
    EXPECT_TRUE(logs.has(log::Level::Warn, "WebFetch: Failed to fetch URL: local address "));
    EXPECT_FALSE(logs.has("redirect"));
    EXPECT_EQ(tool.cache_size(), 0u);
  }
  EXPECT_EQ(site_.request_count(), 0u);
}

TEST_F(WebFetchTest, ALocalNameIsFetchedOnlyOnceConfirmed) {
  site_.reply("GET", "/x", Reply::text(200, "local page"));
  WebFetchOptions o = options();
  o.resolver = table_resolver({{"localhost", {"127.0.0.1", "::1"}}});
  WebFetchTool tool(nullptr, o);
  const json::Json params = {{"url", fmt::format("https://localhost:{}/x", site_.port())}, {"prompt", "p"}};

  auto unasked = tool.execute(params, {});
  ASSERT_FALSE(unasked.has_value()) << unasked->display_content;
  expect_local_address_refused(unasked.error(), {"127.0.0.1", "::1"});
  EXPECT_EQ(site_.request_count(), 0u);

  ASSERT_TRUE(tool.confirmation_prompt(params).has_value());
  auto r = tool.execute(params, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->success) << r->display_content;
  EXPECT_EQ((*r->metadata)["analysis"], "local page");
  EXPECT_EQ(site_.request_count(), 1u);
}

TEST_F(WebFetchTest, WithAProxyEveryHopIsCheckedWhereItGoes) {
  // A proxy is configured at ::1 (accepting nothing); the first hop goes
  // directly (no_proxy). A direct hop may not use the proxy's address; a hop
  // through the proxy, which would reach the name's address itself, has the
  // name looked up and its local address refused before the proxy is asked.
  struct Case {
    const char* no_proxy;
    std::string location;
    const char* refused;
  } cases[] = {
      {"localhost,127.0.0.1,::1", fmt::format("https://[::1]:{}/page", site_.port()), "::1"},
      {"127.0.0.1", "https://internal.example:6379/", "10.0.0.5"},
  };
  platform::env::set("https_proxy", "http://[::1]:9");
  WebFetchOptions o = options();
  o.resolver = table_resolver({{"internal.example", {"10.0.0.5"}}});
  WebFetchTool tool(nullptr, o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    platform::env::set("NO_PROXY", c.no_proxy);
    site_.reply("GET", "/hop", Reply::redirect(302, c.location));
    auto r = tool.execute({{"url", https_url("/hop")}, {"prompt", "p"}}, {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->display_content,
              fmt::format("Redirect detected: Failed to fetch URL: redirect to local address {} refused",
                          c.refused));
  }
}

TEST_F(WebFetchTest, APlainHttpHopGoesThroughTheHttpProxy) {
  // Only http_proxy is set: the https hop goes directly, the http hop to the
  // proxy, whose address (loopback, accepting nothing) is allowed. The call
  // fails at the proxy, not at the address check.
  platform::env::set("http_proxy", "http://[::1]:9");
  WebFetchOptions o = options();
  o.resolver = table_resolver({{"public.example", {"93.184.216.34"}}});
  site_.reply("GET", "/hop", Reply::redirect(302, "http://public.example/page"));
  auto r = WebFetchTool(nullptr, o).execute({{"url", https_url("/hop")}, {"prompt", "p"}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to fetch URL: ")) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("local address"), std::string::npos) << r.error().to_string();
}

TEST_F(WebFetchTest, EndlessRedirectsEndWithRedirectDetected) {
  site_.reply("GET", "/loop", Reply::redirect(302, "/loop"));
  auto r = make_tool()->execute({{"url", https_url("/loop")}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->display_content, "Redirect detected: Failed to fetch URL: too many redirects (limit 10)");
  EXPECT_EQ((*r->metadata)["error"], "Redirect detected");
}

TEST_F(WebFetchTest, FailuresAreErrors) {
  site_.reply("GET", "/missing", Reply::text(404, "no"));
  site_.reply("GET", "/odd", Reply::text(599, "odd"));
  auto tool = make_tool();
  auto missing = tool->execute({{"url", https_url("/missing")}, {"prompt", "p"}}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "HTTP 404: Not Found");
  auto odd = tool->execute({{"url", https_url("/odd")}, {"prompt", "p"}}, {});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().to_string(), "HTTP 599: Unknown");
  EXPECT_EQ(tool->cache_size(), 0u);

  struct Case {
    json::Json params;
    const char* error;
  } cases[] = {
      {{{"prompt", "p"}}, "Missing url"},
      {{{"url", https_url("/x")}}, "Missing prompt"},
      {{{"url", 5}, {"prompt", "p"}}, "Missing url"},
      {{{"url", "ftp://127.0.0.1/x"}, {"prompt", "p"}}, "URL 安全校验失败: 仅允许 http/https 协议"},
      {{{"url", "http://a_b.example/"}, {"prompt", "p"}}, "URL 安全校验失败: 主机名包含可疑字符"},
      {{{"url", "https://127.0.0.1/\nx"}, {"prompt", "p"}}, "URL 安全校验失败: URL 包含非法换行字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = tool->execute(c.params, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(site_.request_count(), 2u);
}

TEST_F(WebFetchTest, LongTextIsCutAtACharacterBoundary) {
  // 6,000 bytes; byte 5,000 falls inside a two-byte character.
  std::string body = "a";
  for (int i = 0; i < 2999; ++i) body += "é";
  body += "x";
  ASSERT_EQ(body.size(), 6000u);
  site_.reply("GET", "/long", Reply::text(200, body));
  auto r = make_tool()->execute({{"url", https_url("/long")}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r->metadata)["content_size"], 6000);
  EXPECT_EQ((*r->metadata)["analysis"], body.substr(0, 4999) + "... [truncated]");
}

TEST_F(WebFetchTest, HtmlIsConvertedForTheAnalysisEvenWithoutExtraction) {
  site_.reply("GET", "/page", html("<html><body><b>bold</b> text</body></html>"));
  auto r = make_tool()->execute({{"url", https_url("/page")}, {"prompt", "p"}, {"extract_text", false}}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r->metadata)["analysis"], "bold text");
  EXPECT_EQ((*r->metadata)["text_extracted"], false);
}

TEST_F(WebFetchTest, BodyIsDecodedWithItsCharset) {
  Reply gbk = Reply::text(200, "\xd6\xd0\xce\xc4");  // "中文" in GBK
  gbk.headers = {{"Content-Type", "text/plain; charset=GBK"}};
  site_.reply("GET", "/gbk", gbk);
  auto r = make_tool()->execute({{"url", https_url("/gbk")}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r->metadata)["analysis"], "中文");
}

TEST_F(WebFetchTest, UserInformationIsNotShownOrLogged) {
  site_.reply("GET", "/page", Reply::text(200, "ok"));
  LogCapture logs;
  const std::string url = fmt::format("http://user:secret@127.0.0.1:{}/page", site_.port());
  auto tool = make_tool();
  EXPECT_EQ(tool->confirmation_prompt({{"url", url}, {"prompt", "p"}}),
            fmt::format("Fetch content from local address: http://127.0.0.1:{}/page?", site_.port()));
  auto r = tool->execute({{"url", url}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r->metadata)["url"], https_url("/page"));
  EXPECT_EQ(r->content.find("secret"), std::string::npos);
  EXPECT_EQ(r->display_content.find("secret"), std::string::npos);
  EXPECT_FALSE(mentioned_above_trace(logs, "secret"));
}

TEST_F(WebFetchTest, UserInformationIsStrippedHoweverTheAuthorityIsWritten) {
  // Slashes and backslashes after the scheme in any number and mix: the
  // authority, and with it the password, is where the fetch finds it.
  site_.reply("GET", "/page", Reply::text(200, "ok"));
  const auto port = site_.port();
  struct Case {
    std::string url;
    std::string shown;  // in the confirmation prompt
  } cases[] = {
      {fmt::format("https:/user:secret@127.0.0.1:{}/page", port),
       fmt::format("https:/127.0.0.1:{}/page", port)},
      {fmt::format("https:///user:secret@127.0.0.1:{}/page", port),
       fmt::format("https:///127.0.0.1:{}/page", port)},
      {fmt::format("https://\\user:secret@127.0.0.1:{}/page", port),
       fmt::format("https://\\127.0.0.1:{}/page", port)},
      {fmt::format("http:\\\\user:secret@127.0.0.1:{}/page", port),
       fmt::format("http:\\\\127.0.0.1:{}/page", port)},
      {fmt::format("https:user:secret@127.0.0.1:{}/page", port),
       fmt::format("https:127.0.0.1:{}/page", port)},
      {fmt::format("  ht\ttps://us\ter:secret@127.0.0.1:{}/page", port),
       fmt::format("  ht\ttps://127.0.0.1:{}/page", port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture logs;
    auto tool = make_tool();
    EXPECT_EQ(tool->confirmation_prompt({{"url", c.url}, {"prompt", "p"}}),
              "Fetch content from local address: " + c.shown + "?");
    auto r = tool->execute({{"url", c.url}, {"prompt", "p"}}, {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->success);
    EXPECT_EQ((*r->metadata)["url"], https_url("/page"));
    EXPECT_EQ(r->content.find("secret"), std::string::npos);
    EXPECT_EQ(r->display_content.find("secret"), std::string::npos);
    EXPECT_FALSE(mentioned_above_trace(logs, "secret"));
  }
}

TEST_F(WebFetchTest, ABackslashEndsTheHostThatIsShownAndFetched) {
  // Read as the URL Standard reads it, the host is 127.0.0.1 and the rest is
  // path; the text after the backslash is no host to connect to.
  const std::string path = fmt::format("/@[::1]:{}/page", site_.port());
  site_.reply("GET", path, Reply::text(200, "the page named"));
  const std::string url = fmt::format("https://127.0.0.1:{}\\@[::1]:{}/page", site_.port(), site_.port());
  auto r = make_tool()->execute({{"url", url}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r->metadata)["url"], https_url(path));
  EXPECT_EQ((*r->metadata)["analysis"], "the page named");
  ASSERT_EQ(site_.request_count(), 1u);
  EXPECT_EQ(site_.requests()[0].target, path);
}

TEST_F(WebFetchTest, CleanUpHalvesTheCacheByCount) {
  site_.on("GET", "/", [](const torvik::testing::RecordedRequest&) { return Reply::text(200, "page"); });
  LogCapture logs;
  auto tool = make_tool();
  ASSERT_TRUE(tool->execute({{"url", https_url("/?n=0")}, {"prompt", "p"}}, {}));
  ASSERT_TRUE(tool->execute({{"url", https_url("/?n=0")}, {"prompt", "p"}}, {}));  // one hit
  for (int i = 1; i <= 100; ++i) {
    now_ += std::chrono::milliseconds(1);
    ASSERT_TRUE(tool->execute({{"url", https_url(fmt::format("/?n={}", i))}, {"prompt", "p"}}, {}));
  }
  EXPECT_EQ(tool->cache_size(), 101u);
  ASSERT_TRUE(tool->execute({{"url", https_url("/?n=new")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(tool->cache_size(), 51u);  // 101 halved to 50, then the new page
  EXPECT_TRUE(logs.has_message(log::Level::Info, "缓存清理完成，保留 50 个条目"));
  const auto before = site_.request_count();
  ASSERT_TRUE(tool->execute({{"url", https_url("/?n=0")}, {"prompt", "p"}}, {}));
  ASSERT_TRUE(tool->execute({{"url", https_url("/?n=100")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(site_.request_count(), before);
  ASSERT_TRUE(tool->execute({{"url", https_url("/?n=1")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(site_.request_count(), before + 1);
}

TEST_F(WebFetchTest, CleanUpHalvesTheCacheBySize) {
  const std::string big(26 * 1024 * 1024, 'a');
  site_.reply("GET", "/big1", Reply::text(200, big));
  site_.reply("GET", "/big2", Reply::text(200, big));
  site_.reply("GET", "/small", Reply::text(200, "small"));
  auto tool = make_tool();
  ASSERT_TRUE(tool->execute({{"url", https_url("/big1")}, {"prompt", "p"}}, {}));
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(tool->execute({{"url", https_url("/big2")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(tool->cache_size(), 2u);
  ASSERT_TRUE(tool->execute({{"url", https_url("/small")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(tool->cache_size(), 2u);  // the newer big page and the small one
  ASSERT_TRUE(tool->execute({{"url", https_url("/big2")}, {"prompt", "p"}}, {}));
  EXPECT_EQ(site_.request_count(), 3u);
}

TEST_F(WebFetchTest, ConfirmationPromptForLocalAddresses) {
  WebFetchOptions o = options();
  o.resolver = table_resolver({
      {"localhost", {"127.0.0.1", "::1"}},
      {"intranet.example", {"10.1.2.3"}},
      {"metadata.example", {"169.254.169.254"}},
      {"mixed.example", {"93.184.216.34", "fd00::1"}},
      {"router.example", {"::ffff:192.168.1.1"}},
      {"public.example", {"93.184.216.34"}},
  });
  WebFetchTool tool(nullptr, o);
  struct Case {
    const char* url;
    bool prompts;
  } cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"https://[::1]/", true},
      {"http://[fe80::1]/", true},
      {"http://0.0.0.0/", true},
      {"http://192.168.0.10/admin", true},
      {"http://0x7f.1/", true},
      {"http://localhost/", true},
      {"http://intranet.example/", true},
      {"http://metadata.example/latest/meta-data/", true},
      {"http://mixed.example/", true},
      {"http://router.example/", true},
      {"http://public.example/?next=192.168.1.1&h=localhost", false},
      {"http://localhost.public.example/", false},  // does not resolve: no prompt
      {"http://8.8.8.8/", false},
      {"ftp://127.0.0.1/", false},  // refused when run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto prompt = tool.confirmation_prompt({{"url", c.url}, {"prompt", "p"}});
    if (c.prompts) {
      EXPECT_EQ(prompt, std::string("Fetch content from local address: ") + c.url + "?");
    } else {
      EXPECT_FALSE(prompt.has_value());
    }
  }
  EXPECT_FALSE(tool.confirmation_prompt({{"url", 1}}).has_value());
}

TEST(WebFetchTool, DescriptionSchemaAndValidation) {
  WebFetchTool tool(nullptr);
  EXPECT_EQ(tool.name(), "web_fetch");
  EXPECT_EQ(tool.description(),
            "Fetch content from a URL and analyze it with AI. Only basic text, no Javascript or dynamic "
            "content support.");
  const json::Json schema = tool.parameters();
  EXPECT_EQ(schema["required"], json::Json::array({"url", "prompt"}));
  EXPECT_EQ(schema["properties"]["url"]["format"], "uri");
  EXPECT_EQ(schema["properties"]["max_size"]["default"], 10485760);
  EXPECT_EQ(schema["properties"]["timeout"]["default"], 30);
  EXPECT_EQ(tool.validate_params({{"prompt", "p"}}).error().to_string(), "Missing required parameter 'url'");
  EXPECT_EQ(tool.validate_params({{"url", "u"}}).error().to_string(), "Missing required parameter 'prompt'");
  EXPECT_EQ(tool.validate_params({{"url", "u"}, {"prompt", 3}}).error().to_string(),
            "Missing required parameter 'prompt'");
  EXPECT_TRUE(tool.validate_params({{"url", "ftp://x"}, {"prompt", "p"}}).has_value());
}

// The model's analysis, from a chat service on loopback.
class WebFetchAnalysisTest : public WebFetchTest {
 protected:
  std::shared_ptr<llm::RealLLMChatClient> llm_client() {
    llm::RealLLMConfig c;
    c.provider = "openai";
    c.api_key = "sk-test";
    c.base_url = chat_.url("/v1");
    c.model = "test-model";
    c.timeout = std::chrono::seconds(30);
    llm::RealLLMChatClient::Hooks hooks;
    hooks.retry_wait = [](std::chrono::seconds, const std::function<bool()>&) { return false; };
    auto client = llm::RealLLMChatClient::create(std::move(c), std::move(hooks));
    EXPECT_TRUE(client.has_value());
    return std::make_shared<llm::RealLLMChatClient>(std::move(*client));
  }

  LoopbackServer chat_;
};

TEST_F(WebFetchAnalysisTest, TheModelAnalysesThePageText) {
  site_.reply("GET", "/page", html("<html><body>Hello <i>世界</i></body></html>"));
  chat_.reply("POST", "/v1/chat/completions",
              Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":)"
                               R"("```json\n{\"answer\": 42}\n```  "},"finish_reason":"stop"}]})"));
  auto r =
      make_tool(llm_client())->execute({{"url", https_url("/page")}, {"prompt", "What is the answer?"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r->metadata)["analysis"], "{\"answer\": 42}");

  ASSERT_EQ(chat_.request_count(), 1u);
  auto body = json::parse_strict(chat_.requests()[0].body);
  ASSERT_TRUE(body.has_value());
  const auto& messages = (*body)["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"],
            "你是一个专业的网页内容分析助手。请根据用户提供的网页内容和具体要求，进行深度分析和回答。\n"
            "网页内容长度：8字符\n用户要求：What is the answer?\n\n请提供详细、准确、有用的分析结果。");
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[1]["content"],
            "网页内容：\nHello 世界\n\n请根据以下要求分析上述内容：\nWhat is the answer?");
}

TEST_F(WebFetchAnalysisTest, AFailedAnalysisFallsBackToTheText) {
  site_.reply("GET", "/page", Reply::text(200, "plain page"));
  chat_.reply("POST", "/v1/chat/completions", Reply::json(400, R"({"error":{"message":"bad"}})"));
  LogCapture logs;
  auto r = make_tool(llm_client())->execute({{"url", https_url("/page")}, {"prompt", "p"}}, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->success);
  EXPECT_EQ((*r->metadata)["analysis"], "plain page");
  auto warns = logs.messages(log::Level::Warn);
  ASSERT_FALSE(warns.empty());
  bool found = false;
  for (const auto& w : warns) {
    found = found || (w.starts_with("LLM analysis failed: ") && w.ends_with(". Using fallback analysis."));
  }
  EXPECT_TRUE(found);
}

// The stop reaches the model call, which the chat service stalls: the call
// ends with Aborted instead of waiting for the service.
TEST_F(WebFetchAnalysisTest, AStopDuringTheAnalysisEndsTheCall) {
  site_.reply("GET", "/page", Reply::text(200, "plain page"));
  std::stop_source stop;
  chat_.on("POST", "/v1/chat/completions", [&](const torvik::testing::RecordedRequest&) {
    stop.request_stop();
    Reply reply = Reply::json(200, "{}");
    reply.ending = Reply::Ending::StallBeforeHead;
    return reply;
  });
  auto r = make_tool(llm_client())
               ->execute({{"url", https_url("/page")}, {"prompt", "p"}}, {"s", stop.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::Aborted)) << r.error().to_string();
  EXPECT_EQ(r.error().message(), "操作被用户中断");
}

}  // namespace
}  // namespace torvik::tools::network
