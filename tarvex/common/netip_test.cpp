/*
 * Checks the text forms and range rules of addresses, prefixes, destinations and domain names,
 * mostly through tables of accepted and refused input. The tests share no state. Tables print the
 * failing input with the message, so a new case needs only a new row.
 */
#include "tarvex/common/netip.h"

#include <gtest/gtest.h>

#include "tarvex/common/domain.h"

namespace tarvex {
namespace {

// The rows cover the choices in ToString: of two equal zero runs the first is shortened, a single
// zero group stays, and ::102:304 stays hexadecimal because it lacks the ffff group of a mapped
// address.
TEST(NetipTest, AddressTextRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::102:304", "::102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    auto ip = ParseAddr(c.in);
    ASSERT_TRUE(ip.ok()) << c.in;
    EXPECT_EQ(ip->ToString(), c.out);
  }
  // These include a trailing space, a leading zero and an empty zone, none of which may be
  // silently dropped.
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", "::g", "fe80::1%"}) {
    EXPECT_FALSE(ParseAddr(bad).ok()) << bad;
  }
}

TEST(NetipTest, MappedAddressesStaySixUntilUnmapped) {
  auto ip = *ParseAddr("::ffff:10.0.0.1");
  EXPECT_TRUE(ip.Is6());
  EXPECT_TRUE(ip.Is4In6());
  EXPECT_FALSE((*ParsePrefix("10.0.0.0/8")).Contains(ip));
  EXPECT_TRUE((*ParsePrefix("10.0.0.0/8")).Contains(ip.Unmap()));
}

TEST(NetipTest, PrefixesIgnoreHostBits) {
  auto p = *ParsePrefix("192.168.1.77/16");
  EXPECT_EQ(p.Masked().ToString(), "192.168.0.0/16");
  EXPECT_EQ(p.Last().ToString(), "192.168.255.255");
  EXPECT_TRUE(p.Contains(*ParseAddr("192.168.200.1")));
  EXPECT_FALSE(p.Contains(*ParseAddr("192.169.0.1")));
  // The boundary falls inside a byte: 0x7f and 0x80 differ in the one bit of it that /33 still
  // compares.
  auto v6 = *ParsePrefix("2001:db8::/33");
  EXPECT_TRUE(v6.Contains(*ParseAddr("2001:db8:7fff::1")));
  EXPECT_FALSE(v6.Contains(*ParseAddr("2001:db8:8000::1")));
  EXPECT_TRUE((*ParsePrefix("0.0.0.0/0")).Contains(*ParseAddr("8.8.8.8")));
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "::/129", "fe80::%1/64"}) {
    EXPECT_FALSE(ParsePrefix(bad).ok()) << bad;
  }
}

TEST(NetipTest, DestinationTextBracketsHostsWithColons) {
  EXPECT_EQ(Destination(*ParseAddr("1.2.3.4"), 443).ToString(), "1.2.3.4:443");
  EXPECT_EQ(Destination(*ParseAddr("2001:db8::1"), 53).ToString(), "[2001:db8::1]:53");
  EXPECT_EQ(Destination(std::string("example.com"), 80).ToString(), "example.com:80");
  auto d = *ParseDestination("[::1]:8080");
  EXPECT_TRUE(d.IsIP());
  EXPECT_EQ(d.port, 8080);
  auto f = *ParseDestination("example.com:443");
  EXPECT_TRUE(f.IsFqdn());
  EXPECT_TRUE(f.IsValid());
  EXPECT_FALSE(Destination(std::string("bad..name"), 1).IsValid());
  // "::1:80" is refused because the text before its last colon contains a colon too.
  for (const char* bad : {"example.com", "::1:80", "[::1]80", "host:70000", "host:"}) {
    EXPECT_FALSE(ParseDestination(bad).ok()) << bad;
  }
}

// Labels may have 63 characters and the whole name 253, not counting a final dot: three labels of
// 63, three dots and one label of 61 make 189 + 3 + 61 = 253.
TEST(DomainTest, ValidDomainNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {".", true},
      {"example.com", true},
      {"example.com.", true},
      {"_srv.example", true},
      {"a-b.c", true},
      {"localhost", true},
      {"1.2.3.4", false},  // no letter
      {"123", false},
      {"", false},
      {"..", false},
      {".com", false},
      {"a..b", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a.com-", false},
      {"a b.com", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},  // 253 characters
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},  // 254 without a final dot
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ".",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDomainName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tarvex
