#include "tools/network/web_search_tool.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tools/network/url_sanitizer.h"
#include "tools/network/web_common.h"
#include "tools/params.h"
#include "utils/encoding.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/regex.h"
#include "utils/text.h"
#include "utils/url.h"

namespace torvik::tools::network {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::network::web_search_tool";

const regex::Regex& block_re() {
  static const auto re =
      regex::Regex::fixed(R"re(<div class="result results_links[^"]*">.*?</div>\s*</div>)re");
  return re;
}
const regex::Regex& title_re() {
  static const auto re = regex::Regex::fixed(
      R"re(<h2 class="result__title">\s*<a[^>]*class="result__a"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re");
  return re;
}
const regex::Regex& link_re() {
  static const auto re =
      regex::Regex::fixed(R"re(<a[^>]*class="result__a"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re");
  return re;
}
const regex::Regex& snippet_re() {
  static const auto re = regex::Regex::fixed(R"re(<div class="result__snippet">(.*?)</div>)re");
  return re;
}
const regex::Regex& tag_re() {
  static const auto re = regex::Regex::fixed(R"re(<[^>]+>)re");
  return re;
}

// Tags removed, white space trimmed.
std::string clean_text(std::string_view html) {
  std::string text = tag_re().replace_all(html, "");
  return std::string(text::trim_white_space(text));
}

// The page a result link leads to: the decoded text after the first "uddg="
// of a DuckDuckGo redirect link (when it is UTF-8), else the link itself.
std::string result_target(std::string_view link) {
  auto pos = link.find("uddg=");
  if (pos == std::string_view::npos) return std::string(link);
  std::string decoded = percent_decode(link.substr(pos + 5));
  if (text::is_valid_utf8(decoded)) return decoded;
  return std::string(link);
}

// A result from a link and its title HTML; nullopt when the target is unsafe
// or the title or URL is empty.
std::optional<SearchResult> make_result(std::string_view link, std::string_view title_html,
                                        std::string snippet) {
  std::string title = clean_text(title_html);
  std::string target = result_target(link);
  auto normalised = sanitize_url(target);
  if (!normalised) {
    log::warn(kLogTarget, "WebSearchTool drop unsafe result url='{}': {}", url::strip_user_info(target),
              normalised.error().to_string());
    return std::nullopt;
  }
  std::string shown = url::strip_user_info(*normalised);
  log::debug(kLogTarget, "WebSearchTool sanitize_url (result): raw='{}' -> sanitized='{}'",
             url::strip_user_info(target), shown);
  SearchResult result;
  result.domain = url_host(*normalised).value_or("");
  result.title = std::move(title);
  result.url = std::move(shown);
  result.snippet = std::move(snippet);
  if (result.title.empty() || result.url.empty()) return std::nullopt;
  return result;
}

// Copies of the string items of an array value; nullopt for anything else.
// A domain name in the form names are compared in: one leading and one
// trailing full stop dropped, international labels in their ASCII ("xn--")
// form, lower-case. A name the IDNA mapping refuses is only lower-cased.
std::string comparable_domain(std::string_view name) {
  if (name.starts_with('.')) name.remove_prefix(1);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (auto ascii = text::domain_to_ascii(name)) return text::ascii_lower(*ascii);
  return text::ascii_lower(name);
}

// `domain` is `entry` or a subdomain of it.
bool domain_matches(std::string_view domain, std::string_view entry) {
  std::string d = comparable_domain(domain);
  std::string e = comparable_domain(entry);
  if (e.empty()) return false;
  if (d == e) return true;
  return d.size() > e.size() && d.ends_with(e) && d[d.size() - e.size() - 1] == '.';
}

json::Json build_parameters() {
  json::Json properties = {
      {"query", {{"type", "string"}, {"description", "The search query"}, {"minLength", 2}}},
      {"allowed_domains",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description", "Only include results from these domains"}}},
      {"blocked_domains",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description", "Never include results from these domains"}}},
      {"num_results",
       {{"type", "number"},
        {"description", "Number of results to return"},
        {"default", 10},
        {"minimum", 1},
        {"maximum", 50}}},
      {"search_type",
       {{"type", "string"},
        {"enum", {"web", "news", "scholar", "code"}},
        {"description", "Type of search to perform"},
        {"default", "web"}}},
      {"language",
       {{"type", "string"},
        {"description", "Language code for results (e.g., 'en', 'zh')"},
        {"default", "en"}}},
      {"safe_search",
       {{"type", "boolean"}, {"description", "Enable safe search filtering"}, {"default", true}}},
      {"time_range",
       {{"type", "string"},
        {"enum", {"day", "week", "month", "year", "all"}},
        {"description", "Time range for results"},
        {"default", "all"}}},
  };
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"query"}}};
}

std::string pretty(const json::OrderedJson& value) {
  return value.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

}  // namespace

std::vector<SearchResult> parse_search_results(std::string_view page, std::uint64_t max_blocks) {
  std::vector<SearchResult> results;
  std::size_t pos = 0;
  std::uint64_t examined = 0;
  while (examined < max_blocks && pos <= page.size()) {
    auto found = block_re().find(page, pos);
    if (!found) break;
    ++examined;
    pos = found->start() == found->end() ? found->end() + 1 : found->end();

    const std::string_view block = (*found)[0];
    auto title = title_re().find(block);
    if (!title) continue;
    std::string snippet;
    if (auto snip = snippet_re().find(block)) snippet = clean_text((*snip)[1]);
    if (auto r = make_result((*title)[1], (*title)[2], std::move(snippet))) results.push_back(std::move(*r));
  }
  if (!results.empty()) return results;

  pos = 0;
  examined = 0;
  while (examined < max_blocks && pos <= page.size()) {
    auto link = link_re().find(page, pos);
    if (!link) break;
    ++examined;
    pos = link->end();
    if (auto r = make_result((*link)[1], (*link)[2], "")) results.push_back(std::move(*r));
  }
  return results;
}

std::vector<SearchResult> filter_search_results(std::vector<SearchResult> results,
                                                const std::optional<std::vector<std::string>>& allowed,
                                                const std::optional<std::vector<std::string>>& blocked) {
  if (allowed && !allowed->empty()) {
    std::erase_if(results, [&](const SearchResult& r) {
      return std::none_of(allowed->begin(), allowed->end(),
                          [&](const std::string& entry) { return domain_matches(r.domain, entry); });
    });
  }
  if (blocked) {
    std::erase_if(results, [&](const SearchResult& r) {
      return std::any_of(blocked->begin(), blocked->end(),
                         [&](const std::string& entry) { return r.domain.find(entry) != std::string::npos; });
    });
  }
  return results;
}

WebSearchTool::WebSearchTool(WebSearchOptions options)
    : options_(std::move(options)), parameters_(build_parameters()) {}

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const { return "Search the web and return relevant results"; }

json::Json WebSearchTool::parameters() const { return parameters_; }

Status WebSearchTool::validate_params(const json::Json& params) const {
  JUVO_ASSIGN_OR_RETURN(std::string query, params::required_string(params, "query"));
  if (text::count_code_points(query) < 2)
    return fail(ErrorCode::InvalidArgument, "Query must be at least 2 characters long");
  return {};
}

std::size_t WebSearchTool::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

WebSearchTool::Clock::time_point WebSearchTool::now() const {
  return options_.now ? options_.now() : Clock::now();
}

std::optional<std::vector<SearchResult>> WebSearchTool::cache_lookup(const std::string& key) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end() || now() - it->second.inserted_at >= kCacheTtl) return std::nullopt;
  ++it->second.hits;
  log::debug(kLogTarget, "使用缓存的搜索结果 (hits: {})", it->second.hits);
  return it->second.results;
}

void WebSearchTool::cache_clean_up() const {
  std::lock_guard lock(cache_mutex_);
  const auto current = now();
  std::erase_if(cache_, [&](const auto& kv) { return current - kv.second.inserted_at >= kCacheTtl; });
  if (cache_.size() <= kCacheSoftLimit) return;
  keep_most_used(cache_, kCacheKeep);
  log::info(kLogTarget, "搜索缓存清理完成，保留 {} 个条目", cache_.size());
}

void WebSearchTool::cache_store(const std::string& key, std::vector<SearchResult> results) const {
  std::lock_guard lock(cache_mutex_);
  cache_[key] = CacheEntry{std::move(results), now(), 0};
}

Result<std::vector<SearchResult>> WebSearchTool::fetch_results(const std::string& query,
                                                               std::uint64_t num_results,
                                                               const std::stop_token& stop) const {
  const std::string url = options_.search_base_url + "/html/?q=" + percent_encode_query_value(query);
  if (auto normalised = sanitize_url(url)) {
    log::debug(kLogTarget, "WebSearchTool sanitize_url (search): raw='{}' -> sanitized='{}'",
               url::strip_user_info(url), url::strip_user_info(*normalised));
  }

  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}};
  request.timeout = kRequestTimeout;
  request.follow_redirects = true;
  request.ca_file = options_.extra_ca_file;
  request.abort_check = [&stop] { return stop.stop_requested(); };

  auto warn_and_fail = [](ErrorCode code, std::string message) -> Result<std::vector<SearchResult>> {
    log::warn(kLogTarget, "DuckDuckGo search failed: {}", message);
    return fail(code, std::move(message));
  };
  auto response = http::perform(request);
  if (!response) {
    const http::HttpError& error = response.error();
    return warn_and_fail(http::error_code(error.kind), "Failed to search: " + error.description);
  }
  if (response->status < 200 || response->status > 299) {
    return warn_and_fail(ErrorCode::Protocol, "Search failed with status: " + status_text(response->status));
  }
  std::string body = response_text(*response);
  log::trace(kLogTarget, "搜索结果: {}\n{}", url::strip_user_info(url), body);
  return parse_search_results(body, num_results);
}

Result<ToolResult> WebSearchTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(const std::string query, params::required_string(params, "query", "Missing query"));
  const std::uint64_t num_results = params::optional_uint(params, "num_results").value_or(10);
  const std::string search_type = params::optional_string(params, "search_type").value_or("web");
  const auto allowed = params::string_list(params, "allowed_domains");
  const auto blocked = params::string_list(params, "blocked_domains");

  const std::string key = sha256_hex(query + search_type + json::dump(params));
  std::vector<SearchResult> results;
  if (auto cached = cache_lookup(key)) {
    log::info(kLogTarget, "使用缓存的搜索结果: '{}'", query);
    results = std::move(*cached);
  } else {
    cache_clean_up();
    log::debug(kLogTarget, "WebSearch: query='{}', type='{}', num_results={}", query, search_type,
               num_results);
    JUVO_ASSIGN_OR_RETURN(results, fetch_results(query, num_results, context.stop));
    cache_store(key, results);
  }

  results = filter_search_results(std::move(results), allowed, blocked);
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& r : results) {
    list.push_back(
        json::OrderedJson{{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}, {"domain", r.domain}});
  }
  json::OrderedJson output{{"query", query},
                           {"search_type", search_type},
                           {"total_results", results.size()},
                           {"results", std::move(list)},
                           {"cached", false}};
  ToolResult result;
  result.content = pretty(output);
  result.display_content = fmt::format("WebSearch completed: {} results for '{}'", results.size(), query);
  result.metadata =
      json::Json::parse(output.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace));
  result.success = true;
  log::info(kLogTarget, "{}", result.display_content);
  return result;
}

Result<std::shared_ptr<WebSearchTool>> create_web_search_tool(WebSearchOptions options) {
  return std::make_shared<WebSearchTool>(std::move(options));
}

}  // namespace torvik::tools::network
