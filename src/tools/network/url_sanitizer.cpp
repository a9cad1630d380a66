#include "tools/network/url_sanitizer.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "tools/network/ip_address.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/url.h"

namespace torvik::tools::network {
namespace {

constexpr std::string_view kInvalidPrefix = "无效的 URL: ";

std::unexpected<Error> invalid(std::string_view reason) {
  return fail(ErrorCode::InvalidArgument, std::string(kInvalidPrefix) + std::string(reason));
}

// ---------------------------------------------------------------- characters

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

void append_percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The percent-encode sets of the URL Standard, as byte predicates (a byte
// above 0x7E belongs to every set, so UTF-8 text is encoded byte by byte).
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool path_segment_set(unsigned char c) { return path_set(c) || c == '/' || c == '\\'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// `s` with every byte of `in_set` percent-encoded; "%" itself is never in a
// set, so text that is already encoded stays as it is.
std::string encode(std::string_view s, bool (*in_set)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      append_percent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// The application/x-www-form-urlencoded byte serialiser.
void append_form_encoded(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
}

// ---------------------------------------------------------------- pieces

// `text` (preprocessed, with a special scheme) written so that libcurl's
// parser, which takes the authority to run from "//" to the first "/", "?"
// or "#", finds the same authority as the URL Standard: the scheme followed
// by exactly "//", and a backslash that ends the authority written as "/".
// Backslashes further on stay; the path rules treat them as separators.
std::string in_parser_form(std::string_view text, const url::UrlShape& shape) {
  std::string out = shape.scheme + "://";
  out.append(text.substr(shape.authority_begin, shape.authority_end - shape.authority_begin));
  if (shape.authority_end < text.size()) {
    out += text[shape.authority_end] == '\\' ? '/' : text[shape.authority_end];
    out.append(text.substr(shape.authority_end + 1));
  }
  return out;
}

// What the URL Standard does before parsing: leading and trailing C0
// controls and blanks dropped, tabs removed. The remaining controls, DEL and
// blanks are percent-encoded here, which is what the parser does to them in
// every part where they are allowed; in a host they still make the parse
// fail (as "%" is refused there).
std::string preprocess(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\t') continue;
    if (c < 0x20 || c == 0x7F || c == ' ') {
      append_percent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// The host in normal form, or the refusal.
Result<std::string> normalise_host(const std::string& host) {
  if (host.front() == '[') {
    auto address = parse_ip_address(host);
    if (!address || address->family != IpAddress::Family::V6) return invalid("invalid IPv6 address");
    return "[" + to_string(*address) + "]";
  }
  std::string domain;
  if (text::is_ascii(host)) {
    domain = text::ascii_lower(host);
  } else {
    auto converted = text::domain_to_ascii(host);
    if (!converted) return invalid("invalid international domain name");
    domain = std::move(*converted);
  }
  for (char ch : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) return invalid("invalid domain character");
  }
  if (host_ends_in_number(domain)) {
    auto address = parse_url_ipv4(domain);
    if (!address) return invalid("invalid IPv4 address");
    return to_string(*address);
  }
  for (char ch : domain) {
    if (!is_alnum(ch) && ch != '-' && ch != '.') return fail(ErrorCode::Refused, "主机名包含可疑字符");
  }
  if (domain.empty() || domain.front() == '-' || domain.back() == '-' ||
      domain.find("..") != std::string::npos) {
    return fail(ErrorCode::InvalidArgument, "主机名格式不合法");
  }
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || text::equals_ignore_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::equals_ignore_ascii_case(s, ".%2e") ||
         text::equals_ignore_ascii_case(s, "%2e.") || text::equals_ignore_ascii_case(s, "%2e%2e");
}

// The path of a special URL from its raw text: "\" separates like "/", dot
// segments ("." and "..", also percent-encoded) are resolved, and each
// segment is written with the path percent-encode set.
std::string normalise_path(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
  std::vector<std::string> segments;
  for (;;) {
    auto sep = raw.find_first_of("/\\");
    std::string_view piece = raw.substr(0, sep);
    const bool last = sep == std::string_view::npos;
    if (is_double_dot(piece)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(piece)) {
      if (last) segments.emplace_back();
    } else {
      std::string segment;
      for (char ch : piece) {
        if (ch == ' ') {
          segment += "%20";
        } else {
          segment += ch;
        }
      }
      segments.push_back(encode(segment, path_segment_set));
    }
    if (last) break;
    raw.remove_prefix(sep + 1);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// The query read as form-encoded pairs and written again, blanks as "%20";
// nullopt when it holds no pair.
std::optional<std::string> normalise_query(std::string_view query) {
  std::string out;
  bool any = false;
  auto decode_form = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return text::utf8_lossy(percent_decode(plus));
  };
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string name = decode_form(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : decode_form(piece.substr(eq + 1));
      if (any) out += '&';
      any = true;
      append_form_encoded(out, name);
      if (!value.empty()) {
        out += '=';
        append_form_encoded(out, value);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!any) return std::nullopt;
  std::string result;
  result.reserve(out.size());
  for (char c : out) {
    if (c == '+') {
      result += "%20";
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace

Result<std::string> sanitize_url(std::string_view raw) {
  if (raw.find_first_of("\r\n") != std::string_view::npos)
    return fail(ErrorCode::Refused, "URL 包含非法换行字符");

  const std::string text = preprocess(raw);
  auto shape = url::url_shape(text);
  if (!shape) return invalid("relative URL without a base");
  const std::string& scheme = shape->scheme;

  // libcurl reads the authority as the URL Standard does once the text is in
  // its parser form; the URL built below from what it found is what is
  // fetched, so the host checked here is the host connected to.
  auto parts = url::parse(shape->special ? in_parser_form(text, *shape) : text, {.path_as_is = true});
  if (!parts) {
    // Other schemes have no host rules, so a text the host-based parser
    // cannot read is still a URL of a scheme that is not allowed.
    if (url::is_special_scheme(scheme)) return invalid(parts.error().message());
    return fail(ErrorCode::Refused, "仅允许 http/https 协议");
  }
  if (scheme != "http" && scheme != "https") return fail(ErrorCode::Refused, "仅允许 http/https 协议");

  const auto& host = parts->host;
  if (!host || host->empty()) return fail(ErrorCode::InvalidArgument, "缺少主机名");
  if (parts->zone_id) return invalid("invalid IPv6 address");
  auto normal_host = normalise_host(*host);
  if (!normal_host) return std::unexpected(std::move(normal_host.error()));

  std::string out = scheme + "://";
  const std::string user = parts->user.value_or("");
  const std::string password = parts->password.value_or("");
  if (!user.empty() || !password.empty()) {
    out += encode(user, userinfo_set);
    if (!password.empty()) out += ":" + encode(password, userinfo_set);
    out += '@';
  }
  out += *normal_host;
  if (const auto& port = parts->port) {
    unsigned number = 0;  // curl accepts only decimal 0..65535
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (ec != std::errc() || end != port->data() + port->size()) return invalid("invalid port");
    const unsigned default_port = scheme == "https" ? 443 : 80;
    if (number != default_port) out += ":" + std::to_string(number);
  }
  out += normalise_path(parts->path.value_or("/"));
  if (parts->query) {
    if (auto normal = normalise_query(*parts->query)) out += "?" + *normal;
  }
  if (text.find('#') != std::string::npos) out += "#" + encode(parts->fragment.value_or(""), fragment_set);
  return out;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parts = url::parse(url);
  if (!parts || !parts->host || parts->host->empty()) return std::nullopt;
  return std::move(parts->host);
}

std::string percent_encode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (is_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      append_percent(out, static_cast<unsigned char>(ch));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && text::hex_digit(text[i + 1]) >= 0 &&
        text::hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_digit(text[i + 1]) * 16 + text::hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace torvik::tools::network
