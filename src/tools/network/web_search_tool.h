#pragma once

// web_search: searches the web through DuckDuckGo's HTML-only results page,
// reads titles, target URLs, snippets and domains off the page, drops targets
// that fail sanitize_url, filters by allowed and blocked domains and returns
// the results as pretty-printed JSON. Pages are cached in memory per
// parameter set for five minutes.
//
// Thread safety: calls may overlap; the cache is guarded by one lock held
// only for the lookup, the clean-up and the store, never across the request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/tool.h"

namespace torvik::tools::network {

// The real search service: scheme and host of the HTML-only endpoint.
inline constexpr std::string_view kDuckDuckGoBaseUrl = "https://html.duckduckgo.com";

struct SearchResult {
  std::string title;
  std::string url;  // normalised by sanitize_url, user name and password removed
  std::string snippet;
  std::string domain;  // host of url, or ""

  bool operator==(const SearchResult&) const = default;
};

// The results read from one results page, in page order: at most
// `max_blocks` result blocks are examined (blocks without a title link count
// too); when the blocks give nothing, at most `max_blocks` bare result links
// are read instead. Targets behind DuckDuckGo's redirect links ("uddg=") are
// decoded; targets that fail sanitize_url are dropped with a warning.
std::vector<SearchResult> parse_search_results(std::string_view page, std::uint64_t max_blocks);

// Keeps the results whose domain is one of `allowed` or a subdomain of one
// (an empty list keeps all), then drops those whose domain contains an entry
// of `blocked` as a substring. Allowed entries and domains are compared
// without a leading or trailing full stop, with letter case ignored and
// international names in their ASCII form, so ".example.com",
// "example.com." and "Bücher.de" match as "example.com" and
// "xn--bcher-kva.de" do.
std::vector<SearchResult> filter_search_results(std::vector<SearchResult> results,
                                                const std::optional<std::vector<std::string>>& allowed,
                                                const std::optional<std::vector<std::string>>& blocked);

struct WebSearchOptions {
  using Clock = std::chrono::steady_clock;

  // Scheme and host (and port) that "/html/?q=..." is appended to.
  std::string search_base_url = std::string(kDuckDuckGoBaseUrl);
  // A CA bundle trusted besides the system's (loopback TLS tests only).
  std::optional<std::string> extra_ca_file;
  // The clock of the cache; empty: steady_clock::now (tests move time on).
  std::function<Clock::time_point()> now;
};

class WebSearchTool : public Tool {
 public:
  using Clock = WebSearchOptions::Clock;

  static constexpr std::chrono::seconds kCacheTtl{300};
  static constexpr std::chrono::seconds kRequestTimeout{10};
  // A clean-up that finds more than kCacheSoftLimit entries keeps kCacheKeep.
  static constexpr std::size_t kCacheSoftLimit = 100;
  static constexpr std::size_t kCacheKeep = 50;

  explicit WebSearchTool(WebSearchOptions options = {});

  // Fails with "Missing query" (InvalidArgument) when `query` is not a
  // string; transport, status and body failures fail with
  // "Failed to search: ...", "Search failed with status: ..." after a
  // warning. A stop request ends the transfer within the HTTP client's abort
  // tick (Aborted, "Failed to search: ...").
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;
  // `query` must be a string of at least two characters.
  Status validate_params(const json::Json& params) const override;

  // Number of cached pages (expired ones included until the next clean-up).
  std::size_t cache_size() const;

 private:
  struct CacheEntry {
    std::vector<SearchResult> results;  // unfiltered, in page order
    Clock::time_point inserted_at;
    std::uint32_t hits = 0;
  };

  Clock::time_point now() const;
  std::optional<std::vector<SearchResult>> cache_lookup(const std::string& key) const;
  void cache_clean_up() const;
  void cache_store(const std::string& key, std::vector<SearchResult> results) const;
  Result<std::vector<SearchResult>> fetch_results(const std::string& query, std::uint64_t num_results,
                                                  const std::stop_token& stop) const;

  WebSearchOptions options_;
  json::Json parameters_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, CacheEntry> cache_;
};

// The tool with its schema; fails only when it cannot be set up.
Result<std::shared_ptr<WebSearchTool>> create_web_search_tool(WebSearchOptions options = {});

}  // namespace torvik::tools::network
