/*
 * Tests the range set and its builder in two ways. Tables of hand-picked cases pin the results at
 * the edges: first and last addresses, touching and overlapping ranges, mixed families and invalid
 * input. Two randomised tests then compare `Contains` with a plain scan over the prefixes that
 * went in. Sets are mostly compared as text, through their ranges or their prefixes, which makes a
 * failed expectation readable.
 */
#include "tarvex/common/ipset/ip_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarvex::common::ipset {
namespace {

// A parse failure is recorded but does not stop the test, so the helper still returns something:
// the invalid address, which no set contains.
IPAddr Addr(const std::string& text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : IPAddr();
}

// Goes through the builder, so the set it returns is sorted and merged.
IPSet FromPrefixes(const std::vector<std::string>& texts) {
  IPSetBuilder b;
  for (const auto& t : texts) {
    auto p = ParsePrefix(t);
    EXPECT_TRUE(p.ok()) << t;
    if (p.ok()) {
      EXPECT_TRUE(b.AddPrefix(*p).ok()) << t;
    }
  }
  return b.Build();
}

// Keeps the stored order, so comparing these texts checks sorting as well as content.
std::vector<std::string> RangeTexts(const IPSet& set) {
  std::vector<std::string> out;
  for (const auto& r : set.Ranges()) out.push_back(r.first.ToString() + "-" + r.last.ToString());
  return out;
}

std::vector<std::string> PrefixTexts(const IPSet& set) {
  std::vector<std::string> out;
  for (const auto& p : set.Prefixes()) out.push_back(p.ToString());
  return out;
}

TEST(IPSetTest, BuilderNormalises) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      // Host bits ignored; a covered prefix disappears into the wider one.
      {{"10.1.2.3/16", "10.9.9.9/8"}, {"10.0.0.0-10.255.255.255"}},
      // Touching ranges merge, disjoint ones stay apart and come out sorted.
      {{"192.0.2.128/25", "198.51.100.0/24", "192.0.2.0/25"},
       {"192.0.2.0-192.0.2.255", "198.51.100.0-198.51.100.255"}},
      {{"192.0.2.0/32", "192.0.2.2/32"}, {"192.0.2.0-192.0.2.0", "192.0.2.2-192.0.2.2"}},
      // IPv4 before IPv6 whatever the insertion order; the families never merge.
      {{"2001:db8::/32", "0.0.0.0/0", "::/0"},
       {"0.0.0.0-255.255.255.255", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      // Ranges reaching the last address of the family.
      {{"255.255.255.255/32", "255.255.255.0/24", "ffff::/16", "ffff:ffff::/32"},
       {"255.255.255.0-255.255.255.255", "ffff::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
  };
  for (const auto& c : cases) {
    auto set = FromPrefixes(c.prefixes);
    EXPECT_EQ(RangeTexts(set), c.ranges);
    auto ranges = set.Ranges();
    // The builder's output has to meet the condition that lookups depend on, also for the empty
    // set of the first case.
    EXPECT_TRUE(RangesAreNormalized(ranges));
  }
}

TEST(IPSetTest, Membership) {
  auto set = FromPrefixes({"10.1.2.3/8", "192.0.2.0/24", "2001:db8::/64", "fe80::/10",
                           "::ffff:0:0/96", "203.0.113.7/32"});
  struct Case {
    std::string addr;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.200.0.1", true},      {"10.0.0.0", true},       {"11.0.0.0", false},
      {"9.255.255.255", false},  {"192.0.2.0", true},      {"192.0.2.255", true},
      {"192.0.1.255", false},    {"192.0.3.0", false},     {"203.0.113.7", true},
      {"203.0.113.8", false},    {"2001:db8::1", true},    {"2001:db8:0:1::", false},
      {"fe80::1%eth0", true},    {"::ffff:1.2.3.4", true}, {"1.2.3.4", false},
      {"::ffff:10.0.0.1", true}, {"::1", false},           {"0.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.Contains(Addr(c.addr)), c.want) << c.addr;
  EXPECT_FALSE(set.Contains(IPAddr()));

  // An IPv4 prefix holds no IPv4-mapped IPv6 address, and the reverse.
  auto v4_all = FromPrefixes({"0.0.0.0/0"});
  EXPECT_TRUE(v4_all.Contains(Addr("1.2.3.4")));
  EXPECT_FALSE(v4_all.Contains(Addr("::ffff:1.2.3.4")));
  // A default set has no ranges, so the lookup must return before it reads a first one.
  EXPECT_FALSE(IPSet().Contains(Addr("1.2.3.4")));
}

TEST(IPSetTest, RangesAddressesAndPrefixes) {
  IPSetBuilder b;
  ASSERT_TRUE(b.AddRange(Addr("10.0.0.1"), Addr("10.0.0.6")).ok());
  ASSERT_TRUE(b.AddAddr(Addr("2001:db8::1")).ok());
  ASSERT_TRUE(b.AddRange(Addr("::"), Addr("::3")).ok());
  // The refused calls from here on must leave the builder untouched; the prefix list below would
  // show anything they had added.
  EXPECT_EQ(b.AddRange(Addr("10.0.0.9"), Addr("10.0.0.8")).error().message(), "invalid IP range");
  // The ends look like neighbours, but the second is an IPv6 address, so the range spans two
  // families.
  EXPECT_EQ(b.AddRange(Addr("10.0.0.1"), Addr("::ffff:10.0.0.2")).error().message(),
            "invalid IP range");
  EXPECT_EQ(b.AddPrefix(IPPrefix(Addr("10.0.0.0"), 33)).error().message(), "invalid prefix");
  EXPECT_EQ(b.AddAddr(IPAddr()).error().message(), "invalid IP address");
  auto set = b.Build();
  // A range that is not aligned needs several prefixes: .1 and .6 stand alone, .2-.3 and .4-.5
  // form pairs. `::` to `::3` is an aligned block of four and needs just one.
  EXPECT_EQ(PrefixTexts(set),
            (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32",
                                      "::/126", "2001:db8::1/128"}));
  // A whole family has to come out as a single /0, the case where the host part is as wide as the
  // address.
  EXPECT_EQ(PrefixTexts(FromPrefixes({"0.0.0.0/0", "::/0"})),
            (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
}

TEST(IPSetTest, RemovesPrefixes) {
  // Each step adds ("+") or removes ("-") a prefix, in order.
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {{"+0.0.0.0/0", "-10.0.0.0/8"},
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      // Host bits of the removed prefix are ignored.
      {{"+10.0.0.0/8", "-10.1.2.3/16"},
       {"10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13", "10.16.0.0/12", "10.32.0.0/11",
        "10.64.0.0/10", "10.128.0.0/9"}},
      // Removing everything, nothing, or what was never added.
      {{"+10.0.0.0/8", "-0.0.0.0/0"}, {}},
      {{"-10.0.0.0/8"}, {}},
      {{"+10.0.0.0/8", "-192.168.0.0/16"}, {"10.0.0.0/8"}},
      // The first and last address of each family.
      {{"+0.0.0.0/29", "-0.0.0.0/32"}, {"0.0.0.1/32", "0.0.0.2/31", "0.0.0.4/30"}},
      {{"+255.255.255.248/29", "-255.255.255.255/32"},
       {"255.255.255.248/30", "255.255.255.252/31", "255.255.255.254/32"}},
      {{"+::/0", "-8000::/1", "-::/1"}, {}},
      {{"+::/0", "-::/1"}, {"8000::/1"}},
      // A removal cuts through overlapping additions alike; a later addition comes back.
      {{"+10.0.0.0/8", "+10.0.0.0/16", "-10.0.0.0/9", "+10.0.1.0/24"},
       {"10.0.1.0/24", "10.128.0.0/9"}},
      // The families stay apart.
      {{"+10.0.0.0/8", "+2001:db8::/32", "-2001:db8::/33", "-::ffff:10.0.0.0/104"},
       {"10.0.0.0/8", "2001:db8:8000::/33"}},
  };
  for (const auto& c : cases) {
    IPSetBuilder b;
    for (const auto& step : c.steps) {
      // The first character is the sign; the prefix text starts after it.
      auto p = ParsePrefix(step.substr(1));
      ASSERT_TRUE(p.ok()) << step;
      ASSERT_TRUE((step[0] == '+' ? b.AddPrefix(*p) : b.RemovePrefix(*p)).ok()) << step;
    }
    // `steps.back()` labels a failure, so every case needs at least one step.
    EXPECT_EQ(PrefixTexts(b.Build()), c.prefixes) << c.steps.back();
  }
  IPSetBuilder b;
  // 129 is one more than an IPv6 address has bits.
  EXPECT_EQ(b.RemovePrefix(IPPrefix(Addr("::"), 129)).error().message(), "invalid prefix");
  EXPECT_EQ(b.RemovePrefix(IPPrefix()).error().message(), "invalid prefix");
}

TEST(IPSetTest, StoredRangesAreTakenAsTheyStand) {
  auto r = [](const std::string& a, const std::string& b) { return IPRange{Addr(a), Addr(b)}; };
  // Deliberately in descending order: `FromRanges` accepts it because each range is sound by
  // itself, and the order has to survive unchanged.
  const std::vector<IPRange> unsorted = {r("10.0.0.0", "10.0.0.255"), r("1.0.0.0", "1.0.0.255")};
  auto set = IPSet::FromRanges(unsorted);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(RangeTexts(*set),
            (std::vector<std::string>{"10.0.0.0-10.0.0.255", "1.0.0.0-1.0.0.255"}));
  EXPECT_FALSE(RangesAreNormalized(unsorted));

  struct Case {
    std::vector<IPRange> ranges;
    bool normalized;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{r("1.0.0.0", "1.0.0.255"), r("1.0.1.0", "1.0.1.9"), r("::1", "::2")}, true},  // touching
      {{r("1.0.0.0", "1.0.0.255"), r("1.0.0.255", "1.0.1.9")}, false},                // overlap
      {{r("::1", "::2"), r("1.0.0.0", "1.0.0.255")}, false},                          // v6 first
      {{r("1.0.0.9", "1.0.0.1")}, false},                                             // backwards
      {{r("1.0.0.1", "::2")}, false},                                                 // families
      {{{IPAddr(), IPAddr()}}, false},                                                // invalid
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(RangesAreNormalized(cases[i].ranges), cases[i].normalized) << "case " << i;
  }
  // The first range is sound, so the error must name index 1.
  auto bad = IPSet::FromRanges(std::vector<IPRange>{r("1.0.0.0", "1.0.0.1"), {IPAddr(), IPAddr()}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid IP range [1]");
}

TEST(IPSetTest, AgreesWithPrefixListOnRandomAddresses) {
  // The fixed seed lets a failing round be repeated.
  std::mt19937 rng(7);
  // Addresses drawn from a small space so that hits, misses and edges all come up.
  auto random_v4 = [&] {
    // Third octet 0 to 3 and any fourth octet: 1024 possible addresses.
    return IPAddr::V4(10, 0, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()));
  };
  auto random_v6 = [&] {
    std::array<uint8_t, 16> b{};
    // Only the first and the last two bytes are ever set, which again leaves 1024 addresses.
    b[0] = 0x20;
    b[14] = static_cast<uint8_t>(rng() % 4);
    b[15] = static_cast<uint8_t>(rng());
    return IPAddr::V6(b);
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<IPPrefix> prefixes;
    IPSetBuilder b;
    // Between 0 and 11 prefixes, so the empty set is tried too.
    for (int i = rng() % 12; i > 0; --i) {
      bool v4 = rng() % 2;
      // Lengths run from 22 to 32 and from 118 to 128, which leaves 0 to 10 host bits in both
      // families. The shortest prefix thus covers all 1024 addresses of its family's space, the
      // longest a single one.
      IPPrefix p(v4 ? random_v4() : random_v6(),
                 static_cast<int>(v4 ? 22 + rng() % 11 : 118 + rng() % 11));
      prefixes.push_back(p);
      ASSERT_TRUE(b.AddPrefix(p).ok());
    }
    auto set = b.Build();
    ASSERT_TRUE(RangesAreNormalized(set.Ranges()));
    for (int i = 0; i < 200; ++i) {
      IPAddr a = rng() % 2 ? random_v4() : random_v6();
      bool want = false;
      // The reference answer: an address belongs to the set exactly when one of the original
      // prefixes contains it, with no sorting or merging involved.
      for (const auto& p : prefixes) want = want || p.Contains(a);
      ASSERT_EQ(set.Contains(a), want) << a.ToString();
    }
    // The covering prefixes rebuild the same ranges.
    IPSetBuilder again;
    // A prefix too many, too few or too wide in `Prefixes` would change the ranges on the way
    // back.
    for (const auto& p : set.Prefixes()) ASSERT_TRUE(again.AddPrefix(p).ok());
    ASSERT_EQ(RangeTexts(again.Build()), RangeTexts(set));
  }
}

TEST(IPSetTest, RemovalAgreesWithStepsOnRandomAddresses) {
  std::mt19937 rng(11);
  auto random_v4 = [&] {
    return IPAddr::V4(10, 0, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()));
  };
  for (int round = 0; round < 200; ++round) {
    struct Step {
      bool add;
      IPPrefix prefix;
    };
    std::vector<Step> steps;
    IPSetBuilder b;
    for (int i = rng() % 12; i > 0; --i) {
      // About two steps in three add. Lengths go from 20 to 32, so a single removal can be wide
      // enough to clear everything added before it.
      Step s{rng() % 3 != 0, IPPrefix(random_v4(), static_cast<int>(20 + rng() % 13))};
      steps.push_back(s);
      ASSERT_TRUE((s.add ? b.AddPrefix(s.prefix) : b.RemovePrefix(s.prefix)).ok());
    }
    auto set = b.Build();
    ASSERT_TRUE(RangesAreNormalized(set.Ranges()));
    for (int i = 0; i < 200; ++i) {
      IPAddr a = random_v4();
      // Starts out as absent, which is right for an address that no step covers and for removals
      // with nothing before them.
      bool want = false;
      for (const auto& s : steps) {
        if (s.prefix.Contains(a)) want = s.add;  // the last step that covers it decides
      }
      ASSERT_EQ(set.Contains(a), want) << a.ToString();
    }
  }
}

}  // namespace
}  // namespace tarvex::common::ipset
