/*
 * Checks the set through its public calls: sets are built from domains, rules or ready keys, then
 * asked for matches, for their keys and for their stored bytes. Expected answers come from
 * hand-written tables and, for random names, from a plain string matcher that shares no code with
 * the trie. Most stored forms pass through one helper that also rejects leftover bytes. Malformed,
 * shortened and altered forms are then given to the reader, which has to return an error or a set
 * that can still be queried.
 */
#include "tarvex/common/tvx/succinct_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarvex::common::tvx {
namespace {

using Strings = std::vector<std::string>;

// A failed build is reported and replaced by the empty set, so the calling test goes on without
// dereferencing an error.
SuccinctDomainSet Domains(const Strings& exact, const Strings& suffixes) {
  auto set = SuccinctDomainSet::FromDomains(exact, suffixes);
  EXPECT_TRUE(set.ok()) << set.error().message();
  return set.ok() ? std::move(*set) : SuccinctDomainSet();
}

SuccinctDomainSet AdGuard(const Strings& rules) {
  auto set = SuccinctDomainSet::FromAdGuardRules(rules);
  EXPECT_TRUE(set.ok()) << set.error().message();
  return set.ok() ? std::move(*set) : SuccinctDomainSet();
}

std::vector<uint8_t> Stored(const SuccinctDomainSet& set) {
  std::vector<uint8_t> out;
  set.Write(&out);
  return out;
}

// Read stops at the end of one set and leaves the rest to its caller. Turning unread bytes into an
// error makes each round trip also check that writer and reader agree on the length.
Result<SuccinctDomainSet> ReadAll(const std::vector<uint8_t>& bytes) {
  ByteReader in(bytes);
  auto set = SuccinctDomainSet::Read(in);
  if (set.ok() && in.Remaining() != 0) return Error::New("bytes left after the set");
  return set;
}

struct MatchCase {
  std::string name;
  bool want;
};

void ExpectMatches(const SuccinctDomainSet& set, const std::vector<MatchCase>& cases,
                   bool adguard) {
  for (const auto& c : cases) {
    bool got = adguard ? set.MatchAdGuard(c.name) : set.Match(c.name);
    EXPECT_EQ(got, c.want) << "name \"" << c.name << "\"";
  }
}

// Shared by two tests, so that both ways of storing suffix example.net face the same names.
// cdn.example fails because the dotted suffix needs its dot, badexample.net because the undotted
// one matches only the whole name or after a dot, and .example.net passes because nothing has to
// stand before that dot.
const std::vector<MatchCase> kMixedCases = {
    {"example.org", true},
    {"a.cdn.example", true},
    {"example.net", true},
    {"mail.example.net", true},
    {"mail.example.org", false},
    {"cdn.example", false},
    {"badexample.net", false},
    {"x.y.cdn.example", true},
    {"example.org.", false},
    {"net", false},
    {"", false},
    {".example.net", true},
};

TEST(SuccinctDomainSetTest, ExactAndBothSuffixKinds) {
  ExpectMatches(Domains({"example.org"}, {".cdn.example", "example.net"}), kMixedCases, false);
}

TEST(SuccinctDomainSetTest, OlderSuffixEncodingBehavesAlike) {
  // Suffix example.net written as the exact key plus the dotted suffix.
  auto set = Domains({"example.org", "example.net"}, {".cdn.example", ".example.net"});
  ExpectMatches(set, kMixedCases, false);
}

TEST(SuccinctDomainSetTest, KeysAndStoredBytesFollowTheConstruction) {
  auto set = Domains({"example.org"}, {".cdn.example", "example.net"});
  EXPECT_EQ(set.Keys(), (Strings{"elpmaxe.ndc.\r", "gro.elpmaxe", "ten.elpmaxe\n"}));

  // Keys "a" and "b": root with two children, both leaves. Bitmap bits 0 0 1 1 1, leaves bits
  // 1 and 2.
  auto small = SuccinctDomainSet::FromKeys({"b", "a", "b"});
  // Each list starts with its count, and each word has its highest byte first. Leaves 1 and 2 give
  // 2 + 4 = 6; 1 bits at positions 2, 3 and 4 give 4 + 8 + 16 = 28, or 0x1c. The second b leaves
  // no trace, because duplicates are removed.
  std::vector<uint8_t> want = {0,                                // reserved
                               1, 0,   0,  0, 0, 0, 0, 0, 6,     // leaves
                               1, 0,   0,  0, 0, 0, 0, 0, 0x1c,  // label bitmap
                               2, 'a', 'b'};                     // labels
  EXPECT_EQ(Stored(small), want);
  EXPECT_EQ(small.NodeCount(), 3u);
}

TEST(SuccinctDomainSetTest, EmptyEntries) {
  auto bad = SuccinctDomainSet::FromDomains(Strings{"a.com"}, Strings{"b.com", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "domain_suffix[1]: empty suffix");

  auto bad_rule = SuccinctDomainSet::FromAdGuardRules(Strings{""});
  ASSERT_FALSE(bad_rule.ok());
  EXPECT_EQ(bad_rule.error().message(), "adguard rule[0]: empty rule");

  SuccinctDomainSet none;
  EXPECT_FALSE(none.Match("example.com"));
  EXPECT_FALSE(none.MatchAdGuard("example.com"));
  auto empty = Domains({}, {});
  EXPECT_FALSE(empty.Match("example.com"));
  EXPECT_FALSE(empty.Match(""));
}

TEST(SuccinctDomainSetTest, NonAsciiNamesReverseByCharacter) {
  EXPECT_EQ(ReverseDomain("ab.\xc3\xa9"), "\xc3\xa9.ba");
  // Invalid sequences: each stray byte is a character of its own.
  EXPECT_EQ(ReverseDomain("a\xff\xc3"),
            "\xc3\xff"
            "a");
  EXPECT_EQ(ReverseDomain("\xe0\x80\x80"), "\x80\x80\xe0");  // overlong: bytes

  auto set = Domains({"\xc3\xa9t\xc3\xa9.fr"}, {"\xe4\xbe\x8b.cn", "bad\xff.net"});
  ExpectMatches(set,
                {{"\xc3\xa9t\xc3\xa9.fr", true},
                 {"a.\xc3\xa9t\xc3\xa9.fr", false},
                 {"x.\xe4\xbe\x8b.cn", true},
                 {"\xe4\xbe\x8b.cn", true},
                 {"a\xe4\xbe\x8b.cn", false},
                 {"bad\xff.net", true},
                 {"a.bad\xff.net", true},
                 {"bad.net", false}},
                false);
}

TEST(SuccinctDomainSetTest, AdGuardRules) {
  auto set =
      AdGuard({"||example.com^", "|ads.", "*.tracker^", "banner", "|exact.org^", "suffix.org^"});
  ExpectMatches(set,
                {
                    {"example.com", true},
                    {"sub.example.com", true},
                    {"myexample.com", false},
                    {"example.com.cn", false},
                    {"ads", true},
                    {"ads.example.net", true},
                    {"myads.example.net", false},
                    {"example.ads.net", false},
                    {"a.tracker", true},
                    {"x.y.tracker", true},
                    {"tracker", false},
                    {"banner", true},
                    {"banner.net", true},
                    {"mybanner.net", true},
                    {"banners.net", false},
                    {"exact.org", true},
                    {"www.exact.org", false},
                    {"suffix.org", true},
                    {"mysuffix.org", true},
                    {"suffix.org.net", false},
                    {"unrelated.net", false},
                },
                true);
}

TEST(SuccinctDomainSetTest, AdGuardWildcardStandsForOneLabel) {
  // The wildcard takes the name up to the next dot (in reversed order) or, with no dot left,
  // nothing; a key that ends right after it matches then and there.
  ExpectMatches(AdGuard({"|*.cdn.example^"}),
                {{"a.cdn.example", true}, {"cdn.example", false}, {"x.a.cdn.example", false}},
                true);
  ExpectMatches(AdGuard({"||*.cdn.example^"}),
                {{"x.a.cdn.example", true}, {"y.x.a.cdn.example", true}, {"cdn.example", false}},
                true);
  // Reading from the right, the wildcard takes b from ads.a.b.example, after which the key wants
  // .sda but the name goes on with .a. In ads.example no dot is left, so it takes nothing and the
  // dot wanted next is absent.
  ExpectMatches(AdGuard({"||ads.*.example^"}),
                {{"ads.x.example", true}, {"ads.example", false}, {"ads.a.b.example", false}},
                true);
  // After elpmaxe. neither name has a dot left, so the wildcard takes nothing and gmi must follow
  // at once; img1.example offers 1 first and fails.
  ExpectMatches(AdGuard({"||img*.example^"}), {{"img.example", true}, {"img1.example", false}},
                true);
}

// Reference semantics of the domain keys, entry by entry.
bool NaiveMatch(const Strings& exact, const Strings& suffixes, const std::string& name) {
  // The size test comes first because the subtraction is unsigned and would wrap for a name
  // shorter than the tail.
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const auto& d : exact) {
    if (name == d) return true;
  }
  for (const auto& s : suffixes) {
    if (s[0] == '.' ? ends_with(name, s) : (name == s || ends_with(name, "." + s))) return true;
  }
  return false;
}

TEST(SuccinctDomainSetTest, AgreesWithNaiveMatcherOnRandomNames) {
  std::mt19937 rng(20240611);
  // Whole characters only (ASCII, a two-byte character, a stray byte), so that byte suffixes of
  // a name always start on a character boundary.
  const Strings alphabet = {"a", "b", "c", ".", ".", "\xc3\xa9", "\xff"};
  auto random_text = [&](size_t max_len) {
    std::string s;
    size_t len = std::uniform_int_distribution<size_t>(0, max_len)(rng);
    for (size_t i = 0; i < len; ++i) {
      s += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    }
    return s;
  };
  size_t checked = 0, matched = 0;
  for (int round = 0; round < 100; ++round) {
    Strings exact, suffixes;
    size_t n = std::uniform_int_distribution<size_t>(0, 150)(rng);
    for (size_t i = 0; i < n; ++i) {
      std::string t = random_text(7);
      if (rng() % 2) {
        // An empty text is kept as an exact domain, where it matches the empty name. It is left
        // out of the suffixes, where one empty entry would fail the whole build.
        exact.push_back(t);
      } else if (!t.empty()) {
        suffixes.push_back(t);
      }
    }
    auto set = Domains(exact, suffixes);
    for (int i = 0; i < 1000; ++i) {
      std::string name = random_text(9);
      bool want = NaiveMatch(exact, suffixes, name);
      ASSERT_EQ(set.Match(name), want) << "round " << round << " name \"" << name << "\"";
      ++checked;
      matched += want;
    }
    // The stored form reads back to the same keys.
    auto back = ReadAll(Stored(set));
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_EQ(back->Keys(), set.Keys());
  }
  EXPECT_EQ(checked, 100000u);
  // Both answers are well represented.
  EXPECT_GT(matched, checked / 10);
  // Of 100000 names, more than 10000 and fewer than 90000 must match, so agreement cannot come
  // from a set that nearly always gives one answer.
  EXPECT_LT(matched, checked * 9 / 10);
}

TEST(SuccinctDomainSetTest, StoredFormRoundTrip) {
  Strings suffixes;
  for (int i = 0; i < 500; ++i) suffixes.push_back("host" + std::to_string(i * 7919) + ".test");
  auto set = Domains({"example.org"}, suffixes);
  auto back = ReadAll(Stored(set));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Keys(), set.Keys());
  EXPECT_EQ(Stored(*back), Stored(set));
  EXPECT_TRUE(back->Match("www.host7919.test"));
  EXPECT_FALSE(back->Match("host7918.test"));

  // A set stored without any node is the empty set.
  auto none = ReadAll({0, 0, 0, 0});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->Match("a"));
  EXPECT_EQ(none->NodeCount(), 0u);
}

TEST(SuccinctDomainSetTest, WideNodes) {
  // Nodes with up to 256 children stretch the select index: runs of 0 bits far longer than one
  // word between two 1 bits.
  std::vector<std::string> keys;
  // The step 1 + a % 7 varies the width of the second level: a = 0 gives all 256 children, a = 6
  // steps by 7 and gives 37. Each one-byte key also begins longer keys, so inner nodes are leaves
  // too.
  for (int a = 0; a < 256; ++a) {
    keys.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; b += 1 + a % 7) {
      keys.push_back(std::string(1, static_cast<char>(a)) + static_cast<char>(b));
    }
  }
  auto set = SuccinctDomainSet::FromKeys(keys);
  // std::string compares its bytes as unsigned, which gives the ascending byte order of Keys() for
  // bytes of 128 and above as well.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(set.Keys(), keys);
  auto back = ReadAll(Stored(set));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Keys(), keys);
}

TEST(SuccinctDomainSetTest, HostileStoredForms) {
  auto word = [](uint64_t v) {
    std::vector<uint8_t> out;
    AppendUint64(&out, v);
    return out;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Eight continuation bytes without payload shift the final 1 by 56 bits, giving 2^56 =
  // 72057594037927936.
  std::vector<uint8_t> huge_count = {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // The prefix {0, 0, 1} is the reserved byte, no leaf words and one bitmap word, whose bits are
  // read from the lowest up. 0b11100 has two edges and three nodes, so it needs two labels. 0b1100
  // has two edges but only two nodes where three are needed, and is refused for its shape before
  // its label count. In 0b101 the edge at position 1 belongs to node 1 and leads to 1 + 1 - 1 = 1,
  // the node itself.
  const std::vector<Case> cases = {
      {"empty input", {}, "unexpected end of data"},
      {"huge leaves count", huge_count,
       "leaves: slice length: 72057594037927936 elements "
       "exceed the limit"},
      {"leaves past the end",
       {0, 2, 1, 2, 3},
       "leaves: slice length: 2 elements exceed the "
       "data left"},
      {"varint too long",
       {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
       "leaves: slice length: varint overflows 64 bits"},
      {"labels past the end", join({{0, 0, 1}, word(1), {5, 'a'}}),
       "labels: slice length: 5 elements exceed the data left"},
      // Bits 1 0 1: node 1 would be its own child.
      {"cycle", join({{0, 0, 1}, word(0b101), {1, 'a'}}),
       "invalid domain set: node entered from a later node"},
      {"label count", join({{0, 0, 1}, word(0b11100), {1, 'a'}}),
       "invalid domain set: label count does not match the bitmap"},
      {"shape", join({{0, 0, 1}, word(0b1100), {1, 'a'}}),
       "invalid domain set: bitmap is not a trie"},
      {"labels without nodes", join({{0, 0, 1}, word(0), {1, 'a'}}),
       "invalid domain set: labels without nodes"},
      {"unsorted labels", join({{0, 0, 1}, word(0b11100), {2, 'b', 'a'}}),
       "invalid domain set: labels of a node out of order"},
      {"repeated label", join({{0, 0, 1}, word(0b11100), {2, 'a', 'a'}}),
       "invalid domain set: labels of a node out of order"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.bytes);
    ASSERT_FALSE(got.ok()) << c.what;
    // The full text is compared, which also fixes the check that reports first when a form breaks
    // several rules.
    EXPECT_EQ(got.error().message(), c.error) << c.what;
  }
}

TEST(SuccinctDomainSetTest, TruncatedAndMutatedStoredFormsNeverCrash) {
  auto set = AdGuard({"||a*.example^", "|b.", "*.c^", "d", "||e.f.g^"});
  auto bytes = Stored(set);
  // Each shorter length must fail: counts stand before their data, so a cut leaves a count unread
  // or a list short of it.
  for (size_t len = 0; len < bytes.size(); ++len) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
    EXPECT_FALSE(ReadAll(cut).ok()) << "length " << len;
  }
  const Strings names = {"a.example", "ax.example", "b.c", "x.c", "d", "e.f.g", "", "..", "*"};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The value is applied by XOR: 0x00 leaves the form intact and so runs the good set through
    // the same lookups, 0xff inverts the whole byte.
    for (uint8_t v : {0x00, 0x01, 0x2a, 0x80, 0xff}) {
      auto mutated = bytes;
      mutated[i] ^= v;
      // Read is called directly because an altered count may end the set early, and leftover bytes
      // are no reason to skip the lookups.
      ByteReader in(mutated);
      auto got = SuccinctDomainSet::Read(in);
      if (!got.ok()) continue;
      for (const auto& name : names) {
        (void)got->Match(name);
        (void)got->MatchAdGuard(name);
      }
      (void)got->Keys();
    }
  }
}

}  // namespace
}  // namespace tarvex::common::tvx
