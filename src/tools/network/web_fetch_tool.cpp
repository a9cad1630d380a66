#include "tools/network/web_fetch_tool.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/resolver.h"
#include "tools/network/html_text.h"
#include "tools/network/ip_address.h"
#include "tools/network/url_sanitizer.h"
#include "tools/network/web_common.h"
#include "tools/params.h"
#include "utils/code_fence.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/url.h"

namespace torvik::tools::network {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::network::web_fetch_tool";

// Longest request time limit a call may ask for.
constexpr std::uint64_t kMaxTimeoutSeconds = 24 * 60 * 60;

// The URL with a leading "http://" turned into "https://"; nothing else of
// the URL changes.
std::string upgrade_to_https(const std::string& url) {
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) return url;
  return "https://" + url.substr(kHttp.size());
}

// An address literal with IPv4-mapped IPv6 addresses read as IPv4, so that
// both forms of one address compare equal.
std::optional<IpAddress> canonical_address(std::string_view text) {
  auto address = parse_ip_address(text);
  if (!address || address->family != IpAddress::Family::V6) return address;
  const auto& b = address->bytes;
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (std::size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (!mapped) return address;
  IpAddress v4;
  v4.family = IpAddress::Family::V4;
  std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
  return v4;
}

// The URL of the proxy `proxy` (as the environment gives it, perhaps
// without a scheme), for reading its host.
std::string proxy_url(const std::string& proxy) {
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

bool contains_address(const std::vector<IpAddress>& addresses, const IpAddress& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

std::string pretty(const json::OrderedJson& value) {
  return value.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

json::Json to_free_form(const json::OrderedJson& value) {
  return json::Json::parse(value.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace));
}

// The unsuccessful result of a call that ran into a redirect it cannot
// follow; `shown_url` is the URL as the user may see it.
ToolResult redirect_result(const std::string& shown_url, const std::string& error_message) {
  json::OrderedJson object{
      {"error", "Redirect detected"},
      {"message", "The URL redirects to a different host. Original URL: " + shown_url},
      {"suggestion", "Please use the redirect URL directly"},
  };
  ToolResult result;
  result.content = pretty(object);
  result.display_content = "Redirect detected: " + error_message;
  result.metadata = to_free_form(object);
  result.success = false;
  return result;
}

// Whether a failed transfer ran into a redirect it could not follow (too
// many hops, an unusable or unsupported Location, ...).
bool is_redirect_failure(const http::HttpError& error) { return error.in_redirect; }

// The parameters of one call.
struct FetchRequest {
  std::string url;
  std::string prompt;
  std::uint64_t timeout = WebFetchTool::kDefaultTimeoutSeconds;
  bool extract_text = true;
};

Result<FetchRequest> read_fetch_request(const json::Json& params) {
  FetchRequest request;
  JUVO_ASSIGN_OR_RETURN(request.url, params::required_string(params, "url", "Missing url"));
  JUVO_ASSIGN_OR_RETURN(request.prompt, params::required_string(params, "prompt", "Missing prompt"));
  request.timeout = params::optional_uint(params, "timeout").value_or(WebFetchTool::kDefaultTimeoutSeconds);
  if (request.timeout == 0) request.timeout = WebFetchTool::kDefaultTimeoutSeconds;
  request.timeout = std::min(request.timeout, kMaxTimeoutSeconds);
  request.extract_text = params::optional_bool(params, "extract_text").value_or(true);
  return request;
}

// The successful answer.
ToolResult fetch_output(const std::string& shown_url, std::size_t content_size, std::string analysis,
                        bool extract_text) {
  json::OrderedJson output{{"url", shown_url},
                           {"content_size", content_size},
                           {"analysis", std::move(analysis)},
                           {"cached", false},
                           {"text_extracted", extract_text}};
  ToolResult result;
  result.content = pretty(output);
  result.display_content = fmt::format("WebFetch completed: {} ({}bytes)", shown_url, content_size);
  result.metadata = to_free_form(output);
  result.success = true;
  return result;
}

json::Json build_parameters() {
  json::Json properties = {
      {"url", {{"type", "string"}, {"format", "uri"}, {"description", "The URL to fetch content from"}}},
      {"prompt", {{"type", "string"}, {"description", "The prompt to run on the fetched content"}}},
      {"timeout", {{"type", "number"}, {"description", "Request timeout in seconds"}, {"default", 30}}},
      {"extract_text",
       {{"type", "boolean"}, {"description", "Extract text content from HTML"}, {"default", true}}},
      {"follow_redirects", {{"type", "boolean"}, {"description", "Follow redirects"}, {"default", true}}},
      {"max_size",
       {{"type", "number"}, {"description", "Maximum content size in bytes"}, {"default", 10485760}}},
  };
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"url", "prompt"}}};
}

}  // namespace

WebFetchTool::WebFetchTool(PageAnalysis page_analysis, WebFetchOptions options)
    : page_analysis_(std::move(page_analysis)),
      options_(std::move(options)),
      parameters_(build_parameters()) {}

std::string WebFetchTool::name() const { return "web_fetch"; }

std::string WebFetchTool::description() const {
  return "Fetch content from a URL and analyze it with AI. Only basic text, no Javascript or dynamic content "
         "support.";
}

json::Json WebFetchTool::parameters() const { return parameters_; }

Status WebFetchTool::validate_params(const json::Json& params) const {
  JUVO_TRY(params::required_string(params, "url"));
  JUVO_TRY(params::required_string(params, "prompt"));
  return {};
}

std::vector<std::string> WebFetchTool::host_addresses(const std::string& host) const {
  if (auto literal = parse_ip_address(host)) return {to_string(*literal)};
  auto resolved = options_.resolver ? options_.resolver(host) : platform::resolve_host(host);
  if (!resolved) return {};
  return std::move(*resolved);
}

std::optional<std::string> WebFetchTool::confirmation_prompt(const json::Json& params) const {
  auto url = params::optional_string(params, "url");
  if (!url) return std::nullopt;
  auto normalised = sanitize_url(*url);
  if (!normalised) return std::nullopt;
  auto host = url_host(*normalised);
  if (!host) return std::nullopt;
  std::vector<IpAddress> local;
  for (const auto& text : host_addresses(*host)) {
    auto address = canonical_address(text);
    if (address && is_local_scope(classify_address(*address)) && !contains_address(local, *address)) {
      local.push_back(*address);
    }
  }
  remember_confirmed(*normalised, local);
  if (local.empty()) return std::nullopt;
  return "Fetch content from local address: " + url::strip_user_info(*url) + "?";
}

void WebFetchTool::remember_confirmed(const std::string& url, std::vector<IpAddress> addresses) const {
  std::lock_guard lock(confirmed_mutex_);
  std::erase_if(confirmed_, [&](const auto& entry) { return entry.first == url; });
  if (addresses.empty()) return;
  confirmed_.emplace_back(url, std::move(addresses));
  if (confirmed_.size() > kMaxConfirmedUrls) confirmed_.pop_front();
}

std::vector<IpAddress> WebFetchTool::confirmed_addresses(const std::string& url) const {
  std::lock_guard lock(confirmed_mutex_);
  for (const auto& [confirmed_url, addresses] : confirmed_) {
    if (confirmed_url == url) return addresses;
  }
  return {};
}

std::size_t WebFetchTool::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

WebFetchTool::Clock::time_point WebFetchTool::now() const {
  return options_.now ? options_.now() : Clock::now();
}

std::optional<std::string> WebFetchTool::cache_lookup(const std::string& url) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(url);
  if (it == cache_.end() || now() - it->second.inserted_at >= kCacheTtl) return std::nullopt;
  ++it->second.hits;
  log::debug(kLogTarget, "Using cached content for {} (hits: {})", url::strip_user_info(url),
             it->second.hits);
  return it->second.content;
}

void WebFetchTool::cache_clean_up() const {
  std::lock_guard lock(cache_mutex_);
  const auto current = now();
  std::erase_if(cache_, [&](const auto& kv) { return current - kv.second.inserted_at >= kCacheTtl; });
  std::size_t total = 0;
  for (const auto& [url, entry] : cache_) total += entry.size;
  if (cache_.size() <= kCacheMaxEntries && total <= kCacheMaxBytes) return;
  keep_most_used(cache_, cache_.size() / 2);
  log::info(kLogTarget, "缓存清理完成，保留 {} 个条目", cache_.size());
}

void WebFetchTool::cache_store(const std::string& url, const std::string& content) const {
  std::lock_guard lock(cache_mutex_);
  cache_[url] = CacheEntry{content, now(), content.size(), 0};
}

std::string WebFetchTool::analyse(const std::string& input, const std::string& prompt,
                                  const std::stop_token& stop) const {
  if (!page_analysis_) return input;
  std::string system = fmt::format(
      "你是一个专业的网页内容分析助手。请根据用户提供的网页内容和具体要求，进行深度分析和回答。\n"
      "网页内容长度：{}字符\n用户要求：{}\n\n请提供详细、准确、有用的分析结果。",
      text::count_code_points(input), prompt);
  std::string user = fmt::format("网页内容：\n{}\n\n请根据以下要求分析上述内容：\n{}", input, prompt);
  auto reply = page_analysis_(system, user, stop);
  if (!reply) {
    log::warn(kLogTarget, "LLM analysis failed: {}. Using fallback analysis.", reply.error().to_string());
    return input;
  }
  return text::strip_json_code_fence(*reply);
}

Result<WebFetchTool::Fetched> WebFetchTool::fetch(const std::string& url, const std::string& normalised,
                                                  const std::string& shown_url, std::uint64_t timeout,
                                                  const std::stop_token& stop) const {
  // The local addresses this call may connect to: the URL's host when it
  // is itself a local address, and those the user was asked about for this
  // URL. A fresh lookup of the name decides nothing: it may answer
  // differently from the one the confirmation was based on.
  std::vector<IpAddress> allowed_local = confirmed_addresses(normalised);
  if (auto host = url_host(url)) {
    auto literal = canonical_address(*host);
    if (literal && is_local_scope(classify_address(*literal))) allowed_local.push_back(*literal);
  }
  auto allowed = [&](const IpAddress& address) {
    return !is_local_scope(classify_address(address)) || contains_address(allowed_local, address);
  };
  // The local address refused, and whether a redirect was being followed
  // then: a refusal on the way to the URL itself is a failure of its own,
  // one after a redirect ends with the redirect result.
  std::optional<std::string> refused_address;
  bool redirected = false;
  auto refused_result = [&]() -> Result<Fetched> {
    std::string message =
        redirected
            ? fmt::format("Failed to fetch URL: redirect to local address {} refused", *refused_address)
            : fmt::format("Failed to fetch URL: local address {} refused", *refused_address);
    log::warn(kLogTarget, "WebFetch: {} ({})", message, shown_url);
    if (!redirected) return fail(ErrorCode::Refused, std::move(message));
    return Fetched{{}, redirect_result(shown_url, message)};
  };

  // Whether the hop being made goes through a proxy, and that proxy's
  // addresses. Through a proxy, the connection is to the proxy, which then
  // reaches the hop's host itself: the host's addresses are checked before
  // the hop instead.
  bool via_proxy = false;
  std::vector<IpAddress> proxy_addresses;
  auto enter_hop = [&](const std::string& hop_url) {
    auto proxy = http::proxy_for_url(hop_url);
    via_proxy = proxy.has_value();
    proxy_addresses.clear();
    if (!proxy) return true;
    if (auto proxy_host = url_host(proxy_url(*proxy))) {
      for (const auto& text : host_addresses(*proxy_host)) {
        if (auto a = canonical_address(text)) proxy_addresses.push_back(*a);
      }
    }
    if (auto host = url_host(hop_url)) {
      for (const auto& text : host_addresses(text::ascii_lower(*host))) {
        auto a = canonical_address(text);
        if (a && !allowed(*a)) {
          refused_address = text;
          return false;
        }
      }
    }
    return true;
  };

  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}};
  request.timeout = std::chrono::seconds(timeout);
  request.follow_redirects = true;
  request.ca_file = options_.extra_ca_file;
  request.allow_redirect = [&](const std::string& hop_url) {
    redirected = true;
    return enter_hop(hop_url);
  };
  request.allow_connect = [&](const std::string& ip) {
    auto address = canonical_address(ip);
    bool ok = address && (via_proxy ? contains_address(proxy_addresses, *address) ||
                                          !is_local_scope(classify_address(*address))
                                    : allowed(*address));
    if (!ok) refused_address = ip;
    return ok;
  };
  request.abort_check = [&stop] { return stop.stop_requested(); };

  if (!enter_hop(url)) return refused_result();
  auto response = http::perform(request);
  if (!response) {
    const http::HttpError& error = response.error();
    if (error.kind == http::ErrorKind::Refused && refused_address) return refused_result();
    std::string message = "Failed to fetch URL: " + error.description;
    if (error.kind != http::ErrorKind::Aborted && is_redirect_failure(error)) {
      return Fetched{{}, redirect_result(shown_url, message)};
    }
    return fail(error.to_error(std::move(message)));
  }
  if (response->status < 200 || response->status > 299) {
    std::string_view reason = http::reason_phrase(response->status);
    return failf(ErrorCode::Protocol, "HTTP {}: {}", response->status,
                 reason.empty() ? std::string_view("Unknown") : reason);
  }
  return Fetched{response_text(*response), std::nullopt};
}

Result<ToolResult> WebFetchTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(FetchRequest request, read_fetch_request(params));

  auto normalised = sanitize_url(request.url);
  if (!normalised) {
    return fail(Error(normalised.error().code(), "URL 安全校验失败: " + normalised.error().to_string()));
  }
  log::debug(kLogTarget, "WebFetch sanitize_url: raw='{}' -> sanitized='{}'",
             url::strip_user_info(request.url), url::strip_user_info(*normalised));

  const std::string url = upgrade_to_https(*normalised);
  const std::string shown_url = url::strip_user_info(url);
  log::debug(kLogTarget, "WebFetch: {} with prompt: {}", shown_url, request.prompt);

  std::string content;
  if (auto cached = cache_lookup(url)) {
    content = std::move(*cached);
  } else {
    cache_clean_up();
    JUVO_ASSIGN_OR_RETURN(Fetched fetched, fetch(url, *normalised, shown_url, request.timeout, context.stop));
    if (fetched.refusal) return std::move(*fetched.refusal);
    content = std::move(fetched.content);
    cache_store(url, content);
  }

  log::debug(kLogTarget, "WebFetch: {} with content: {}", shown_url, content.size());

  std::string text = request.extract_text && looks_like_html(content) ? html_to_text(content) : content;
  if (looks_like_html(text)) text = html_to_text(text);
  std::string input = text.size() <= kAnalysisInputBytes
                          ? std::move(text)
                          : std::string(text::utf8_prefix(text, kAnalysisInputBytes)) + "... [truncated]";
  std::string analysis = analyse(input, request.prompt, context.stop);
  JUVO_TRY(check_stop(context.stop));

  ToolResult result = fetch_output(shown_url, content.size(), std::move(analysis), request.extract_text);
  log::info(kLogTarget, "{}", result.display_content);
  return result;
}

Result<std::shared_ptr<WebFetchTool>> create_web_fetch_tool(PageAnalysis page_analysis,
                                                            WebFetchOptions options) {
  if (!page_analysis)
    log::warn(kLogTarget, "LLM client not provided. WebFetch will use fallback analysis without LLM.");
  return std::make_shared<WebFetchTool>(std::move(page_analysis), std::move(options));
}

}  // namespace torvik::tools::network
