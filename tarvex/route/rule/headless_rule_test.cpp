/*
 * Builds headless rules from JSON text or from option records filled in memory, then checks their
 * descriptions, their answers for made-up contexts, the errors of failed builds and what can be
 * read back from a built rule. Two helpers wrap domain lists and address prefixes in the shared
 * set objects that the pre-built fields of a record take. Matches go through MatchFresh except
 * where a test has to set the context's cached match state itself.
 */
#include "tarvex/route/rule/headless_rule.h"

#include <gtest/gtest.h>

#include "tarvex/option/codec.h"
#include "tarvex/route/rule/rule_test_support.h"

namespace tarvex::route::rule {
namespace {

using adapter::InboundContext;
using testing::Addr;
using testing::CapturingLogger;
using testing::FakeRouter;
using testing::MatchFresh;
using testing::ToAddr;
using testing::ToDomain;

std::shared_ptr<common::tvx::SuccinctDomainSet> DomainSet(std::vector<std::string> domains) {
  return std::make_shared<common::tvx::SuccinctDomainSet>(
      common::tvx::SuccinctDomainSet::FromDomains(domains, {}).value());
}

std::shared_ptr<common::ipset::IPSet> IPs(std::string_view prefix) {
  common::ipset::IPSetBuilder builder;
  EXPECT_TRUE(builder.AddPrefix(ParsePrefix(prefix).value()).ok());
  return std::make_shared<common::ipset::IPSet>(builder.Build());
}

// Pre-built sets carry no source text, so their items describe themselves as `<binary>`. The
// description alone would not show that the set is consulted, hence the matches beside it.
TEST(HeadlessRuleTest, PreBuiltMatchers) {
  option::HeadlessRule only_set;
  only_set.default_options.domain_matcher = DomainSet({"bin.test"});
  // A null router will do here, since none of these keys builds an item that asks one.
  auto rule = NewHeadlessRule(nullptr, only_set).value();
  EXPECT_EQ(rule->String(), "domain/domain_suffix=<binary>");
  EXPECT_TRUE(MatchFresh(*rule, ToDomain("bin.test")));
  EXPECT_FALSE(MatchFresh(*rule, ToDomain("other.test")));

  // A listed key takes precedence over the pre-built field.
  option::HeadlessRule both =
      testing::ParseOptions<option::HeadlessRule>(R"({"domain":"listed.test"})");
  both.default_options.domain_matcher = DomainSet({"bin.test"});
  auto listed = NewHeadlessRule(nullptr, both).value();
  EXPECT_EQ(listed->String(), "domain=listed.test");
  EXPECT_FALSE(MatchFresh(*listed, ToDomain("bin.test")));

  // Three sets in one rule: the source set must hold, and with it either the address set or the
  // AdGuard set. The contexts below satisfy each destination alternative in turn, then break the
  // source.
  option::HeadlessRule sets;
  sets.default_options.source_ip_set = IPs("10.0.0.0/8");
  sets.default_options.ip_set = IPs("192.0.2.0/24");
  sets.default_options.adguard_domain_matcher = std::make_shared<common::tvx::SuccinctDomainSet>(
      common::tvx::SuccinctDomainSet::FromAdGuardRules(std::vector<std::string>{"||ads.test^"})
          .value());
  auto ranges = NewHeadlessRule(nullptr, sets).value();
  EXPECT_EQ(ranges->String(),
            "source_ip_cidr=<binary> ip_cidr=<binary> !adguard_domain_rules=<binary>");
  auto m = ToAddr("192.0.2.1");
  m.source = Destination(Addr("10.1.1.1"), 1);
  EXPECT_TRUE(MatchFresh(*ranges, m));  // the IP range or the AdGuard rule
  auto ads = ToDomain("x.ads.test");
  ads.source = m.source;
  EXPECT_TRUE(MatchFresh(*ranges, ads));
  auto wrong_source = m;
  wrong_source.source = Destination(Addr("172.16.0.1"), 1);
  EXPECT_FALSE(MatchFresh(*ranges, wrong_source));
}

// Without a router the Wi-Fi key is dropped while the port key stays, so that rule is the wider
// one: it tests the port alone.
TEST(HeadlessRuleTest, WIFIItemsNeedARouter) {
  auto options = testing::ParseOptions<option::HeadlessRule>(R"({"wifi_ssid":"home","port":443})");
  EXPECT_EQ(NewHeadlessRule(nullptr, options).value()->String(), "port=443");
  FakeRouter router;
  EXPECT_EQ(NewHeadlessRule(&router, options).value()->String(), "port=443 wifi_ssid=home");
}

// The key counts as a condition, so the build succeeds, yet the rule ends up without items and the
// builder logs one warning about it.
TEST(HeadlessRuleTest, QueryTypeBuildsNothing) {
  CapturingLogger logger;
  auto rule =
      NewHeadlessRule(nullptr, testing::ParseOptions<option::HeadlessRule>(R"({"query_type":"A"})"),
                      &logger)
          .value();
  auto m = ToDomain("any.test");
  // 28 is AAAA while the rule lists A, so an item built from `query_type` would reject this
  // context.
  m.query_type = 28;
  EXPECT_TRUE(MatchFresh(*rule, m));
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_NE(logger.lines[0].find("matches every context"), std::string::npos);
}

// The message has to name the place of the failure: in the fourth case the second sub-rule has
// index 1 and its first address index 0.
TEST(HeadlessRuleTest, BuildErrors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"invert":true})", "missing conditions"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1},{"invert":true}]})",
       "missing conditions"},
      {R"({"type":"logical","mode":"Or","rules":[{"port":1}]})", "unknown logical mode: Or"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1},{"ip_cidr":"x"}]})",
       "sub rule[1]: ipcidr: parse [0]: "},
      {R"({"source_ip_cidr":"x"})", "source_ip_cidr: parse [0]: "},
      {R"({"domain_regex":"("})", "domain_regex: parse expression 0: "},
  };
  for (const auto& c : cases) {
    auto rule = NewHeadlessRule(nullptr, testing::ParseOptions<option::HeadlessRule>(c.json));
    ASSERT_FALSE(rule.ok()) << c.json;
    std::string want = c.want;
    // A wanted text that ends in a space is only a prefix, because the rest comes from the address
    // or regex parser; the others must be equal in full.
    if (want.back() == ' ')
      EXPECT_EQ(rule.error().message().rfind(want, 0), 0u) << rule.error().message();
    else
      EXPECT_EQ(rule.error().message(), want);
  }
  option::HeadlessRule adguard;
  // The first rule is valid, so the index 1 in the error points at the empty one.
  adguard.default_options.adguard_domain = {"||a.test^", ""};
  auto bad = NewHeadlessRule(nullptr, adguard);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "adguard_domain: adguard rule[1]: empty rule");
}

// A set's inverted rule finds the referring rule's satisfied group and answers false.
TEST(HeadlessRuleTest, SharesTheReferringRulesCache) {
  auto inverted = NewHeadlessRule(nullptr, testing::ParseOptions<option::HeadlessRule>(
                                               R"({"domain":"d.test","invert":true})"))
                      .value();
  auto m = ToDomain("a.s.test");
  // The reset comes before the flags, so that the flags are what Match finds.
  adapter::ResetRuleCache(m);
  m.did_match = true;  // as the referring rule leaves it after its suffix matched
  m.destination_address_match = true;
  // Match is called directly to keep the prepared flags. Judged alone, the inverted rule would
  // answer true, since a.s.test is not d.test; the next line shows that.
  EXPECT_FALSE(inverted->Match(m));
  EXPECT_TRUE(MatchFresh(*inverted, ToDomain("a.s.test")));
  EXPECT_FALSE(MatchFresh(*inverted, ToDomain("d.test")));
}

TEST(HeadlessRuleTest, MetadataPredicates) {
  auto rules = [](std::vector<const char*> texts) {
    std::vector<option::HeadlessRule> out;
    for (const char* t : texts) out.push_back(testing::ParseOptions<option::HeadlessRule>(t));
    return out;
  };
  // A source range leaves the metadata at its default: only destination ranges count.
  auto source_only = rules({R"({"source_ip_cidr":"10.0.0.0/8"})"});
  EXPECT_EQ(RuleSetMetadataOf(source_only), adapter::RuleSetMetadata{});
  // The three keys sit inside a logical rule, so the flags can only be true if the search goes
  // below the top level.
  auto mixed = rules({R"({"domain":"d"})", R"({"type":"logical","mode":"and","rules":[
                          {"process_name":"curl"},{"wifi_bssid":"b"},{"ip_cidr":"10.0.0.0/8"}]})"});
  adapter::RuleSetMetadata all{true, true, true};
  EXPECT_EQ(RuleSetMetadataOf(mixed), all);
  // A pre-built set counts like a listed `ip_cidr`, though the text list is empty.
  option::HeadlessRule prebuilt;
  prebuilt.default_options.ip_set = IPs("10.0.0.0/8");
  EXPECT_TRUE(IsIPCIDRHeadlessRule(prebuilt.default_options));
}

TEST(HeadlessRuleTest, ExtractIPSets) {
  option::HeadlessRule logical = testing::ParseOptions<option::HeadlessRule>(
      R"({"type":"logical","mode":"or","rules":[
          {"ip_cidr":"192.0.2.0/24","source_ip_cidr":"10.0.0.0/8"},
          {"domain":"d"},
          {"type":"logical","mode":"and","rules":[{"ip_cidr":"198.51.100.0/24"}]}]})");
  auto rule = NewHeadlessRule(nullptr, logical).value();
  auto sets = ExtractIPSetFromRule(*rule).value();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(sets[0]->Contains(Addr("192.0.2.1")));
  EXPECT_TRUE(sets[1]->Contains(Addr("198.51.100.1")));

  // Neither a default nor a logical rule, so extraction gives an error, not an empty list.
  testing::FakeRuleSet other("x", {});
  auto bad = ExtractIPSetFromRule(other);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unexpected rule type");
}

}  // namespace
}  // namespace tarvex::route::rule
