#pragma once

// IP address literals as the web tools meet them: in URL hosts, from the
// resolver and from the HTTP client's connection check. Parsing, the
// canonical text forms, and the classification that decides whether an
// address reaches this machine or its local network. Pure functions;
// thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::tools::network {

struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// An IPv4 address in the strict dotted form "a.b.c.d" (four decimal parts
// 0..255 without leading zeros), or an IPv6 address in any RFC 4291 text
// form (compressed, embedded IPv4), with or without surrounding brackets and
// without a zone. Nullopt for anything else, host names included.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The IPv4 host parser of URLs: one to four parts separated by full stops
// (one trailing full stop allowed), each decimal, octal with a leading "0" or
// hexadecimal with "0x"; the last part fills the remaining bytes. Nullopt
// when the text is not such an address or a part is out of range.
std::optional<IpAddress> parse_url_ipv4(std::string_view text);

// True when the last label of a URL host (a trailing full stop ignored) is a
// number, so that the host must be read as an IPv4 address.
bool host_ends_in_number(std::string_view host);

// Canonical text: dotted decimal for IPv4; for IPv6 lower-case hexadecimal
// pieces without leading zeros, the first longest run of two or more zero
// pieces written as "::", no brackets.
std::string to_string(const IpAddress& address);

// Where an address leads. Everything but Public reaches this machine or its
// local network.
enum class AddressScope {
  Public,
  Loopback,     // 127.0.0.0/8, ::1
  Private,      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 (shared address space)
  LinkLocal,    // 169.254.0.0/16 (cloud metadata 169.254.169.254 among them), fe80::/10
  UniqueLocal,  // fc00::/7
  Unspecified,  // 0.0.0.0/8, ::
};

// The scope of `address`. An IPv6 address that carries an IPv4 address has
// the scope of that address: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d, so ::7f00:1 is loopback), NAT64 (64:ff9b::a.b.c.d) and 6to4
// (2002:aabb:ccdd::/48).
AddressScope classify_address(const IpAddress& address);

// True for every scope but Public.
bool is_local_scope(AddressScope scope);

// The scope of an address literal (see parse_ip_address), or nullopt when
// `text` is not one.
std::optional<AddressScope> classify_address_text(std::string_view text);

}  // namespace torvik::tools::network
