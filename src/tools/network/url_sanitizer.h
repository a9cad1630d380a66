#pragma once

// The one URL check of the web tools and the small URL helpers around it.
// Pure functions (no logging, no network); thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::tools::network {

// Accepts only absolute http and https URLs whose host is a plain domain name
// (ASCII letters, digits, hyphens and full stops) or an IP address, and
// returns the URL in normal form: scheme and host lower-case, international
// names in their ASCII form, IPv4 and IPv6 hosts canonical, default port
// dropped, dot segments resolved, characters outside the URL sets
// percent-encoded (an existing "%XX" is kept), the query rewritten as
// form-encoded pairs with blanks as "%20" (dropped when it has no pair), the
// fragment kept without encoding it a second time, user name and password
// kept. As the URL Standard reads http and https URLs, any mix of "/" and
// "\" may follow the scheme ("http:x/", "http:\\x/" and "http:////x/" are
// "http://x/"), and a backslash ends the authority like "/": the host of
// "https://e.com\@127.0.0.1/" is e.com.
//
// Errors, the first failing check deciding: "URL 包含非法换行字符",
// "无效的 URL: " + the parser's reason, "仅允许 http/https 协议", "缺少主机名",
// "主机名包含可疑字符", "主机名格式不合法".
Result<std::string> sanitize_url(std::string_view raw);

// The host of a URL in the normal form sanitize_url gives ("example.com",
// "127.0.0.1", "[::1]"), or nullopt when it has none.
std::optional<std::string> url_host(std::string_view url);

// `text` percent-encoded for a query value: ASCII letters, digits and
// "-", ".", "_", "~" unchanged, every other byte as "%" and two upper-case
// hexadecimal digits.
std::string percent_encode_query_value(std::string_view text);

// `text` with every "%" followed by two hexadecimal digits replaced by the
// byte they give; other text is kept as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace torvik::tools::network
