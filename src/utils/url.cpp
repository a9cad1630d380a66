#include "utils/url.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "utils/text.h"

namespace torvik::url {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<UrlParts> parse(std::string_view text, ParseOptions options) {
  // curl reads a C string: a NUL would silently cut the text short.
  if (text.find('\0') != std::string_view::npos)
    return fail(ErrorCode::InvalidArgument, curl_url_strerror(CURLUE_MALFORMED_INPUT));
  UrlPtr u(curl_url());
  if (!u) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
  if (options.path_as_is) flags |= CURLU_PATH_AS_IS;
  const std::string copy(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), flags); rc != CURLUE_OK) {
    return fail(ErrorCode::InvalidArgument, curl_url_strerror(rc));
  }
  UrlParts parts;
  parts.scheme = get_part(u.get(), CURLUPART_SCHEME).value_or("");
  parts.user = get_part(u.get(), CURLUPART_USER);
  parts.password = get_part(u.get(), CURLUPART_PASSWORD);
  parts.host = get_part(u.get(), CURLUPART_HOST);
  parts.zone_id = get_part(u.get(), CURLUPART_ZONEID);
  parts.port = get_part(u.get(), CURLUPART_PORT);
  parts.path = get_part(u.get(), CURLUPART_PATH);
  parts.query = get_part(u.get(), CURLUPART_QUERY);
  parts.fragment = get_part(u.get(), CURLUPART_FRAGMENT);
  return parts;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss" ||
         scheme == "file";
}

std::optional<UrlShape> url_shape(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  if (i >= text.size() || !is_alpha(text[i])) return std::nullopt;
  UrlShape shape{};
  for (;; ++i) {
    if (i >= text.size()) return std::nullopt;
    const char c = text[i];
    if (c == ':') break;
    if (is_tab_or_newline(c)) continue;
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    shape.scheme += text::ascii_lower(c);
  }
  ++i;
  std::string_view terminators = "/?#";
  if (is_special_scheme(shape.scheme) && shape.scheme != "file") {
    while (i < text.size() && (text[i] == '/' || text[i] == '\\' || is_tab_or_newline(text[i]))) ++i;
    terminators = "/\\?#";
    shape.has_authority = true;
    shape.special = true;
  } else {
    std::size_t j = i;
    int slashes = 0;
    for (; j < text.size() && slashes < 2; ++j) {
      if (is_tab_or_newline(text[j])) continue;
      if (text[j] != '/') break;
      ++slashes;
    }
    if (slashes == 2) {
      i = j;
      shape.has_authority = true;
    }
  }
  shape.authority_begin = i;
  shape.authority_end = shape.has_authority ? std::min(text.find_first_of(terminators, i), text.size()) : i;
  return shape;
}

std::string strip_user_info(std::string_view url) {
  auto shape = url_shape(url);
  if (!shape || !shape->has_authority) return std::string(url);
  const std::size_t begin = shape->authority_begin;
  auto at = url.substr(begin, shape->authority_end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, begin)) + std::string(url.substr(begin + at + 1));
}

std::string url_for_log(std::string_view url) {
  std::string out = strip_user_info(url);
  // With the user information gone, the first "?" or "#" starts the query
  // or the fragment.
  if (auto cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  return out;
}

}  // namespace torvik::url
