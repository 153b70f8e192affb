#include "tarvex/route/rule/item.h"

#include <random>

#include <gtest/gtest.h>

#include "tarvex/route/rule/internal/text.h"
#include "tarvex/route/rule/rule_test_support.h"

namespace tarvex::route::rule {
namespace {

using adapter::InboundContext;
using testing::Addr;
using testing::FakeRouter;
using testing::ToAddr;
using testing::ToDomain;

// Unwraps the result without looking at it, so it suits only lists that are expected to build.
// Error paths call the factory directly.
std::shared_ptr<DomainItem> Domains(std::vector<std::string> domains,
                                    std::vector<std::string> suffixes) {
  return NewDomainItem(domains, suffixes).value();
}

TEST(DomainItemTest, ExactNamesAndBothSuffixForms) {
  // A suffix with a leading dot covers only names below it: ".cdn.example" takes a.cdn.example but
  // not cdn.example. Without the dot it covers the name itself and everything below, still on a
  // label boundary, so "example.net" takes mail.example.net but not badexample.net. An entry in
  // the first list matches the whole name only.
  auto item = Domains({"example.org"}, {".cdn.example", "example.net"});
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"example.org", true},      {"a.cdn.example", true},     {"example.net", true},
      {"mail.example.net", true}, {"mail.example.org", false}, {"cdn.example", false},
      {"badexample.net", false},  {"x.y.cdn.example", true},   {"example.org.evil", false},
  };
  for (const auto& c : cases) {
    auto m = ToDomain(c.name);
    EXPECT_EQ(item->Match(m), c.want) << c.name;
  }
}

TEST(DomainItemTest, WhereTheDomainComesFromAndCase) {
  auto item = Domains({}, {"example.net"});
  // The sniffed domain wins over the destination.
  auto sniffed = ToAddr("192.0.2.1");
  // The destination is an address that no suffix could match, so a true answer can come only from
  // this field.
  sniffed.domain = "www.example.net";
  EXPECT_TRUE(item->Match(sniffed));
  // An address destination with no domain: every domain item answers false.
  auto bare = ToAddr("192.0.2.1");
  EXPECT_FALSE(item->Match(bare));
  EXPECT_FALSE(NewDomainKeywordItem({"example"})->Match(bare));
  // The expression accepts any text, even an empty one, so false shows that the item gives up
  // before running it when there is no name.
  EXPECT_FALSE(NewDomainRegexItem({".*"}).value()->Match(bare));
  // The tested name is lower-cased, the configured one is not.
  auto upper = ToDomain("WWW.Example.NET");
  EXPECT_TRUE(item->Match(upper));
  auto lower = ToDomain("example.net");
  EXPECT_FALSE(Domains({"Example.net"}, {})->Match(lower));
  EXPECT_FALSE(NewDomainKeywordItem({"Example"})->Match(lower));
  // Non-ASCII letters are lower-cased too.
  auto unicode = ToDomain("ÄPFEL.Example.NET");
  EXPECT_TRUE(Domains({"äpfel.example.net"}, {})->Match(unicode));
}

// The item against the rules written out one by one, on random sets and names drawn from a
// small alphabet so that suffix relations are frequent.
TEST(DomainItemTest, AgreesWithANaiveMatcher) {
  // A fixed seed makes every run draw the same sets and names, so a failure can be repeated.
  std::mt19937 rng(7);
  auto label = [&] {
    // The capital "A" serves two purposes: in a tested name it must be lowered before comparison,
    // and in a configured name it makes an entry that no lowered name can equal.
    static const char* kLabels[] = {"a", "b", "ab", "ba", "x", "xa", "A"};
    return std::string(kLabels[rng() % 7]);
  };
  auto name = [&] {
    std::string n = label();
    // Adds zero to three labels in front of the first one, so names have one to four labels and
    // are never empty.
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) n = label() + "." + n;
    return n;
  };
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> domains, suffixes;
    for (int i = 0; i < 8; ++i) domains.push_back(name());
    // About half of the suffixes get the leading dot, so both forms meet in one set. Nothing
    // removes repeats or overlaps such as "a" beside "b.a", and the item has to cope with them.
    for (int i = 0; i < 8; ++i) suffixes.push_back(rng() % 2 ? "." + name() : name());
    auto item = Domains(domains, suffixes);
    for (int i = 0; i < 500; ++i) {
      std::string tested = name();
      std::string lower = tested;
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      // Lowering byte by byte is enough here, as the labels are plain ASCII.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool want = false;
      for (const auto& d : domains) want = want || lower == d;
      for (const auto& s : suffixes) {
        // Reading the first character is fine because no generated suffix is empty. For example,
        // ".a" accepts "b.a" but not "a", while "a" accepts both "a" and "b.a" but not "ba", since
        // the dot is put back before the ending is compared.
        if (s[0] == '.')
          want = want || ends_with(lower, s);
        else
          want = want || lower == s || ends_with(lower, "." + s);
      }
      auto m = ToDomain(tested);
      // ASSERT ends the test at the first disagreement; with 20 rounds of 500 names, EXPECT could
      // print thousands of lines for one fault. The message carries the name and the set's
      // description.
      ASSERT_EQ(item->Match(m), want) << tested << " in " << item->String();
    }
  }
}

TEST(DomainItemTest, EmptySuffixMatchesNamesEndingInADot) {
  // The first two tested names differ only in the final dot, and only the dotted one matches. The
  // exact name still matches beside the suffix entry, so the two lists work independently.
  auto item = Domains({"a.test"}, {""});
  auto dotted = ToDomain("b.test.");
  auto plain = ToDomain("b.test");
  auto exact = ToDomain("a.test");
  EXPECT_TRUE(item->Match(dotted));
  EXPECT_FALSE(item->Match(plain));
  EXPECT_TRUE(item->Match(exact));
}

TEST(DomainItemTest, KeywordAndUnanchoredRegex) {
  // A keyword may sit anywhere in the name, and one hit from the list is enough: "ads" is found in
  // the middle of cdn.ads.example.
  auto keyword = NewDomainKeywordItem({"tracker", "ads"});
  auto hit = ToDomain("cdn.ads.example");
  auto miss = ToDomain("cdn.example");
  EXPECT_TRUE(keyword->Match(hit));
  EXPECT_FALSE(keyword->Match(miss));

  // Expressions are searched for within the name, not matched against all of it, so "tracker" is
  // found in a.tracker.example. An anchor still holds: xcdn42.example fails because "cdn" is not
  // at its start.
  auto regex = NewDomainRegexItem({"^cdn[0-9]+\\.", "tracker"}).value();
  auto numbered = ToDomain("cdn42.example");
  auto inner = ToDomain("a.tracker.example");
  auto other = ToDomain("xcdn42.example");
  EXPECT_TRUE(regex->Match(numbered));
  EXPECT_TRUE(regex->Match(inner));
  EXPECT_FALSE(regex->Match(other));

  // One bad expression fails the whole build. The number in the message is the zero-based position
  // in the list, so the second entry is reported as 1.
  auto bad = NewDomainRegexItem({"ok", "(unclosed"});
  ASSERT_FALSE(bad.ok());
  // Calling rfind with position 0 tests for a prefix. Only our own part of the message is pinned,
  // leaving the wording of the cause free.
  EXPECT_EQ(bad.error().message().rfind("parse expression 1: ", 0), 0u) << bad.error().message();
}

TEST(AdGuardItemTest, BasicRules) {
  // The "||" form reaches names below ads.example, whereas the single "|" ties the rule to the
  // start of the name.
  auto item = NewAdGuardDomainItem({"||ads.example^", "|exact.test^"}).value();
  auto sub = ToDomain("x.ads.example");
  auto exact = ToDomain("exact.test");
  auto other = ToDomain("example.org");
  EXPECT_TRUE(item->Match(sub));
  EXPECT_TRUE(item->Match(exact));
  EXPECT_FALSE(item->Match(other));
  // A refused entry fails the whole list, although the first rule has the same form as one
  // accepted above.
  EXPECT_FALSE(NewAdGuardDomainItem({"||a.test^", ""}).ok());
}

TEST(IPCIDRItemTest, PrefixesAddressesAndParseErrors) {
  auto item = NewIPCIDRItem(false, {"10.1.2.3/8", "192.0.2.7", "2001:db8::/32"}).value();
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.200.0.1", true}, {"11.0.0.1", false},   {"192.0.2.7", true},
      {"192.0.2.8", false}, {"2001:db8::1", true}, {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto m = ToAddr(c.addr);
    EXPECT_EQ(item->Match(m), c.want) << c.addr;
  }
  // An IPv4 prefix has at most 32 bits, so 33 is refused; the message gives the zero-based index
  // of the entry.
  auto bad = NewIPCIDRItem(false, {"192.0.2.0/33"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse [0]: ", 0), 0u) << bad.error().message();
  auto second = NewIPCIDRItem(true, {"10.0.0.0/8", "nonsense"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("parse [1]: ", 0), 0u);
}

TEST(IPCIDRItemTest, ResolvedAddressesAcceptEmptyAndMatchSource) {
  auto item = NewIPCIDRItem(false, {"198.51.100.0/24"}).value();
  auto m = ToDomain("a.test");
  EXPECT_FALSE(item->Match(m));  // no addresses, accept-empty off
  // With a domain destination and nothing resolved there is no address to test, so this flag alone
  // decides the answer.
  m.ip_cidr_accept_empty = true;
  EXPECT_TRUE(item->Match(m));
  m.destination_addresses = {Addr("192.0.2.1"), Addr("198.51.100.9")};
  EXPECT_TRUE(item->Match(m));
  m.destination_addresses = {Addr("192.0.2.1")};
  EXPECT_FALSE(item->Match(m));  // addresses exist, none inside: accept-empty is not consulted

  // A rule-set item asking for source tests turns destination items into source items.
  auto from_source = ToAddr("192.0.2.1");
  from_source.source = Destination(Addr("198.51.100.20"), 1000);
  EXPECT_FALSE(item->Match(from_source));
  from_source.ip_cidr_match_source = true;
  EXPECT_TRUE(item->Match(from_source));
}

TEST(PortRangeItemTest, ParsingTable) {
  // Both ends belong to the range, so 2001 is the first port past "1000:2000". A missing start
  // means 0 and a missing end 65535, which makes ":" cover every port. A reversed range such as
  // "2000:1000" is accepted but contains nothing. With several ranges, one hit is enough.
  struct Case {
    std::vector<std::string> texts;
    uint16_t port;
    bool want;
  } valid[] = {
      {{"1000:2000"}, 1500, true},
      {{"1000:2000"}, 2001, false},
      {{":1024"}, 0, true},
      {{"8000:"}, 65535, true},
      {{":"}, 7, true},
      {{"2000:1000"}, 1500, false},
      {{"1:2", "5:6"}, 6, true},
  };
  for (const auto& c : valid) {
    auto item = NewPortRangeItem(false, c.texts);
    // The result is dereferenced below, so a failed parse has to stop the test here.
    ASSERT_TRUE(item.ok()) << c.texts[0];
    auto m = ToDomain("a.test", c.port);
    EXPECT_EQ((*item)->Match(m), c.want) << c.texts[0] << " " << c.port;
  }
  // has_cause tells whether the message goes on after the quoted text. "443" and "80-90" have no
  // colon and are refused for their form alone. The others have a colon but a part that is not a
  // 16-bit port number, such as 70000, and the number's own error follows.
  struct Bad {
    const char* text;
    bool has_cause;
  } invalid[] = {
      {"443", false}, {"80-90", false}, {"1:70000", true}, {"a:1", true}, {"1:2:3", true}};
  for (const auto& c : invalid) {
    auto item = NewPortRangeItem(false, {c.text});
    ASSERT_FALSE(item.ok()) << c.text;
    std::string head = std::string("bad port range: ") + c.text;
    if (c.has_cause) {
      EXPECT_EQ(item.error().message().rfind(head + ": ", 0), 0u) << item.error().message();
    } else {
      EXPECT_EQ(item.error().message(), head);
    }
  }
}

TEST(PortItemTest, SourceAndDestination) {
  auto m = ToDomain("a.test", 443);
  EXPECT_TRUE(NewPortItem(false, {80, 443})->Match(m));
  // Port 443 is listed but is the destination port, so the source form must not see it.
  EXPECT_FALSE(NewPortItem(true, {80, 443})->Match(m));
  EXPECT_TRUE(NewPortItem(true, {50000})->Match(m));
}

TEST(IPVersionItemTest, ContextVersionThenDestination) {
  struct Case {
    bool item_v6;
    uint8_t ctx_version;
    const char* dest;  // null: a domain destination
    bool want;
  } cases[] = {
      {true, 0, "::ffff:192.0.2.1", true},  // mapped counts as IPv6
      {true, 4, "::ffff:192.0.2.1", true},  // a disagreeing version does not decide
      {false, 4, nullptr, true},           {false, 6, nullptr, false},
      {true, 0, nullptr, false},           {false, 0, "192.0.2.1", true},
      {false, 6, "192.0.2.1", true},       {true, 0, "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    auto m = c.dest ? ToAddr(c.dest) : ToDomain("a.test");
    m.ip_version = c.ctx_version;
    EXPECT_EQ(NewIPVersionItem(c.item_v6)->Match(m), c.want)
        << c.item_v6 << " " << int(c.ctx_version) << " " << (c.dest ? c.dest : "domain");
  }
}

TEST(IPIsPrivateTest, PublicAddressTable) {
  struct Case {
    const char* addr;
    bool is_public;
  } cases[] = {
      {"10.1.1.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"224.0.0.1", false},
      {"169.254.1.1", false},
      {"0.0.0.0", false},
      {"8.8.8.8", true},
      {"fc00::1", false},
      {"fd12::1", false},
      {"::1", false},
      {"::", false},
      {"ff02::1", false},
      {"ff11::1", false},
      {"fe80::1", false},
      {"2001:db8::1", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:0.0.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicAddr(Addr(c.addr)), c.is_public) << c.addr;
}

TEST(IPIsPrivateTest, SourceAndResolvedDestination) {
  auto m = ToDomain("a.test");
  EXPECT_TRUE(NewIPIsPrivateItem(true)->Match(m));  // source 192.168.1.10
  // An unresolved domain offers no address, and that counts as not private.
  EXPECT_FALSE(NewIPIsPrivateItem(false)->Match(m));
  // A single private address among the resolved ones is enough, even after a public one.
  m.destination_addresses = {Addr("8.8.8.8"), Addr("10.0.0.1")};
  EXPECT_TRUE(NewIPIsPrivateItem(false)->Match(m));
  // A source given as a name has no address to classify, so the source item answers false.
  m.source = Destination(std::string("client.test"), 1);
  EXPECT_FALSE(NewIPIsPrivateItem(true)->Match(m));
}

TEST(GeoIPItemTest, PrivateUnknownAndCache) {
  FakeRouter router;
  // "private" needs no database.
  auto local = ToAddr("192.168.1.1");
  EXPECT_TRUE(NewGeoIPItem(&router, nullptr, false, {"private"})->Match(local));
  // Match leaves the code it found in the context. Later cases therefore start from a fresh
  // context unless they mean to test this reuse.
  EXPECT_EQ(local.geoip_code, "private");
  // No database: a public address has no code.
  auto public_addr = ToAddr("203.0.113.5");
  // Without a database even "unknown" does not match: the code stays empty. Compare the lookup
  // below, where a database is present but lacks the address.
  EXPECT_FALSE(NewGeoIPItem(&router, nullptr, false, {"unknown", "de"})->Match(public_addr));
  EXPECT_EQ(public_addr.geoip_code, "");

  testing::FakeGeoIPDatabase db;
  db.codes["203.0.113.5"] = "de";
  router.geoip_db = &db;
  auto first = NewGeoIPItem(&router, nullptr, false, {"fr"});
  auto second = NewGeoIPItem(&router, nullptr, false, {"de"});
  auto m = ToAddr("203.0.113.5");
  // A failed match still stores "de" in the context, which is what the second item then compares
  // with its own list.
  EXPECT_FALSE(first->Match(m));
  EXPECT_TRUE(second->Match(m));  // reuses the cached code
  EXPECT_EQ(db.lookups.load(), 1);

  auto absent = ToAddr("198.51.100.1");
  EXPECT_TRUE(NewGeoIPItem(&router, nullptr, false, {"unknown"})->Match(absent));

  // Resolved addresses of a domain destination, tried in order.
  auto resolved = ToDomain("a.test");
  // The first address has no entry in the database, so a match on "de" shows that the search goes
  // on to the next one.
  resolved.destination_addresses = {Addr("198.51.100.1"), Addr("203.0.113.5")};
  EXPECT_TRUE(NewGeoIPItem(&router, nullptr, false, {"de"})->Match(resolved));

  // A source item without a source address.
  auto no_source = ToAddr("203.0.113.5");
  // With no address to look up, neither "private" nor "unknown" applies, although both are listed.
  no_source.source = Destination();
  EXPECT_FALSE(NewGeoIPItem(&router, nullptr, true, {"private", "unknown"})->Match(no_source));
  // The database is a local of this test, so the registered lookup is cleared before it goes out
  // of scope. The checks above are EXPECT and do not leave the function, so this line is reached
  // even when one fails.
  RegisterGeoIPLookup(nullptr);
}

TEST(ProcessItemsTest, NeedProcessInformation) {
  auto m = ToDomain("a.test");
  auto name = NewProcessItem({"curl", "app.exe"});
  auto path = NewProcessPathItem({"/usr/bin/curl"});
  auto regex = NewProcessPathRegexItem({"/bin/"}).value();
  auto user = NewUserItem({"alice"});
  auto uid = NewUserIDItem({1000, -1});
  auto package = NewPackageNameItem({"org.app"});
  // Without process information each of the six items must answer false rather than read through
  // an empty pointer. The list holds plain pointers; the locals above keep the items alive.
  for (const RuleItem* item : std::initializer_list<const RuleItem*>{
           name.get(), path.get(), regex.get(), user.get(), uid.get(), package.get()})
    EXPECT_FALSE(item->Match(m)) << item->String();

  // The context shares this object, so the later edits through info are seen by Match without
  // assigning it again.
  auto info = std::make_shared<adapter::ProcessInfo>();
  info->process_path = "/usr/bin/curl";
  info->user = "alice";
  info->user_id = 1000;
  m.process_info = info;
  EXPECT_TRUE(name->Match(m));
  EXPECT_TRUE(path->Match(m));
  EXPECT_TRUE(regex->Match(m));
  EXPECT_TRUE(user->Match(m));
  EXPECT_TRUE(uid->Match(m));
  EXPECT_FALSE(package->Match(m));

  // The name is what follows the last separator, and a backslash counts as one whatever platform
  // the test runs on.
  info->process_path = "C:\\Program Files\\App\\app.exe";
  EXPECT_TRUE(name->Match(m));
  // A drive-relative path has no slash at all, so the colon has to end the prefix for "app.exe" to
  // be found.
  info->process_path = "C:app.exe";
  EXPECT_TRUE(name->Match(m));
  info->process_path = "/opt/APP.exe";
  EXPECT_FALSE(name->Match(m));  // case-sensitive
  // The absent user id never matches, even when listed.
  info->user_id = -1;
  EXPECT_FALSE(uid->Match(m));
}

TEST(SmallItemsTest, QueryTypeOutboundClashModeAndWIFI) {
  auto m = ToDomain("a.test");
  auto query = NewQueryTypeItem({1, 28});
  // No query type has been set yet, which must differ from any listed type.
  EXPECT_FALSE(query->Match(m));
  m.query_type = 28;
  EXPECT_TRUE(query->Match(m));

  // "any" stands for an outbound that is set: it fails while the field is empty and matches once
  // "proxy" is assigned below.
  auto any = NewOutboundRule({"any"});
  auto direct = NewOutboundRule({"direct", "any", ""});
  EXPECT_FALSE(any->Match(m));
  EXPECT_TRUE(direct->Match(m));  // the empty text is listed
  m.outbound = "proxy";
  EXPECT_TRUE(any->Match(m));
  EXPECT_FALSE(NewOutboundRule({"direct"})->Match(m));

  FakeRouter router;
  auto mode = NewClashModeItem(&router, "global");
  // With no clash server on the router there is no mode to compare, so the answer is false.
  EXPECT_FALSE(mode->Match(m));
  // The server is put in place after the item was built, so the item must ask the router at each
  // match. Letter case is ignored: "global" matches "Global".
  router.clash_server = std::make_shared<testing::FakeClashServer>("Global");
  EXPECT_TRUE(mode->Match(m));
  router.clash_server = std::make_shared<testing::FakeClashServer>("Rule");
  EXPECT_FALSE(mode->Match(m));

  auto ssid = NewWIFISSIDItem(&router, {"home"});
  auto bssid = NewWIFIBSSIDItem(&router, {"aa:bb:cc:dd:ee:ff"});
  EXPECT_FALSE(ssid->Match(m));
  EXPECT_TRUE(NewWIFISSIDItem(&router, {""})->Match(m));  // no state: empty texts
  router.wifi = {"home", "aa:bb:cc:dd:ee:ff"};
  EXPECT_TRUE(ssid->Match(m));
  EXPECT_TRUE(bssid->Match(m));
}

TEST(CaseFoldTest, EqualFold) {
  EXPECT_TRUE(internal::EqualFold("Global", "gLOBAL"));
  EXPECT_TRUE(internal::EqualFold("ÄRGER", "ärger"));
  EXPECT_TRUE(internal::EqualFold("ΣΟΦΙΑ", "σοφια"));
  // The two sides have different lengths, three bytes against one, so unequal sizes alone cannot
  // rule out a match.
  EXPECT_TRUE(internal::EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_FALSE(internal::EqualFold("rule", "rules"));
  EXPECT_FALSE(internal::EqualFold("direct", "global"));
  // A byte that is not valid UTF-8 equals itself, and folding continues after it. The literals are
  // split because "a" and "A" are hex digits and would otherwise be read as part of the escape.
  EXPECT_TRUE(
      internal::EqualFold("\xff"
                          "a",
                          "\xff"
                          "A"));
}

TEST(CaseFoldTest, HasUpperAtEveryPosition) {
  // 21 bytes make two eight-byte words and five bytes over, so the loop puts the odd character
  // both in whole words and in a remainder.
  std::string base(21, 'a');
  EXPECT_FALSE(internal::HasUpper(base));
  for (size_t i = 0; i < base.size(); ++i) {
    for (char c : {'A', 'Z', 'M'}) {
      std::string s = base;
      s[i] = c;
      EXPECT_TRUE(internal::HasUpper(s)) << i << c;
    }
    // '@' and '[' are the direct neighbours of 'A' and 'Z', and '`' and '{' those of 'a' and 'z',
    // so a range test that is off by one fails here.
    for (char c : {'@', '[', '`', '{', '.', '-', '0'}) {
      std::string s = base;
      s[i] = c;
      EXPECT_FALSE(internal::HasUpper(s)) << i << c;
    }
  }
  EXPECT_TRUE(internal::HasUpper("abcdefghij\xC3\x84"));   // Ä after a clean word
  EXPECT_FALSE(internal::HasUpper("abcdefghij\xC3\xA4"));  // ä
  EXPECT_FALSE(internal::HasUpper("abcdefgh\xFF"));        // not UTF-8
}

TEST(RuleSetItemTest, StartBindsInOrderAndFailsOnMissing) {
  FakeRouter router;
  auto first = std::make_shared<testing::FakeRuleSet>(
      "first", std::vector<std::shared_ptr<adapter::HeadlessRule>>{});
  router.rule_sets["first"] = first;
  auto item = NewRuleSetItem(&router, {"first", "second"}, false, false);
  auto status = item->Start();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "rule-set not found: second");
  // Sets are bound in list order, so "first" was already referenced when "second" was not found,
  // and the failed start leaves that reference in place.
  EXPECT_EQ(first->refs(), 1);

  // Match sets the two flags before asking the sets.
  auto bound = NewRuleSetItem(&router, {"first"}, true, true);
  ASSERT_TRUE(bound->Start().ok());
  auto m = ToDomain("a.test");
  // The fake set holds no rules and so does not match, yet both flags remain set in the context
  // after Match returns.
  EXPECT_FALSE(bound->Match(m));
  EXPECT_TRUE(m.ip_cidr_match_source);
  EXPECT_TRUE(m.ip_cidr_accept_empty);
}

TEST(RuleSetItemTest, ContainsDestinationIPCIDRRule) {
  FakeRouter router;
  adapter::RuleSetMetadata with_cidr;
  with_cidr.contains_ip_cidr_rule = true;
  router.rule_sets["cidr"] = std::make_shared<testing::FakeRuleSet>(
      "cidr", std::vector<std::shared_ptr<adapter::HeadlessRule>>{}, with_cidr);
  router.rule_sets["plain"] = std::make_shared<testing::FakeRuleSet>(
      "plain", std::vector<std::shared_ptr<adapter::HeadlessRule>>{});
  // One set with CIDR rules among several is enough. The source form answers false for the same
  // set, because its CIDR rules are then tested against the source address.
  auto destination = NewRuleSetItem(&router, {"plain", "cidr"}, false, false);
  auto source = NewRuleSetItem(&router, {"cidr"}, true, false);
  auto plain = NewRuleSetItem(&router, {"plain"}, false, false);
  // Start binds the tags to the router's sets, so it has to come before the questions below.
  ASSERT_TRUE(destination->Start().ok() && source->Start().ok() && plain->Start().ok());
  EXPECT_TRUE(destination->ContainsDestinationIPCIDRRule());
  EXPECT_FALSE(source->ContainsDestinationIPCIDRRule());
  EXPECT_FALSE(plain->ContainsDestinationIPCIDRRule());
}

TEST(GeositeItemTest, UpdateLoadsAllOrNothing) {
  FakeRouter router;
  auto item = NewGeositeItem(&router, nullptr, {"cn", "missing"});
  auto m = ToDomain("a.test");
  EXPECT_FALSE(item->Match(m));  // no update yet
  // Codes are read in list order, and the error names the first one that fails, so "missing" does
  // not appear in it.
  auto status = item->Update();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "read geosite: code cn not exists!");
}

TEST(ItemDescriptionTest, ListForms) {
  FakeRouter router;
  // Five entries exceed the limit of three that some items put on their text, so the cut becomes
  // visible.
  std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Domains(five, {})->String(), "domain=[a b c...]"},
      {Domains({"a"}, {"s", "t"})->String(), "domain=a domain_suffix=[s t]"},
      {Domains({}, {".s"})->String(), "domain_suffix=.s"},
      {NewDomainRegexItem(five).value()->String(), "domain_regex=[a b c]"},
      {NewProcessPathRegexItem({"x"}).value()->String(), "process_path_regex=x"},
      {NewInboundRule(five)->String(), "inbound=[a b c d e]"},
      {NewDomainKeywordItem({"a", "b", "c"})->String(), "domain_keyword=[a b c]"},
      {NewGeositeItem(&router, nullptr, five)->String(), "geosite=[a b c...]"},
      {NewGeoIPItem(&router, nullptr, true, {"cn"})->String(), "source_geoip=cn"},
      {NewIPCIDRItem(false, {"10.0.0.0/8", "1.1.1.1", "2.2.2.2", "3.3.3.3"}).value()->String(),
       "ip_cidr=[10.0.0.0/8 1.1.1.1 2.2.2.2...]"},
      {NewIPCIDRItem(true, {"10.1.2.3/8"}).value()->String(), "source_ip_cidr=10.1.2.3/8"},
      {NewPortItem(false, {443})->String(), "port=443"},
      {NewPortItem(true, {1, 2})->String(), "source_port=[1 2]"},
      {NewPortRangeItem(false, {":1024", "8000:"}).value()->String(), "port_range=[:1024 8000:]"},
      {NewUserIDItem({0, 1000})->String(), "user_id=[0 1000]"},
      {NewQueryTypeItem({1, 28, 12345})->String(), "query_type=[A AAAA 12345]"},
      {NewIPVersionItem(true)->String(), "ip_version=6"},
      {NewIPIsPrivateItem(false)->String(), "ip_is_private=true"},
      {NewIPIsPrivateItem(true)->String(), "source_ip_is_private=true"},
      {NewClashModeItem(&router, "Global")->String(), "clash_mode=Global"},
      {NewOutboundRule({"any", "direct"})->String(), "outbound=[any direct]"},
      {NewRuleSetItem(&router, {"geoip-cn"}, false, false)->String(), "rule_set=geoip-cn"},
      {NewWIFISSIDItem(&router, {"home"})->String(), "wifi_ssid=home"},
      {NewRawDomainItem(std::make_shared<common::tvx::SuccinctDomainSet>())->String(),
       "domain/domain_suffix=<binary>"},
      {NewRawIPCIDRItem(true, std::make_shared<common::ipset::IPSet>())->String(),
       "source_ip_cidr=<binary>"},
      {NewRawIPCIDRItem(false, std::make_shared<common::ipset::IPSet>())->String(),
       "ip_cidr=<binary>"},
      {NewRawAdGuardDomainItem(std::make_shared<common::tvx::SuccinctDomainSet>())->String(),
       "!adguard_domain_rules=<binary>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tarvex::route::rule
