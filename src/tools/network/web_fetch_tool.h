#pragma once

// web_fetch: fetches one web page and answers a question about it. The URL
// must pass sanitize_url; plain http is upgraded to https; page bodies are
// cached in memory for 15 minutes; HTML becomes plain text; the model is
// asked to analyse the first 5,000 bytes of the text according to the
// caller's prompt (without a model, or when the call fails, the text itself
// is the analysis).
//
// Local addresses: a URL whose host resolves to an address of this machine
// or its local network (see AddressScope) needs the user's confirmation; the
// tool remembers, per URL, the local addresses that confirmation was asked
// for. While fetching, every connection (each redirect hop included) is
// checked again: a connection to a local address is allowed only when the
// URL's host is that address literally or the confirmation for the URL
// named it; any other is refused before any byte is sent. On the way to the
// URL itself that fails the call ("Failed to fetch URL: local address
// <ip> refused", Refused); after a redirect it ends the call with the
// "Redirect detected" result. A name that answered with public addresses
// when the confirmation was decided and with a local one later is refused.
// Through a proxy (see http::proxy_for_url; no_proxy hosts go directly), the
// connection of a hop is allowed to the proxy's own addresses, and the hop's
// host name is looked up and checked the same way before the hop is made.
//
// Thread safety: calls may overlap; the cache is guarded by one lock held
// only for the lookup, the clean-up and the store, never across the request
// or the model call; the confirmed addresses by another, held as briefly.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/network/ip_address.h"
#include "tools/tool.h"
#include "tools/tool_registry.h"
#include "utils/result.h"

namespace torvik::tools::network {

struct WebFetchOptions {
  using Clock = std::chrono::steady_clock;
  // Numeric addresses of a host name (see platform::resolve_host).
  using Resolver = std::function<Result<std::vector<std::string>>(std::string_view host)>;

  // A CA bundle trusted besides the system's (loopback TLS tests only).
  std::optional<std::string> extra_ca_file;
  // Empty: platform::resolve_host. Tests give a table, so that no test
  // looks a name up.
  Resolver resolver;
  // The clock of the cache; empty: steady_clock::now (tests move time on).
  std::function<Clock::time_point()> now;
};

class WebFetchTool : public Tool {
 public:
  using Clock = WebFetchOptions::Clock;

  static constexpr std::chrono::seconds kCacheTtl{900};
  static constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
  static constexpr std::size_t kAnalysisInputBytes = 5000;
  // A clean-up that finds more entries, or more bytes, than these halves the cache.
  static constexpr std::size_t kCacheMaxEntries = 100;
  static constexpr std::size_t kCacheMaxBytes = 50 * 1024 * 1024;
  // URLs whose confirmed local addresses are remembered at most (the oldest
  // is forgotten first).
  static constexpr std::size_t kMaxConfirmedUrls = 64;

  // `page_analysis` may be empty: the analysis is then the page text.
  explicit WebFetchTool(PageAnalysis page_analysis, WebFetchOptions options = {});

  // Fails with "Missing url" / "Missing prompt" (InvalidArgument),
  // "URL 安全校验失败: " + the refusal (its kind), "Failed to fetch URL: ...",
  // "HTTP <code>: <reason>". Redirect failures and refused local connections
  // give an unsuccessful result ("Redirect detected") instead of an error.
  // A stop request ends the transfer within the HTTP client's abort tick
  // (Aborted, "Failed to fetch URL: ..."); a stop during the analysis ends the
  // call with Aborted once the model call returns.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;
  // "Fetch content from local address: <url>?" when the URL's host is, or
  // resolves to, a local address; nullopt otherwise (also when the URL is
  // refused by sanitize_url or its host does not resolve). Resolves the host
  // name, so it may block. Remembers the local addresses it found for the
  // URL (replacing what an earlier call remembered) for execute.
  std::optional<std::string> confirmation_prompt(const json::Json& params) const override;
  // `url` and `prompt` must be strings.
  Status validate_params(const json::Json& params) const override;

  // Number of cached pages (expired ones included until the next clean-up).
  std::size_t cache_size() const;

 private:
  struct CacheEntry {
    std::string content;
    Clock::time_point inserted_at;
    std::size_t size = 0;
    std::uint32_t hits = 0;
  };

  Clock::time_point now() const;
  // Every address `host` (a normalised URL host) stands for; empty when it
  // does not resolve.
  std::vector<std::string> host_addresses(const std::string& host) const;
  std::optional<std::string> cache_lookup(const std::string& url) const;
  void cache_clean_up() const;
  void cache_store(const std::string& url, const std::string& content) const;
  std::string analyse(const std::string& input, const std::string& prompt, const std::stop_token& stop) const;
  // The page body of `url` (sanitised `normalised`, shown as `shown_url`),
  // or the unsuccessful result that answers the call instead.
  struct Fetched {
    std::string content;
    std::optional<ToolResult> refusal;
  };
  Result<Fetched> fetch(const std::string& url, const std::string& normalised, const std::string& shown_url,
                        std::uint64_t timeout, const std::stop_token& stop) const;
  // The local addresses the confirmation for `url` (a sanitised URL) was
  // asked for; empty when none.
  void remember_confirmed(const std::string& url, std::vector<IpAddress> addresses) const;
  std::vector<IpAddress> confirmed_addresses(const std::string& url) const;

  PageAnalysis page_analysis_;
  WebFetchOptions options_;
  json::Json parameters_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, CacheEntry> cache_;
  mutable std::mutex confirmed_mutex_;
  mutable std::deque<std::pair<std::string, std::vector<IpAddress>>> confirmed_;  // oldest first
};

// The tool with its schema; logs a warning when `page_analysis` is empty.
// Fails only when it cannot be set up.
Result<std::shared_ptr<WebFetchTool>> create_web_fetch_tool(PageAnalysis page_analysis,
                                                            WebFetchOptions options = {});

}  // namespace torvik::tools::network
