/*
 * Checks the option helpers with tables of cases: each row is written as text or plain numbers,
 * turned into an `Options`, passed to the helper and compared with the expected result. The
 * parsing helpers report bad test data as a failure of their own, and the formatting helpers turn
 * results back into strings so that a mismatch prints readably. Order matters in the list
 * comparisons, so they check the sorting and merging as well as the contents.
 */
#include "nimbat/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbat {
namespace {

using tarvex::IPAddr;
using tarvex::IPPrefix;

// Bad text records a failure without stopping the test, and the invalid address stands in for the
// value.
IPAddr Addr(const std::string& text) {
  auto a = tarvex::ParseAddr(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : IPAddr();
}

// A text that fails to parse is reported and left out, so the result can be shorter than the
// input.
std::vector<IPPrefix> Prefixes(const std::vector<std::string>& texts) {
  std::vector<IPPrefix> out;
  for (const auto& t : texts) {
    auto p = tarvex::ParsePrefix(t);
    EXPECT_TRUE(p.ok()) << t;
    if (p.ok()) out.push_back(*p);
  }
  return out;
}

// Keeps the order of the input, which the route expectations depend on.
std::vector<std::string> Texts(const std::vector<IPPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.ToString());
  return out;
}

TEST(OptionsTest, GatewayAddresses) {
  struct Case {
    std::vector<std::string> inet4, inet6;
    std::string gateway4, gateway6;  // set when not empty
    std::string want4, want6;
  };
  const std::vector<Case> cases = {
      {{"172.19.0.1/30"}, {"fdfe:dcba:9876::1/126"}, "", "", "172.19.0.2", "fdfe:dcba:9876::2"},
      // The next address leaves the prefix: the prefix's own address.
      {{"172.19.0.3/30"}, {"fdfe:dcba:9876::3/126"}, "", "", "172.19.0.3", "fdfe:dcba:9876::3"},
      {{"10.1.2.3/32"}, {"2001:db8::5/128"}, "", "", "10.1.2.3", "2001:db8::5"},
      {{"10.0.0.1/31"}, {}, "", "", "10.0.0.1", "::"},
      {{"10.0.0.0/31"}, {}, "", "", "10.0.0.1", "::"},
      {{"255.255.255.255/32"}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}, "", "",
       "255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // Only the first prefix counts.
      {{"10.0.0.9/32", "172.19.0.1/30"}, {}, "", "", "10.0.0.9", "::"},
      {{}, {}, "", "", "0.0.0.0", "::"},
      // A gateway that is set wins.
      {{"172.19.0.1/30"}, {"fdfe::1/64"}, "172.19.0.9", "fdfe::9", "172.19.0.9", "fdfe::9"},
      {{}, {}, "192.0.2.1", "", "192.0.2.1", "::"},
  };
  for (const auto& c : cases) {
    Options o;
    o.inet4_address = Prefixes(c.inet4);
    o.inet6_address = Prefixes(c.inet6);
    // An empty text leaves the gateway at its invalid default, which is what makes the helper fall
    // back to the device's prefixes.
    if (!c.gateway4.empty()) o.inet4_gateway = Addr(c.gateway4);
    if (!c.gateway6.empty()) o.inet6_gateway = Addr(c.gateway6);
    // The expected text is parsed too, so the comparison is between addresses and not between
    // spellings.
    EXPECT_EQ(Inet4GatewayAddr(o), Addr(c.want4)) << c.want4;
    EXPECT_EQ(Inet6GatewayAddr(o), Addr(c.want6)) << c.want6;
  }
}

TEST(OptionsTest, AutoRouteRanges) {
  struct Case {
    std::string name;
    bool auto_route;
    std::vector<std::string> inet4, inet6;
    std::vector<std::string> route4, route6, exclude4, exclude6;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // IPv6 is routed whether or not automatic routing is on.
      {"off", false, {"172.19.0.1/30"}, {"fdfe::1/126"}, {}, {}, {}, {}, {"::/0"}},
      {"on", true, {"172.19.0.1/30"}, {"fdfe::1/126"}, {}, {}, {}, {}, {"0.0.0.0/0", "::/0"}},
      {"no addresses", true, {}, {}, {"10.0.0.0/8"}, {"2001:db8::/32"}, {}, {}, {}},
      {"excluded",
       true,
       {"172.19.0.1/30"},
       {},
       {},
       {},
       {"10.0.0.0/8"},
       {},
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      // Without exclusions the route list goes as given, unmerged and in its order.
      {"as given",
       true,
       {"172.19.0.1/30"},
       {"fdfe::1/126"},
       {"10.1.0.0/16", "10.0.0.0/8"},
       {"2001:db8::/32"},
       {},
       {},
       {"10.1.0.0/16", "10.0.0.0/8", "2001:db8::/32"}},
      // With exclusions, the fewest prefixes in ascending order, IPv4 first.
      {"merged",
       true,
       {"172.19.0.1/30"},
       {"fdfe::1/126"},
       {"10.1.0.0/16", "10.0.0.0/8", "1.0.0.0/8"},
       {},
       {"10.128.0.0/9"},
       {"8000::/1"},
       {"1.0.0.0/8", "10.0.0.0/9", "::/1"}},
      {"all excluded", true, {"172.19.0.1/30"}, {}, {}, {}, {"0.0.0.0/0"}, {}, {}},
  };
  for (const auto& c : cases) {
    Options o;
    o.auto_route = c.auto_route;
    o.inet4_address = Prefixes(c.inet4);
    o.inet6_address = Prefixes(c.inet6);
    o.inet4_route_address = Prefixes(c.route4);
    o.inet6_route_address = Prefixes(c.route6);
    o.inet4_route_exclude_address = Prefixes(c.exclude4);
    o.inet6_route_exclude_address = Prefixes(c.exclude6);
    auto ranges = BuildAutoRouteRanges(o, false);
    // Stops the whole test at the first failing row, since the ranges cannot be read from an
    // error; the row's name tells which one it was.
    ASSERT_TRUE(ranges.ok()) << c.name << ": " << ranges.error().message();
    EXPECT_EQ(Texts(*ranges), c.want) << c.name;
  }
}

// The valid routes of the other family must not come back alongside the error, whichever family is
// the bad one.
TEST(OptionsTest, AutoRouteRangesFailWholeOnABadPrefix) {
  Options o;
  o.auto_route = true;
  o.inet4_address = Prefixes({"172.19.0.1/30"});
  o.inet6_address = Prefixes({"fdfe::1/126"});
  // Built directly from an address and a length, because a /33 is out of range for IPv4 and the
  // text helper would drop a prefix that does not parse.
  o.inet4_route_exclude_address = {IPPrefix(Addr("10.0.0.0"), 33)};
  auto v4 = BuildAutoRouteRanges(o, false);
  ASSERT_FALSE(v4.ok());
  EXPECT_EQ(v4.error().message(), "build IPv4 route address: invalid prefix");

  // IPv4 is handled first, so its bad exclusion has to go before the IPv6 error can be reached.
  o.inet4_route_exclude_address.clear();
  o.inet6_route_address = {IPPrefix()};
  // The exclusion is needed here: without one, the route list is copied as it stands and the
  // invalid prefix would not be noticed.
  o.inet6_route_exclude_address = Prefixes({"fdfe::/16"});
  auto v6 = BuildAutoRouteRanges(o, true);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().message(), "build IPv6 route address: invalid prefix");
}

std::vector<std::string> RangeTexts(const std::vector<UIDRange>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) out.push_back(std::to_string(r.start) + "-" + std::to_string(r.end));
  return out;
}

TEST(OptionsTest, MergesUIDRanges) {
  struct Case {
    std::vector<UIDRange> ranges;
    std::vector<std::string> want;
  };
  // The second overlapping row has 10-12 inside 5-15, so a merge must keep the larger end, 15, for
  // 14-30 to join it. The last row ends at the largest 32-bit value, where adding one to find a
  // touching range would wrap to 0.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{10, 20}, {5, 9}}, {"5-20"}},           // touching
      {{{5, 15}, {10, 12}, {14, 30}}, {"5-30"}},  // overlapping and inside
      {{{5, 8}, {10, 20}}, {"5-8", "10-20"}},   // a gap of one ID stays
      {{{7, 7}, {7, 7}}, {"7-7"}},
      {{{0, 4294967295u}, {4294967295u, 4294967295u}}, {"0-4294967295"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RangeTexts(MergeUIDRanges(c.ranges)), c.want);
}

// Covers the include list, the exclude list and both together, including the upper limit of the
// complement.
TEST(OptionsTest, ExcludedUIDRanges) {
  struct Case {
    std::vector<UIDRange> include, exclude;
    std::vector<std::string> want;
  };
  // In the unmerged row the inclusions join to 10-30; taking out 0-12 and 28-40 leaves 13-27
  // routed, so everything on either side is kept out. In the last row nothing stays routed, and
  // the complement is the full range.
  const std::vector<Case> cases = {
      {{{1000, 1999}}, {{1500, 1500}}, {"0-999", "1500-1500", "2000-4294967294"}},
      {{}, {{5, 9}, {10, 20}}, {"5-20"}},
      {{}, {}, {}},
      {{{0, 0}}, {}, {"1-4294967294"}},
      // 4294967295 is never kept out, whether included or not.
      {{{4294967294u, 4294967295u}}, {}, {"0-4294967293"}},
      {{{4294967295u, 4294967295u}}, {}, {"0-4294967294"}},
      // Exclusions reaching past the inclusions, and inclusions given unmerged.
      {{{20, 30}, {10, 25}}, {{0, 12}, {28, 40}}, {"0-12", "28-4294967294"}},
      {{{10, 20}}, {{0, 100}}, {"0-4294967294"}},
  };
  for (const auto& c : cases) {
    Options o;
    o.include_uid = c.include;
    o.exclude_uid = c.exclude;
    EXPECT_EQ(RangeTexts(ExcludedRanges(o)), c.want);
  }
}

}  // namespace
}  // namespace nimbat
