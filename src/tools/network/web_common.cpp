#include "tools/network/web_common.h"

#include <fmt/format.h>

#include "utils/encoding.h"
#include "utils/text.h"

namespace torvik::tools::network {
namespace {

// The charset parameter of a Content-Type value, or "" (the encoding label
// reader ignores blanks around it).
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      if (text::equals_ignore_ascii_case(text::trim_http_space(param.substr(0, eq)), "charset")) {
        // A value is a quoted string only when the quote follows "=" at once.
        std::string_view value = param.substr(eq + 1);
        const bool quoted = value.starts_with('"');
        value = text::trim_http_space(value);
        if (quoted && value.size() >= 2 && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
  }
  return {};
}

}  // namespace

std::string response_text(const http::Response& response) {
  const text::Encoding* encoding = nullptr;
  if (auto type = http::find_header(response.headers, "Content-Type")) {
    std::string label = charset_of(*type);
    if (!label.empty()) encoding = text::Encoding::for_label(label);
  }
  if (!encoding) encoding = &text::Encoding::utf8();
  return text::decode(response.body, *encoding).text;
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace torvik::tools::network
