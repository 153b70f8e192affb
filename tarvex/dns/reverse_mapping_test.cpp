/*
 * Checks the reverse mapping, the blocked IPv4 range and the order that a strategy gives to
 * addresses. The cases call the functions directly and need no server; expiry is tested with a
 * zero TTL instead of waiting.
 */
#include "tarvex/dns/reverse_mapping.h"

#include <gtest/gtest.h>

#include "tarvex/dns/strategy.h"

namespace tarvex::dns {
namespace {

// One address is saved three times to show replacement and expiry, then the table is filled past
// its limit of three.
TEST(ReverseMappingTest, SavesReplacesExpiresAndStaysBounded) {
  ReverseMapping mapping(3);
  const IPAddr a = IPAddr::V4(192, 0, 2, 1);
  mapping.Save(a, "one.test", 60);
  EXPECT_EQ(mapping.Query(a), "one.test");
  mapping.Save(a, "two.test", 60);
  EXPECT_EQ(mapping.Query(a), "two.test");
  // A zero TTL has expired when read, and the entry is dropped.
  mapping.Save(a, "gone.test", 0);
  EXPECT_EQ(mapping.Query(a), std::nullopt);
  EXPECT_EQ(mapping.size(), 0u);

  // Five saves into three places: the fourth drops .1 and the fifth drops .2, which leaves .3, .4
  // and .5.
  for (uint8_t i = 1; i <= 5; ++i) mapping.Save(IPAddr::V4(198, 51, 100, i), "n.test", 60);
  EXPECT_EQ(mapping.size(), 3u);
  // The least recently saved ones went first.
  EXPECT_EQ(mapping.Query(IPAddr::V4(198, 51, 100, 2)), std::nullopt);
  EXPECT_EQ(mapping.Query(IPAddr::V4(198, 51, 100, 3)), "n.test");
  EXPECT_EQ(mapping.Query(IPAddr::V4(198, 51, 100, 5)), "n.test");
}

TEST(BlockedTest, OnlyIPv4In10Dot10) {
  struct Case {
    const char* address;
    bool blocked;
  };
  for (const Case& c :
       {Case{"10.10.0.1", true}, Case{"10.10.255.255", true}, Case{"10.11.0.1", false},
        Case{"10.1.10.10", false}, Case{"::ffff:10.10.0.1", false}, Case{"192.0.2.1", false}}) {
    EXPECT_EQ(IsBlocked(*ParseAddr(c.address)), c.blocked) << c.address;
  }
  // The range is a setting.
  EXPECT_TRUE(IsBlocked(IPAddr::V4(192, 0, 2, 1), {*ParsePrefix("192.0.2.0/24")}));
  // An empty list blocks nothing, not even the default range.
  EXPECT_FALSE(IsBlocked(IPAddr::V4(10, 10, 0, 1), {}));
}

TEST(SortAddressesTest, StrategyOrder) {
  const IPAddr v4 = IPAddr::V4(192, 0, 2, 1), v6 = *ParseAddr("2001:db8::1");
  const IPAddr mapped = *ParseAddr("::ffff:192.0.2.9");
  std::vector<IPAddr> mixed{v6, v4, mapped};
  // As-is still puts IPv4 first; within a family the input order is kept.
  EXPECT_EQ(SortAddresses(mixed, Strategy::kAsIs),
            (std::vector<IPAddr>{v4, IPAddr::V4(192, 0, 2, 9), v6}));
  EXPECT_EQ(SortAddresses(mixed, Strategy::kPreferIPv6),
            (std::vector<IPAddr>{v6, v4, IPAddr::V4(192, 0, 2, 9)}));
  EXPECT_EQ(SortAddresses(mixed, Strategy::kIPv6Only), std::vector<IPAddr>{v6});
}

}  // namespace
}  // namespace tarvex::dns
