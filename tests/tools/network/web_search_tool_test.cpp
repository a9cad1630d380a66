#include "tools/network/web_search_tool.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "tools/network/web_common.h"
#include "web_test_support.h"

namespace torvik::tools::network {
namespace {

using testing::mentioned_above_trace;
using testing::NoProxy;
using torvik::testing::LogCapture;
using torvik::testing::LoopbackServer;
using torvik::testing::RecordedRequest;
using torvik::testing::Reply;

// One result block as the HTML-only results page writes it: everything up to
// the snippet's end on one line, the block's closing tag on the next.
std::string block(std::string_view href, std::string_view title, std::string_view snippet = "") {
  std::string out = fmt::format(
      R"(<div class="result results_links results_links_deep web-result "><div class="links_main">)"
      R"(<h2 class="result__title"> <a rel="nofollow" class="result__a" href="{}">{}</a></h2>)",
      href, title);
  if (!snippet.empty()) out += fmt::format(R"(<div class="result__snippet">{}</div>)", snippet);
  out += "</div>\n  </div>\n";
  return out;
}

std::string ddg_link(std::string_view target_encoded) {
  return fmt::format("//duckduckgo.com/l/?uddg={}&amp;rut=abc123", target_encoded);
}

std::string page(const std::string& blocks) {
  return "<!DOCTYPE html>\n<html><head><title>results</title></head><body>\n" + blocks + "</body></html>\n";
}

Reply html(std::string body) {
  Reply r = Reply::text(200, std::move(body));
  r.headers = {{"Content-Type", "text/html; charset=UTF-8"}};
  return r;
}

class WebSearchTest : public ::testing::Test {
 protected:
  WebSearchTest() : server_(LoopbackServer::Scheme::Https) {}

  std::shared_ptr<WebSearchTool> make_tool() {
    WebSearchOptions options;
    options.search_base_url = server_.base_url();
    options.extra_ca_file = server_.pki().ca_file().string();
    options.now = [this] { return now_; };
    auto tool = create_web_search_tool(std::move(options));
    EXPECT_TRUE(tool.has_value());
    return *tool;
  }

  void serve(std::string body) { server_.reply("GET", "/html/", html(std::move(body))); }

  NoProxy no_proxy_;
  LoopbackServer server_;
  WebSearchTool::Clock::time_point now_ = WebSearchTool::Clock::now();
};

TEST_F(WebSearchTest, ParsesTheResultsPageServedOverHttps) {
  serve(page(
      block(ddg_link("https%3A%2F%2Fwww.rust-lang.org%2Flearn"), "The <b>Rust</b> Programming Language",
            "Learn <b>Rust</b> &amp; more") +
      block("https://example.org/direct", "Direct link") +
      block(ddg_link("https%3A%2F%2F%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95%2F%E8%B7%AF%E5%BE%84"), "中文")));
  LogCapture logs;
  auto tool = make_tool();
  auto result = tool->execute({{"query", "rust lang 中文"}}, {});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  ASSERT_EQ(server_.request_count(), 1u);
  const RecordedRequest request = server_.requests()[0];
  EXPECT_EQ(request.target, "/html/?q=rust%20lang%20%E4%B8%AD%E6%96%87");
  EXPECT_EQ(request.header("User-Agent"), std::string(kBrowserUserAgent));

  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->display_content, "WebSearch completed: 3 results for 'rust lang 中文'");
  const json::Json& out = *result->metadata;
  EXPECT_EQ(out["query"], "rust lang 中文");
  EXPECT_EQ(out["search_type"], "web");
  EXPECT_EQ(out["total_results"], 3);
  EXPECT_EQ(out["cached"], false);
  const auto& results = out["results"];
  ASSERT_EQ(results.size(), 3u);
  // The target after "uddg=" is decoded whole, the further parameter included.
  EXPECT_EQ(results[0]["url"], "https://www.rust-lang.org/learn&amp;rut=abc123");
  EXPECT_EQ(results[0]["title"], "The Rust Programming Language");
  EXPECT_EQ(results[0]["snippet"], "Learn Rust &amp; more");
  EXPECT_EQ(results[0]["domain"], "www.rust-lang.org");
  EXPECT_EQ(results[1]["url"], "https://example.org/direct");
  EXPECT_EQ(results[1]["snippet"], "");
  EXPECT_EQ(results[2]["url"], "https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84&amp;rut=abc123");
  EXPECT_EQ(results[2]["domain"], "xn--fsqu00a.xn--0zwm56d");

  // The text form lists the members in their order, pretty-printed.
  EXPECT_TRUE(
      result->content.starts_with("{\n  \"query\": \"rust lang 中文\",\n  \"search_type\": \"web\",\n"
                                  "  \"total_results\": 3,\n  \"results\": ["))
      << result->content;
  EXPECT_TRUE(result->content.ends_with("],\n  \"cached\": false\n}")) << result->content;
  EXPECT_TRUE(logs.has_message(log::Level::Info, "WebSearch completed: 3 results for 'rust lang 中文'"));
  EXPECT_TRUE(
      logs.has_message(log::Level::Debug, "WebSearch: query='rust lang 中文', type='web', num_results=10"));
}

TEST_F(WebSearchTest, BlocksWithoutTitleLinksCountTowardsTheLimit) {
  std::string blocks = R"(<div class="result results_links"><p>ad</p></div>)"
                       "\n</div>\n";
  for (int i = 0; i < 4; ++i)
    blocks += block(fmt::format("https://site{}.example/", i), fmt::format("Site {}", i));
  serve(page(blocks));
  auto tool = make_tool();

  auto three = tool->execute({{"query", "limit"}, {"num_results", 3}}, {});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ((*three->metadata)["total_results"], 2);

  auto none = tool->execute({{"query", "limit"}, {"num_results", 0}}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none->metadata)["total_results"], 0);

  // Values that are not unsigned integers count as 10.
  for (const json::Json& n : {json::Json(5.5), json::Json("5"), json::Json(-1)}) {
    auto r = tool->execute({{"query", "limit"}, {"num_results", n}}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r->metadata)["total_results"], 4) << n.dump();
  }
}

TEST_F(WebSearchTest, UnsafeTargetsAreDroppedWithAWarning) {
  serve(page(block(ddg_link("javascript%3Aalert(1)"), "Script") + block("ftp://files.example/x", "Files") +
             block("https://bad_host.example/", "Underscore") + block("https://ok.example/", "Fine")));
  LogCapture logs;
  auto tool = make_tool();
  auto r = tool->execute({{"query", "unsafe"}}, {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ((*r->metadata)["total_results"], 1);
  EXPECT_EQ((*r->metadata)["results"][0]["url"], "https://ok.example/");
  EXPECT_TRUE(logs.has_message(log::Level::Warn,
                               "WebSearchTool drop unsafe result url='javascript:alert(1)&amp;rut=abc123': "
                               "仅允许 http/https 协议"));
  EXPECT_TRUE(logs.has_message(
      log::Level::Warn,
      "WebSearchTool drop unsafe result url='https://bad_host.example/': 主机名包含可疑字符"));
}

TEST_F(WebSearchTest, UserInformationIsNeverShownOrLogged) {
  serve(page(block("https://user:secret@ok.example/a", "Creds")));
  LogCapture logs;
  auto r = make_tool()->execute({{"query", "creds"}}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r->metadata)["results"][0]["url"], "https://ok.example/a");
  EXPECT_EQ(r->content.find("secret"), std::string::npos);
  EXPECT_FALSE(mentioned_above_trace(logs, "secret"));
}

TEST_F(WebSearchTest, UserInformationIsStrippedHoweverTheAuthorityIsWritten) {
  serve(page(block("https:/user:secret@ok.example/a", "One") +
             block("https://\\user:secret@ok.example/b", "Two") +
             block(ddg_link("https%3A%2F%2F%2Fuser%3Asecret%40ok.example%2Fc"), "Three") +
             block("http:\\\\user:secret@bad_host.example/", "Dropped")));
  LogCapture logs;
  auto r = make_tool()->execute({{"query", "creds"}}, {});
  ASSERT_TRUE(r.has_value());
  const json::Json& results = (*r->metadata)["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["url"], "https://ok.example/a");
  EXPECT_EQ(results[1]["url"], "https://ok.example/b");
  EXPECT_EQ(results[2]["url"], "https://ok.example/c&amp;rut=abc123");  // all after "uddg=" is the target
  EXPECT_EQ(r->content.find("secret"), std::string::npos);
  EXPECT_FALSE(mentioned_above_trace(logs, "secret"));
  EXPECT_TRUE(
      logs.has(log::Level::Warn,
               "WebSearchTool drop unsafe result url='http:\\\\bad_host.example/': 主机名包含可疑字符"));
}

TEST_F(WebSearchTest, FallsBackToBareResultLinks) {
  serve(page(R"(<p><a class="result__a" href="https://one.example/">One</a></p>)"
             R"(<p><a class="result__a" href="https://two.example/">Two <i>2</i></a></p>)"
             R"(<p><a class="result__a" href="https://three.example/">Three</a></p>)"));
  auto tool = make_tool();
  auto r = tool->execute({{"query", "fallback"}, {"num_results", 2}}, {});
  ASSERT_TRUE(r.has_value());
  const auto& results = (*r->metadata)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["title"], "Two 2");
  EXPECT_EQ(results[1]["snippet"], "");
  auto none = tool->execute({{"query", "fallback"}, {"num_results", 0}}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none->metadata)["total_results"], 0);
}

TEST_F(WebSearchTest, DomainFilters) {
  serve(page(block("https://rust-lang.org/", "Apex") + block("https://doc.rust-lang.org/", "Sub") +
             block("https://notrust-lang.org/", "Lookalike") +
             block("https://rust-lang.org.evil.example/", "Trick") + block("https://ads.example/", "Ads")));
  auto tool = make_tool();
  auto urls = [&](json::Json params) {
    params["query"] = "filters";
    auto r = tool->execute(params, {});
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    for (const auto& item : (*r->metadata)["results"]) out.push_back(item["url"]);
    EXPECT_EQ((*r->metadata)["total_results"], out.size());
    return out;
  };
  // Allowed entries match the host itself or a subdomain, ignoring case.
  EXPECT_EQ(urls({{"allowed_domains", {"Rust-Lang.org"}}}),
            (std::vector<std::string>{"https://rust-lang.org/", "https://doc.rust-lang.org/"}));
  // An empty allowed list filters nothing; non-strings are skipped.
  EXPECT_EQ(urls({{"allowed_domains", json::Json::array()}}).size(), 5u);
  EXPECT_EQ(urls({{"allowed_domains", {1, "ads.example"}}}),
            (std::vector<std::string>{"https://ads.example/"}));
  // Blocked entries match anywhere in the domain.
  EXPECT_EQ(urls({{"blocked_domains", {"rust"}}}), (std::vector<std::string>{"https://ads.example/"}));
  EXPECT_EQ(urls({{"allowed_domains", {"rust-lang.org"}}, {"blocked_domains", {"doc."}}}),
            (std::vector<std::string>{"https://rust-lang.org/"}));
}

TEST(WebSearchFilter, AllowedEntriesMatchWhateverWayTheDomainIsWritten) {
  std::vector<SearchResult> results;
  for (const char* domain : {"example.com", "www.example.com", "notexample.com", "xn--bcher-kva.de",
                             "shop.xn--bcher-kva.de", "other.de"}) {
    results.push_back({"t", std::string("https://") + domain + "/", "", domain});
  }
  const std::vector<std::string> example = {"example.com", "www.example.com"};
  const std::vector<std::string> buecher = {"xn--bcher-kva.de", "shop.xn--bcher-kva.de"};
  struct Case {
    const char* entry;
    std::vector<std::string> kept;
  } cases[] = {
      {"example.com", example},
      {".example.com", example},
      {"example.com.", example},
      {"EXAMPLE.Com", example},
      {"bücher.de", buecher},
      {"BÜCHER.de.", buecher},
      {"xn--bcher-kva.de", buecher},
      {".shop.bücher.de", {"shop.xn--bcher-kva.de"}},
      {".", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::vector<std::string> kept;
    for (const auto& r : filter_search_results(results, std::vector<std::string>{c.entry}, std::nullopt)) {
      kept.push_back(r.domain);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(WebSearchTest, RepeatedSearchesComeFromTheCacheUntilTheyExpire) {
  serve(page(block("https://cached.example/", "Cached")));
  LogCapture logs;
  auto tool = make_tool();
  const json::Json params{{"query", "cache me"}, {"num_results", 5}};
  for (int i = 0; i < 3; ++i) {
    auto r = tool->execute(params, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r->metadata)["cached"], false);
    EXPECT_EQ((*r->metadata)["total_results"], 1);
  }
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(logs.has_message(log::Level::Debug, "使用缓存的搜索结果 (hits: 1)"));
  EXPECT_TRUE(logs.has_message(log::Level::Debug, "使用缓存的搜索结果 (hits: 2)"));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "使用缓存的搜索结果: 'cache me'"));

  // Other parameters are another entry.
  ASSERT_TRUE(tool->execute({{"query", "cache me"}, {"num_results", 5}, {"language", "zh"}}, {}));
  EXPECT_EQ(server_.request_count(), 2u);

  now_ += std::chrono::seconds(299);
  ASSERT_TRUE(tool->execute(params, {}));
  EXPECT_EQ(server_.request_count(), 2u);
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(tool->execute(params, {}));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(WebSearchTest, APageWithoutResultsIsCachedToo) {
  serve(page("<p>nothing here</p>"));
  auto tool = make_tool();
  for (int i = 0; i < 2; ++i) {
    auto r = tool->execute({{"query", "nothing"}}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success);
    EXPECT_EQ((*r->metadata)["total_results"], 0);
  }
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(WebSearchTest, CleanUpKeepsTheFiftyMostUsedEntries) {
  serve(page(block("https://x.example/", "X")));
  LogCapture logs;
  auto tool = make_tool();
  // The first entry is used again, so it survives the clean-up.
  ASSERT_TRUE(tool->execute({{"query", "query 0"}}, {}));
  ASSERT_TRUE(tool->execute({{"query", "query 0"}}, {}));
  for (int i = 1; i <= 100; ++i) {
    now_ += std::chrono::milliseconds(1);
    ASSERT_TRUE(tool->execute({{"query", fmt::format("query {}", i)}}, {}));
  }
  EXPECT_EQ(tool->cache_size(), 101u);
  ASSERT_TRUE(tool->execute({{"query", "one more"}}, {}));
  EXPECT_EQ(tool->cache_size(), 51u);  // 50 kept, then the new page stored
  EXPECT_TRUE(logs.has_message(log::Level::Info, "搜索缓存清理完成，保留 50 个条目"));
  const auto before = server_.request_count();
  ASSERT_TRUE(tool->execute({{"query", "query 0"}}, {}));    // kept: most hits
  ASSERT_TRUE(tool->execute({{"query", "query 100"}}, {}));  // kept: among the newest
  EXPECT_EQ(server_.request_count(), before);
  ASSERT_TRUE(tool->execute({{"query", "query 1"}}, {}));  // removed: oldest without hits
  EXPECT_EQ(server_.request_count(), before + 1);
}

TEST_F(WebSearchTest, FailuresAreErrorsAndNotCached) {
  server_.enqueue(Reply::text(503, "busy"));
  LogCapture logs;
  auto tool = make_tool();
  auto r = tool->execute({{"query", "status"}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Search failed with status: 503 Service Unavailable");
  EXPECT_TRUE(logs.has_message(
      log::Level::Warn, "DuckDuckGo search failed: Search failed with status: 503 Service Unavailable"));
  EXPECT_EQ(tool->cache_size(), 0u);

  auto missing = tool->execute({{"num_results", 3}}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Missing query");
}

TEST(WebSearchTransport, ConnectionFailureIsReported) {
  NoProxy no_proxy;
  std::string base;
  {
    LoopbackServer closed(LoopbackServer::Scheme::Https);
    base = closed.base_url();
  }
  WebSearchOptions options;
  options.search_base_url = base;
  WebSearchTool tool(options);
  auto r = tool.execute({{"query", "offline"}}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to search: ")) << r.error().to_string();
}

TEST(WebSearchTool, DescriptionSchemaAndValidation) {
  WebSearchTool tool;
  EXPECT_EQ(tool.name(), "web_search");
  EXPECT_EQ(tool.description(), "Search the web and return relevant results");
  EXPECT_FALSE(tool.confirmation_prompt({{"query", "x"}}).has_value());
  const json::Json schema = tool.parameters();
  EXPECT_EQ(schema["required"], json::Json::array({"query"}));
  EXPECT_EQ(schema["properties"]["query"]["minLength"], 2);
  EXPECT_EQ(schema["properties"]["num_results"]["maximum"], 50);
  EXPECT_EQ(schema["properties"]["search_type"]["enum"],
            json::Json::array({"web", "news", "scholar", "code"}));
  EXPECT_EQ(schema["properties"]["time_range"]["default"], "all");
  EXPECT_EQ(schema["properties"]["safe_search"]["default"], true);

  EXPECT_EQ(tool.validate_params({{"query", "x"}}).error().to_string(),
            "Query must be at least 2 characters long");
  EXPECT_EQ(tool.validate_params({{"query", 12}}).error().to_string(), "Missing required parameter 'query'");
  EXPECT_EQ(tool.validate_params(json::Json::object()).error().to_string(),
            "Missing required parameter 'query'");
  EXPECT_TRUE(tool.validate_params({{"query", "中文"}}).has_value());
  EXPECT_TRUE(tool.validate_params({{"query", "ab"}}).has_value());
}

}  // namespace
}  // namespace torvik::tools::network
