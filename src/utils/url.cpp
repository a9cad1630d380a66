#include "utils/url.h"

#include <memory>

#include <curl/curl.h>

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

}  // namespace torvik::url
