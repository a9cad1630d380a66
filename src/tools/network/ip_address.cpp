#include "tools/network/ip_address.h"
#include "utils/text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace torvik::tools::network {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// One part of a URL IPv4 host: decimal, octal ("0" prefix) or hexadecimal
// ("0x" prefix). Values beyond 2^32 are refused while reading, so nothing
// overflows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = text::hex_digit(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

std::optional<IpAddress> parse_strict_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.size() != 4) return std::nullopt;
  IpAddress out;
  out.family = IpAddress::Family::V4;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view p = parts[i];
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : p) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

// The IPv6 address parser of the URL Standard (which is RFC 4291's text
// form without zones).
std::optional<IpAddress> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && text::hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::hex_digit(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        pieces[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    pieces[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(piece_index)],
                pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  IpAddress out;
  out.family = IpAddress::Family::V6;
  for (std::size_t i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xFF);
  }
  return out;
}

AddressScope classify_v4(const std::uint8_t* b) {
  if (b[0] == 0) return AddressScope::Unspecified;
  if (b[0] == 127) return AddressScope::Loopback;
  if (b[0] == 10) return AddressScope::Private;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return AddressScope::Private;
  if (b[0] == 192 && b[1] == 168) return AddressScope::Private;
  if (b[0] == 169 && b[1] == 254) return AddressScope::LinkLocal;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return AddressScope::Private;  // 100.64.0.0/10
  return AddressScope::Public;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (text.find(':') != std::string_view::npos) return parse_ipv6(text);
  return parse_strict_ipv4(text);
}

std::optional<IpAddress> parse_url_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  const std::uint64_t last = numbers.back();
  if (last >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t value = last;
  for (std::size_t i = 0; i + 1 < n; ++i) value += numbers[i] << (8 * (3 - i));
  IpAddress out;
  out.family = IpAddress::Family::V4;
  for (std::size_t i = 0; i < 4; ++i) out.bytes[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
  return out;
}

bool host_ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::string to_string(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::V4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out;
}

AddressScope classify_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::V4) return classify_v4(b.data());
  bool first_ten_zero = true;
  for (std::size_t i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && b[i] == 0;
  if (first_ten_zero && b[10] == 0xFF && b[11] == 0xFF) return classify_v4(b.data() + 12);
  bool all_zero_but_last =
      first_ten_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_zero_but_last && b[15] == 0) return AddressScope::Unspecified;
  if (all_zero_but_last && b[15] == 1) return AddressScope::Loopback;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressScope::LinkLocal;
  if ((b[0] & 0xFE) == 0xFC) return AddressScope::UniqueLocal;
  // Forms that carry an IPv4 address: IPv4-compatible (::a.b.c.d), NAT64
  // (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::/48). A translator or relay
  // may deliver them to the IPv4 address they hold.
  if (first_ten_zero && b[10] == 0 && b[11] == 0) return classify_v4(b.data() + 12);
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b.begin(), b.begin() + 12, std::begin(kNat64))) return classify_v4(b.data() + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(b.data() + 2);
  return AddressScope::Public;
}

bool is_local_scope(AddressScope scope) { return scope != AddressScope::Public; }

std::optional<AddressScope> classify_address_text(std::string_view text) {
  auto address = parse_ip_address(text);
  if (!address) return std::nullopt;
  return classify_address(*address);
}

}  // namespace torvik::tools::network
