/*
 * Exercises the rule-set reader end to end on files built in memory, then checks either the
 * options it returns or the text of its error. `BodyWriter` appends fields in the order they are
 * stored, `FileOf` compresses the body and puts the magic and version in front, and `Read` turns
 * the bytes back into rules. The writer checks neither counts nor order, so a test has to keep
 * them consistent itself, or break them on purpose. One file is spelled out byte by byte, which
 * ties the format to something other than the writer. The tests share no state.
 */
#include "tarvex/common/tvx/rule_set_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvex/common/ipset/ip_set.h"
#include "tarvex/common/tvx/rule_set_writer_test_support.h"
#include "tarvex/common/tvx/succinct_set.h"

namespace tarvex::common::tvx {
namespace {

using testing::BodyWriter;
using testing::FileOf;

// Dereferences the parse result without checking it, so the text must be a valid address literal.
IPAddr Addr(const char* text) { return *ParseAddr(text); }

// Success becomes the text "<ok>", so a malformed file that is accepted shows up as a readable
// mismatch instead of an access to a missing error.
std::string ErrorOf(const std::vector<uint8_t>& file) {
  auto r = Read(file);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(RuleSetReaderTest, ReadsEveryItemKindIntoTheOptions) {
  std::vector<std::string> domains = {"example.org"};
  // The leading dot matters: ".cdn.example" covers names below cdn.example but not that name
  // itself, while "example.net" covers both the name and everything below it.
  std::vector<std::string> suffixes = {".cdn.example", "example.net"};
  auto set = SuccinctDomainSet::FromDomains(domains, suffixes);
  ASSERT_TRUE(set.ok());
  // "||" lets the rule start at any label boundary, and "^" ties it to the end of the name because
  // no end mark is added to the key.
  auto adguard = SuccinctDomainSet::FromAdGuardRules(std::vector<std::string>{"||ads.test^"});
  ASSERT_TRUE(adguard.ok());

  BodyWriter body;
  // The rule count leads the body, so it has to equal the number of rules appended below.
  body.Varint(2);
  // Rule 0: a default rule with one item of each kind; the network item is given twice and the
  // later one wins.
  body.Byte(0)
      .Uint16List(kItemQueryType, {1, 28})
      .TextList(kItemNetwork, {"udp"})
      .TextList(kItemNetwork, {"tcp"})
      .DomainSet(kItemDomain, *set)
      .TextList(kItemDomainKeyword, {"kw"})
      .TextList(kItemDomainRegex, {"^re$"})
      .IPRanges(kItemSourceIPCIDR, {{Addr("10.0.0.0"), Addr("10.255.255.255")}})
      .IPRanges(kItemIPCIDR, {{Addr("192.0.2.0"), Addr("192.0.2.255")},
                              {Addr("198.51.100.0"), Addr("198.51.100.255")},
                              {Addr("2001:db8::"), Addr("2001:db8::ffff")}})
      .Uint16List(kItemSourcePort, {1000})
      .TextList(kItemSourcePortRange, {"1000:2000"})
      .Uint16List(kItemPort, {443, 80})
      .TextList(kItemPortRange, {":99"})
      .TextList(kItemProcessName, {"curl"})
      .TextList(kItemProcessPath, {"/usr/bin/curl"})
      .TextList(kItemPackageName, {"pkg"})
      .TextList(kItemWIFISSID, {"ssid"})
      .TextList(kItemWIFIBSSID, {"00:11:22:33:44:55"})
      .DomainSet(kItemAdGuardDomain, *adguard)
      .TextList(kItemProcessPathRegex, {"^/usr/"})
      .EndRule(true);
  // Rule 1: "or" of a bare rule and a nested "and".
  body.Byte(1).Byte(1).Varint(2);
  // Kind 0, the end marker and a 0 invert byte: a default rule without conditions.
  body.Byte(0).EndRule();
  // Kind 1, mode 0 ("and"), one sub-rule; the closing 0 is the invert byte of the nested logical
  // rule, not of its sub-rule.
  body.Byte(1).Byte(0).Varint(1).Byte(0).TextList(kItemNetwork, {"udp"}).EndRule().Byte(0);
  // A logical rule has no end marker: its invert byte directly follows the last sub-rule. This one
  // belongs to the outer "or".
  body.Byte(1);

  auto content = Read(FileOf(body.bytes(), 2));
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(content->version, 2);
  ASSERT_EQ(content->rules.size(), 2u);

  const auto& r = content->rules[0];
  EXPECT_EQ(r.type, "default");
  const auto& d = r.default_options;
  ASSERT_EQ(d.query_type.size(), 2u);
  EXPECT_EQ(d.query_type[1], option::DNSQueryType(28));
  EXPECT_EQ(d.network.items(), std::vector<std::string>{"tcp"});
  EXPECT_EQ(d.domain_keyword.items(), std::vector<std::string>{"kw"});
  EXPECT_EQ(d.domain_regex.items(), std::vector<std::string>{"^re$"});
  EXPECT_EQ(d.source_port.items(), std::vector<uint16_t>{1000});
  EXPECT_EQ(d.source_port_range.items(), std::vector<std::string>{"1000:2000"});
  EXPECT_EQ(d.port.items(), (std::vector<uint16_t>{443, 80}));
  EXPECT_EQ(d.port_range.items(), std::vector<std::string>{":99"});
  EXPECT_EQ(d.process_name.items(), std::vector<std::string>{"curl"});
  EXPECT_EQ(d.process_path.items(), std::vector<std::string>{"/usr/bin/curl"});
  EXPECT_EQ(d.package_name.items(), std::vector<std::string>{"pkg"});
  EXPECT_EQ(d.wifi_ssid.items(), std::vector<std::string>{"ssid"});
  EXPECT_EQ(d.wifi_bssid.items(), std::vector<std::string>{"00:11:22:33:44:55"});
  EXPECT_EQ(d.process_path_regex.items(), std::vector<std::string>{"^/usr/"});
  EXPECT_TRUE(d.invert);

  // The cast makes no runtime check, so it relies on the reader having stored exactly this type in
  // the field. The same holds for the casts below.
  auto matcher = std::static_pointer_cast<const SuccinctDomainSet>(d.domain_matcher);
  ASSERT_TRUE(matcher);
  // In order: the exact domain, a name below the dotted suffix, the plain suffix itself and a name
  // below it.
  for (const char* name : {"example.org", "a.cdn.example", "example.net", "mail.example.net"}) {
    EXPECT_TRUE(matcher->Match(name)) << name;
  }
  // An exact domain does not cover its subdomains, a dotted suffix excludes its own apex, and a
  // plain suffix needs a dot before it, which "badexample.net" lacks.
  for (const char* name : {"mail.example.org", "cdn.example", "badexample.net"}) {
    EXPECT_FALSE(matcher->Match(name)) << name;
  }
  auto ad = std::static_pointer_cast<const SuccinctDomainSet>(d.adguard_domain_matcher);
  ASSERT_TRUE(ad);
  EXPECT_TRUE(ad->MatchAdGuard("x.ads.test"));
  // The rule's text appears in this name but not at its end, so the anchor left by "^" rejects it.
  EXPECT_FALSE(ad->MatchAdGuard("ads.test.example"));

  auto src = std::static_pointer_cast<const ipset::IPSet>(d.source_ip_set);
  auto dst = std::static_pointer_cast<const ipset::IPSet>(d.ip_set);
  ASSERT_TRUE(src && dst);
  EXPECT_TRUE(src->Contains(Addr("10.1.2.3")));
  EXPECT_FALSE(src->Contains(Addr("11.0.0.1")));
  EXPECT_TRUE(dst->Contains(Addr("198.51.100.7")));
  EXPECT_TRUE(dst->Contains(Addr("2001:db8::1")));
  EXPECT_FALSE(dst->Contains(Addr("192.0.3.1")));
  EXPECT_FALSE(dst->Contains(Addr("::ffff:192.0.2.1")));

  const auto& l = content->rules[1];
  EXPECT_EQ(l.type, "logical");
  EXPECT_EQ(l.logical_options.mode, "or");
  EXPECT_TRUE(l.logical_options.invert);
  ASSERT_EQ(l.logical_options.rules.size(), 2u);
  // Reading succeeds for a rule without conditions; that it is not valid shows up only when the
  // options are asked.
  EXPECT_FALSE(l.logical_options.rules[0].default_options.IsValid());
  const auto& nested = l.logical_options.rules[1];
  EXPECT_EQ(nested.logical_options.mode, "and");
  EXPECT_FALSE(nested.logical_options.invert);
  EXPECT_EQ(nested.logical_options.rules[0].default_options.network.items(),
            std::vector<std::string>{"udp"});
}

// The smallest file, byte by byte: a rule made of the end marker and a 0 byte.
TEST(RuleSetReaderTest, HandMadeFileWithABareRule) {
  // After the four header bytes come the zlib header (78 01), a final stored block (01), its
  // length 4 and the complement (04 00, fb ff), the body, and the Adler-32 checksum. For the body
  // 01 00 ff 00 the low sum is 1+1+0+255+0 = 257 (0x0101) and the high sum 2+2+257+257 = 518
  // (0x0206), stored as 02 06 01 01. Changing a body byte means recomputing the checksum.
  const std::vector<uint8_t> file = {'T', 'V', 'X', 1,
                                     // zlib: stored block of the body 01 00 ff 00
                                     0x78, 0x01, 0x01, 0x04, 0x00, 0xfb, 0xff, 0x01, 0x00, 0xff,
                                     0x00, 0x02, 0x06, 0x01, 0x01};
  auto content = Read(file);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(content->version, 1);
  ASSERT_EQ(content->rules.size(), 1u);
  EXPECT_EQ(content->rules[0].type, "default");
  EXPECT_FALSE(content->rules[0].default_options.IsValid());
  EXPECT_FALSE(content->rules[0].default_options.invert);
}

// The reader has no lower version limit and hands 0 back unchanged. A body of just a zero count is
// a complete, empty rule set.
TEST(RuleSetReaderTest, VersionZeroPassesTheReader) {
  auto content = Read(FileOf(BodyWriter().Varint(0).bytes(), 0));
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->version, 0);
  EXPECT_TRUE(content->rules.empty());
}

// Wrapped errors read from the outside in, so the expected texts also pin which rule, sub-rule or
// list element is blamed.
TEST(RuleSetReaderTest, Failures) {
  // Keeps the bounds as given, which lets the cases below build lists that are out of order or
  // overlap.
  const auto v4 = [](const char* a, const char* b) { return ipset::IPRange{Addr(a), Addr(b)}; };
  // `error` is the expected start of the message; a case may leave out the tail, as the one for a
  // bad text length does.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string error;
  };
  // Lacks the end marker, so after the network item the reader looks for another item type and
  // runs out of data.
  std::vector<uint8_t> truncated =
      FileOf(BodyWriter().Varint(1).Byte(0).TextList(kItemNetwork, {"tcp"}).bytes());
  // In the item type cases "last type: 1" is the network item just read, while "last type: 0" is
  // the starting value, with no item before it. The rule count of 2^40 fails before any rule is
  // read, hence no "read rule" prefix, and it reports the limit although no data is left either.
  // The list of 5000 stays within its limit and fails on the missing data instead.
  std::vector<Case> cases = {
      {"magic", {'T', 'V', 'Y', 1, 0}, "invalid Tarvex rule-set file"},
      {"short", {'T', 'V'}, "invalid Tarvex rule-set file"},
      {"version 3", FileOf(BodyWriter().Varint(0).bytes(), 3), "unsupported version: 3"},
      {"not zlib",
       {'T', 'V', 'X', 2, 0x12, 0x34, 0x56},
       "zlib: invalid stream: incorrect header check"},
      {"rule kind", FileOf(BodyWriter().Varint(1).Byte(2).Raw({0, 0}).bytes()),
       "read rule[0]: unknown rule type: 2"},
      {"item type 18",
       FileOf(BodyWriter()
                  .Varint(2)
                  .Byte(0)
                  .EndRule()
                  .Byte(0)
                  .TextList(kItemNetwork, {"tcp"})
                  .Byte(18)
                  .bytes()),
       "read rule[1]: unknown rule item type: 18, last type: 1"},
      {"first item 18", FileOf(BodyWriter().Varint(1).Byte(0).Byte(18).Raw({0}).bytes()),
       "read rule[0]: unknown rule item type: 18, last type: 0"},
      {"logical mode", FileOf(BodyWriter().Varint(1).Byte(1).Byte(2).Raw({0}).bytes()),
       "read rule[0]: unknown logical mode: 2"},
      {"logical sub-rule",
       FileOf(BodyWriter()
                  .Varint(1)
                  .Byte(1)
                  .Byte(0)
                  .Varint(2)
                  .Byte(0)
                  .EndRule()
                  .Byte(7)
                  .Raw({0, 0, 0})
                  .bytes()),
       "read rule[0]: read logical rule [1]: unknown rule type: 7"},
      {"ip set version", FileOf(BodyWriter().Varint(1).Byte(0).Byte(kItemIPCIDR).Byte(2).bytes()),
       "read rule[0]: invalid argument"},
      {"unsorted ranges",
       FileOf(BodyWriter()
                  .Varint(1)
                  .Byte(0)
                  .IPRanges(kItemIPCIDR, {v4("10.0.0.0", "10.0.0.255"), v4("9.0.0.0", "9.0.0.9")})
                  .EndRule()
                  .bytes()),
       "read rule[0]: invalid IP set: ranges are not in ascending, non-overlapping order"},
      {"overlapping ranges",
       FileOf(BodyWriter()
                  .Varint(1)
                  .Byte(0)
                  .IPRanges(kItemIPCIDR, {v4("10.0.0.0", "10.0.0.255"), v4("10.0.0.9", "10.0.1.9")})
                  .EndRule()
                  .bytes()),
       "read rule[0]: invalid IP set: ranges are not in ascending, non-overlapping order"},
      {"bad address length",
       FileOf(BodyWriter()
                  .Varint(1)
                  .Byte(0)
                  .Byte(kItemIPCIDR)
                  .Byte(1)
                  .U64(1)
                  .Varint(3)
                  .Raw({1, 2, 3})
                  .Varint(4)
                  .Raw({1, 2, 3, 4})
                  .EndRule()
                  .bytes()),
       "read rule[0]: invalid IP range [0]"},
      {"huge range count",
       FileOf(BodyWriter().Varint(1).Byte(0).Byte(kItemIPCIDR).Byte(1).U64(~uint64_t{0}).bytes()),
       "read rule[0]: slice length: 18446744073709551615 elements exceed the data left"},
      {"huge rule count", FileOf(BodyWriter().Varint(uint64_t{1} << 40).bytes()),
       "slice length: 1099511627776 elements exceed the limit"},
      {"huge text list",
       FileOf(BodyWriter().Varint(1).Byte(0).Byte(kItemNetwork).Varint(5000).bytes()),
       "read rule[0]: slice length: 5000 elements exceed the data left"},
      {"missing text bytes",
       FileOf(BodyWriter()
                  .Varint(1)
                  .Byte(0)
                  .Byte(kItemNetwork)
                  .Varint(1)
                  .Varint(9)
                  .Raw({'t', 'c', 'p'})
                  .bytes()),
       "read rule[0]: [0]: string value: unexpected end of data"},
      {"bad text length",
       FileOf(BodyWriter()
                  .Varint(1)
                  .Byte(0)
                  .Byte(kItemNetwork)
                  .Varint(1)
                  .Raw(std::vector<uint8_t>(11, 0xff))
                  .bytes()),
       "read rule[0]: [0]: string length: "},
      {"body ends inside a rule", std::vector<uint8_t>(truncated),
       "read rule[0]: unexpected end of data"},
  };
  for (const auto& c : cases) {
    std::string got = ErrorOf(c.file);
    // `substr` clamps to the text's length, so a message shorter than expected fails the
    // comparison rather than throwing.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
  }
}

TEST(RuleSetReaderTest, NestingIsBounded) {
  BodyWriter body;
  body.Varint(1);
  // Each round opens an "and" with one sub-rule, which the next round supplies. The innermost rule
  // is never written, so without the depth limit the read would still fail, but at the end of the
  // data.
  for (int i = 0; i < 100; ++i) body.Byte(1).Byte(0).Varint(1);
  std::string got = ErrorOf(FileOf(body.bytes()));
  // Searches inside the message because the enclosing levels put their own prefixes in front.
  EXPECT_NE(got.find("logical rules nested deeper than 32"), std::string::npos) << got;
}

// A small file that inflates to more than the cap fails without growing past it.
TEST(RuleSetReaderTest, DecompressionBombFailsCleanly) {
  std::vector<uint8_t> body(kMaxInflatedBytes + 1024, 0);
  body[0] = 0;  // no rules: a reader that stopped early would succeed
  auto file = FileOf(body);
  // Guards the fixture: the input itself has to stay under 1 MiB, so that the failure can come
  // only from the inflated size.
  ASSERT_LT(file.size(), size_t{1} << 20);
  EXPECT_EQ(ErrorOf(file),
            "zlib: inflated body exceeds " + std::to_string(kMaxInflatedBytes) + " bytes");
}

// A stream cut short still yields the rules it holds: the reader stops after the last rule.
TEST(RuleSetReaderTest, StreamCutAfterTheRules) {
  BodyWriter body;
  body.Varint(1).Byte(0).TextList(kItemNetwork, {"tcp"}).EndRule();
  // Filler after the rule, so that the cut below falls into bytes no rule needs. Without it, the
  // lost bytes could belong to the rule itself.
  body.Raw(std::vector<uint8_t>(4096, 0x5a));
  auto file = FileOf(body.bytes());
  // Four of the six bytes are the Adler-32 checksum, the other two the end of the compressed data.
  file.resize(file.size() - 6);  // drops the checksum and the last bytes of the stream
  auto content = Read(file);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(content->rules[0].default_options.network.items(), std::vector<std::string>{"tcp"});
}

}  // namespace
}  // namespace tarvex::common::tvx
