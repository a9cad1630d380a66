#include "tools/network/web_common.h"

#include <fmt/format.h>

#include "utils/encoding.h"

namespace torvik::tools::network {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The charset parameter of a Content-Type value, or "".
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string name = ascii_lower(param.substr(0, eq));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (name == "charset") {
        std::string_view value = param.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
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

std::size_t white_space_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  unsigned c = at(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2) {
    unsigned d = at(i + 1);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (c == 0xE1) return (at(i + 1) == 0x9A && at(i + 2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    unsigned d = at(i + 1), e = at(i + 2);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return (at(i + 1) == 0x80 && at(i + 2) == 0x80) ? 3 : 0;
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = white_space_length(text, start);
    if (n == 0) break;
    start += n;
  }
  text.remove_prefix(start);
  // Scan forward, remembering where the last non-space character ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = white_space_length(text, i)) {
      i += n;
    } else {
      ++i;
      end = i;
    }
  }
  return text.substr(0, end);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace torvik::tools::network
