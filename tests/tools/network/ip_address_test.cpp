#include "tools/network/ip_address.h"

#include <gtest/gtest.h>

#include "platform/resolver.h"

namespace torvik::tools::network {
namespace {

struct ScopeCase {
  const char* address;
  AddressScope scope;
};

// Address literals only: nothing here is connected to or looked up.
const ScopeCase kScopes[] = {
    {"127.0.0.1", AddressScope::Loopback},
    {"127.255.0.9", AddressScope::Loopback},
    {"::1", AddressScope::Loopback},
    {"[::1]", AddressScope::Loopback},
    {"0:0:0:0:0:0:0:1", AddressScope::Loopback},
    {"::ffff:127.0.0.1", AddressScope::Loopback},
    {"::ffff:7f00:1", AddressScope::Loopback},
    {"10.0.0.1", AddressScope::Private},
    {"10.255.255.255", AddressScope::Private},
    {"172.16.0.1", AddressScope::Private},
    {"172.31.255.254", AddressScope::Private},
    {"192.168.1.1", AddressScope::Private},
    {"::ffff:192.168.0.10", AddressScope::Private},
    {"169.254.169.254", AddressScope::LinkLocal},
    {"169.254.0.1", AddressScope::LinkLocal},
    {"fe80::1", AddressScope::LinkLocal},
    {"febf:ffff::1", AddressScope::LinkLocal},
    {"fc00::1", AddressScope::UniqueLocal},
    {"fd12:3456:789a::1", AddressScope::UniqueLocal},
    {"0.0.0.0", AddressScope::Unspecified},
    {"0.1.2.3", AddressScope::Unspecified},
    {"::", AddressScope::Unspecified},
    {"::ffff:0.0.0.0", AddressScope::Unspecified},
    {"100.64.0.1", AddressScope::Private},  // shared address space (carrier-grade NAT)
    {"100.127.255.255", AddressScope::Private},
    // IPv6 forms that carry a local IPv4 address.
    {"::7f00:1", AddressScope::Loopback},  // IPv4-compatible
    {"::127.0.0.1", AddressScope::Loopback},
    {"::a00:1", AddressScope::Private},
    {"::2", AddressScope::Unspecified},           // ::0.0.0.2
    {"64:ff9b::7f00:1", AddressScope::Loopback},  // NAT64
    {"64:ff9b::169.254.169.254", AddressScope::LinkLocal},
    {"64:ff9b::c0a8:101", AddressScope::Private},
    {"2002:7f00:1::", AddressScope::Loopback},  // 6to4
    {"2002:a9fe:a9fe::1", AddressScope::LinkLocal},
    {"2002:a00:1:1::5", AddressScope::Private},
    // Neighbours of the local ranges are public.
    {"8.8.8.8", AddressScope::Public},
    {"11.0.0.1", AddressScope::Public},
    {"126.255.255.255", AddressScope::Public},
    {"128.0.0.1", AddressScope::Public},
    {"172.15.255.255", AddressScope::Public},
    {"172.32.0.0", AddressScope::Public},
    {"192.167.255.255", AddressScope::Public},
    {"192.169.0.0", AddressScope::Public},
    {"169.253.255.255", AddressScope::Public},
    {"169.255.0.0", AddressScope::Public},
    {"2001:db8::1", AddressScope::Public},
    {"100.63.255.255", AddressScope::Public},
    {"100.128.0.0", AddressScope::Public},
    {"::808:808", AddressScope::Public},
    {"64:ff9b::808:808", AddressScope::Public},
    {"64:ff9c::7f00:1", AddressScope::Public},
    {"2002:808:808::1", AddressScope::Public},
    {"2003:7f00:1::", AddressScope::Public},
    {"fec0::1", AddressScope::Public},
    {"fbff::1", AddressScope::Public},
    {"::ffff:8.8.8.8", AddressScope::Public},
};

TEST(AddressScope, Table) {
  for (const auto& c : kScopes) {
    SCOPED_TRACE(c.address);
    auto scope = classify_address_text(c.address);
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(*scope, c.scope);
    EXPECT_EQ(is_local_scope(*scope), c.scope != AddressScope::Public);
  }
}

TEST(AddressScope, NamesAndMalformedLiteralsAreNotAddresses) {
  for (const char* text :
       {"localhost", "example.com", "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "0x7f.0.0.1",
        "::1::", "1:2:3:4:5:6:7:8:9", "fe80::1%eth0", "[::1", "::ffff:1.2.3.04", "12345::1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(classify_address_text(text).has_value());
  }
}

TEST(IpAddressText, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"fe80::0001", "fe80::1"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto address = parse_ip_address(c.in);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(to_string(*address), c.out);
  }
}

TEST(IpAddressText, UrlIpv4Notations) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},  {"0x7f.1", "127.0.0.1"}, {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"}, {"1.2.3", "1.2.0.3"},    {"1.2.3.4.", "1.2.3.4"},
      {"0x", "0.0.0.0"},           {"1.2.3.256", nullptr},  {"1.2.3.4.5", nullptr},
      {"4294967296", nullptr},     {"08.1.1.1", nullptr},   {"1..2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto address = parse_url_ipv4(c.in);
    if (c.out) {
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(to_string(*address), c.out);
    } else {
      EXPECT_FALSE(address.has_value());
    }
  }
  EXPECT_TRUE(host_ends_in_number("a.b.1"));
  EXPECT_TRUE(host_ends_in_number("a.0x1f."));
  EXPECT_FALSE(host_ends_in_number("1.2.example"));
  EXPECT_FALSE(host_ends_in_number("example.com"));
}

TEST(Resolver, NumericAddressesComeBackWithoutALookup) {
  auto v4 = platform::resolve_host("127.0.0.1");
  ASSERT_TRUE(v4.has_value()) << v4.error().to_string();
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto v6 = platform::resolve_host("::1");
  ASSERT_TRUE(v6.has_value()) << v6.error().to_string();
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
  EXPECT_FALSE(platform::resolve_host("").has_value());
}

}  // namespace
}  // namespace torvik::tools::network
