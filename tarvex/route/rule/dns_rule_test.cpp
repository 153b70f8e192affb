/*
 * Builds DNS rules from JSON text and runs them as a resolver would: Match on a bare query, then
 * MatchAddressLimit on the same context once the answer's addresses are filled in. Build keeps the
 * builder's result for the failure tests, while MustBuild unwraps it for tests that need a working
 * rule. MatchWithAnswer carries one context through both steps, so what the first step caches is
 * still there for the second. Rule sets come from a fake router and become visible to a rule only
 * after Start.
 */
#include "tarvex/route/rule/dns_rule.h"

#include <gtest/gtest.h>

#include "tarvex/option/codec.h"
#include "tarvex/route/rule/headless_rule.h"
#include "tarvex/route/rule/rule_test_support.h"

namespace tarvex::route::rule {
namespace {

using adapter::InboundContext;
using testing::Addr;
using testing::CapturingLogger;
using testing::FakeRouter;

// Parses the text into options and hands them to NewDNSRule with a default Context. Returning the
// Result unopened lets a test look at either the rule or the error.
Result<std::shared_ptr<adapter::DNSRule>> Build(std::string_view json, bool server_required = true,
                                                adapter::Router* router = nullptr,
                                                log::ContextLogger* logger = nullptr) {
  return NewDNSRule(Context(), router, logger, server_required,
                    testing::ParseOptions<option::DNSRule>(json));
}

// A failed build is recorded as a non-fatal failure and yields null, so a test that goes on to use
// the pointer would crash after the message is printed.
std::shared_ptr<adapter::DNSRule> MustBuild(std::string_view json,
                                            adapter::Router* router = nullptr) {
  auto rule = Build(json, true, router);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(rule.ok()) << json << ": " << rule.error().message();
  return rule.ok() ? *rule : nullptr;
}

// A query for `domain` before its answer is known.
InboundContext Query(std::string domain, uint16_t type = 1) {
  InboundContext m;
  m.network = "udp";
  // The name goes into `domain` and `destination` stays unset, because a DNS query has no
  // destination to connect to yet.
  m.domain = std::move(domain);
  // The default 1 is the DNS type number of A; the query-type test passes 28 for AAAA and 0 for a
  // lookup that carries no type.
  m.query_type = type;
  m.source = Destination(Addr("192.168.1.10"), 5353);
  return m;
}

// Runs the DNS router's two steps: the match before the answer, then the answer's check.
struct Walk {
  bool matched;
  // Stays false when the first step fails, since the answer's check is then not run.
  bool accepted;
};
// Takes the context by value, so addresses added here do not reach the caller's copy and each walk
// starts from a clean query.
Walk MatchWithAnswer(adapter::DNSRule& rule, InboundContext m, std::vector<std::string> answer) {
  // The cache is cleared once, before the first step. Clearing it again before MatchAddressLimit
  // would lose the domain match that has to count toward the destination group.
  adapter::ResetRuleCache(m);
  Walk walk{rule.Match(m), false};
  // Match must hand the context back with this flag off, because the same context goes straight on
  // to the check that does test the addresses.
  EXPECT_FALSE(m.ignore_destination_ip_cidr_match);
  if (!walk.matched) return walk;
  for (const auto& a : answer) m.destination_addresses.push_back(Addr(a));
  // With the destination empty, the answer's addresses are what the IP conditions have to judge.
  m.destination = Destination();
  walk.accepted = rule.MatchAddressLimit(m);
  return walk;
}

TEST(DNSRuleTest, AddressLimits) {
  auto cidr = MustBuild(R"({"ip_cidr":"192.0.2.0/24","server":"a"})");
  auto inverted = MustBuild(R"({"ip_cidr":"192.0.2.0/24","invert":true,"server":"a"})");
  auto suffix = MustBuild(R"({"domain_suffix":"s.test","ip_cidr":"192.0.2.0/24","server":"a"})");
  auto plain = MustBuild(R"({"domain":"d.test","server":"a"})");
  EXPECT_TRUE(cidr->WithAddressLimit());
  EXPECT_TRUE(suffix->WithAddressLimit());
  EXPECT_FALSE(plain->WithAddressLimit());
  struct Case {
    // Borrowed from the shared pointers above, which outlive the table.
    adapter::DNSRule* rule;
    const char* domain;
    std::vector<std::string> answer;
    bool matched, accepted;
    const char* what;
  } cases[] = {
      {cidr.get(), "x.test", {"192.0.2.1"}, true, true, "answer inside"},
      {cidr.get(), "x.test", {"198.51.100.1"}, true, false, "answer outside"},
      {cidr.get(), "x.test", {}, true, false, "empty answer"},
      {inverted.get(), "x.test", {"192.0.2.1"}, true, false, "inverted, inside"},
      {inverted.get(), "x.test", {"198.51.100.1"}, true, true, "inverted, outside"},
      {suffix.get(), "a.s.test", {"198.51.100.1"}, true, true, "domain satisfied the group"},
      {suffix.get(), "a.other", {"192.0.2.1"}, false, false, "domain needed first"},
  };
  for (auto& c : cases) {
    Walk walk = MatchWithAnswer(*c.rule, Query(c.domain), c.answer);
    EXPECT_EQ(walk.matched, c.matched) << c.what;
    EXPECT_EQ(walk.accepted, c.accepted) << c.what;
  }
}

TEST(DNSRuleTest, RuleSetsAndAcceptEmpty) {
  FakeRouter router;
  option::HeadlessRule cidr;
  ASSERT_TRUE(option::ReadJsonText(R"({"ip_cidr":"192.0.2.0/24"})", cidr).ok());
  adapter::RuleSetMetadata metadata;
  // Set by hand because the fake set reports the metadata it is given and does not work it out
  // from its rules. The address-limit expectations below depend on this flag.
  metadata.contains_ip_cidr_rule = true;
  router.rule_sets["x"] = std::make_shared<testing::FakeRuleSet>(
      "x",
      std::vector<std::shared_ptr<adapter::HeadlessRule>>{NewHeadlessRule(&router, cidr).value()},
      metadata);
  auto strict = MustBuild(R"({"rule_set":"x","server":"a"})", &router);
  // Differs from the strict rule only for an answer without addresses, which it accepts and the
  // strict one refuses.
  auto lenient =
      MustBuild(R"({"rule_set":"x","rule_set_ip_cidr_accept_empty":true,"server":"a"})", &router);
  // Here the set's prefixes are tested against the source address, which is known before the
  // answer, so the rule has no address limit.
  auto by_source =
      MustBuild(R"({"rule_set":"x","rule_set_ip_cidr_match_source":true,"server":"a"})", &router);
  EXPECT_FALSE(strict->WithAddressLimit());  // the sets are known only once started
  // Start looks the tag up in the router. A fatal assertion is used because the expectations that
  // follow need the sets to be bound.
  for (auto* rule : {strict.get(), lenient.get(), by_source.get()}) ASSERT_TRUE(rule->Start().ok());
  EXPECT_TRUE(strict->WithAddressLimit());
  EXPECT_TRUE(lenient->WithAddressLimit());
  EXPECT_FALSE(by_source->WithAddressLimit());

  Walk empty = MatchWithAnswer(*strict, Query("x.test"), {});
  EXPECT_TRUE(empty.matched);
  EXPECT_FALSE(empty.accepted);
  EXPECT_TRUE(MatchWithAnswer(*lenient, Query("x.test"), {}).accepted);
  EXPECT_TRUE(MatchWithAnswer(*strict, Query("x.test"), {"192.0.2.3"}).accepted);
}

TEST(DNSRuleTest, QueryTypeOutboundAndOptions) {
  // Names and numbers may be mixed in the list. Number 65 is printed by its DNS name, HTTPS.
  auto typed = MustBuild(R"({"query_type":["AAAA",65],"server":"a"})");
  EXPECT_EQ(typed->String(), "query_type=[AAAA HTTPS]");
  auto lookup = Query("x.test", 0);
  adapter::ResetRuleCache(lookup);
  // Type 0 means no query type is known, so a rule that lists types cannot match it.
  EXPECT_FALSE(typed->Match(lookup));
  auto exchange = Query("x.test", 28);
  EXPECT_TRUE(typed->Match(exchange));

  // `any` asks that the context names some outbound. The first Match fails with the field empty,
  // and the second succeeds once it is set, whatever the name.
  auto any = MustBuild(R"({"outbound":"any","server":"a"})");
  auto m = Query("x.test");
  EXPECT_FALSE(any->Match(m));
  m.outbound = "proxy";
  EXPECT_TRUE(any->Match(m));

  auto options = MustBuild(
      R"({"domain":"d.test","server":"a","disable_cache":true,"rewrite_ttl":60,
          "client_subnet":"192.0.2.0/24"})");
  EXPECT_EQ(options->Outbound(), "a");
  EXPECT_TRUE(options->DisableCache());
  EXPECT_EQ(options->RewriteTTL(), std::optional<uint32_t>(60));
  ASSERT_TRUE(options->ClientSubnet().has_value());
  EXPECT_EQ(options->ClientSubnet()->ToString(), "192.0.2.0/24");
  // Unset options must come back as empty optionals, so that a caller can tell an absent TTL from
  // a TTL of 0.
  auto bare = MustBuild(R"({"domain":"d.test","server":"a"})");
  EXPECT_FALSE(bare->RewriteTTL().has_value());
  EXPECT_FALSE(bare->ClientSubnet().has_value());
}

TEST(DNSRuleTest, Logical) {
  // The first sub-rule's server is not consulted and the second has none, yet the rule builds and
  // reports "b", the server of the logical rule itself.
  auto either = MustBuild(
      R"({"type":"logical","mode":"or","server":"b","disable_cache":true,"rules":[
          {"domain":"d.test","server":"ignored"},{"ip_cidr":"192.0.2.0/24"}]})");
  EXPECT_TRUE(either->WithAddressLimit());
  EXPECT_EQ(either->Outbound(), "b");
  EXPECT_TRUE(either->DisableCache());
  EXPECT_EQ(either->Type(), "logical");
  EXPECT_EQ(either->String(), "domain=d.test || ip_cidr=192.0.2.0/24");
  // The address sub-rule stands aside until the answer is known.
  Walk walk = MatchWithAnswer(*either, Query("x.test"), {"198.51.100.1"});
  EXPECT_TRUE(walk.matched);
  EXPECT_FALSE(walk.accepted);
  EXPECT_TRUE(MatchWithAnswer(*either, Query("x.test"), {"192.0.2.1"}).accepted);

  auto both = MustBuild(
      R"({"type":"logical","mode":"and","server":"b","rules":[{"domain":"d.test"},{"port":53}]})");
  EXPECT_FALSE(both->WithAddressLimit());
}

TEST(DNSRuleTest, BuildErrors) {
  // A server, per-query options and `invert` do not count as conditions. A sub-rule without
  // conditions makes the whole logical rule fail with the plain "missing conditions", while a
  // sub-rule with a bad value is reported under its index, as in "sub rule[1]". The mode is
  // case-sensitive.
  struct Case {
    const char* json;
    bool server_required;
    // A text ending in a space is compared as a prefix, because the parser's own wording follows
    // it. Other texts must match in full.
    const char* want;
  } cases[] = {
      {R"({"domain":"d.test"})", true, "missing server field"},
      {R"({"server":"a","disable_cache":true})", true, "missing conditions"},
      {R"({"server":"a","rewrite_ttl":5,"client_subnet":"10.0.0.0/8","invert":true})", true,
       "missing conditions"},
      {R"({"ip_version":5,"server":"a"})", true, "invalid ip version: 5"},
      {R"({"ip_cidr":"192.0.2.0/33","server":"a"})", true, "ip_cidr: parse [0]: "},
      {R"({"source_ip_cidr":"x","server":"a"})", true, "source_ip_cidr: parse [0]: "},
      {R"({"port_range":"443","server":"a"})", true, "port_range: bad port range: 443"},
      {R"({"type":"logical","mode":"AND","rules":[{"port":1}],"server":"a"})", true,
       "unknown logical mode: AND"},
      {R"({"type":"logical","mode":"and","rules":[{"port":1}]})", true, "missing server field"},
      {R"({"type":"logical","mode":"and","rules":[{"port":1},{"server":"x"}],"server":"a"})", true,
       "missing conditions"},
      {R"({"type":"logical","mode":"and","rules":[{"port":1},{"ip_version":9}],"server":"a"})",
       true, "sub rule[1]: invalid ip version: 9"},
  };
  for (const auto& c : cases) {
    auto rule = Build(c.json, c.server_required);
    // Fatal, because the lines below read error(), which needs a failed result.
    ASSERT_FALSE(rule.ok()) << c.json;
    std::string want = c.want;
    if (want.back() == ' ')
      EXPECT_EQ(rule.error().message().rfind(want, 0), 0u) << rule.error().message();
    else
      EXPECT_EQ(rule.error().message(), want);
  }
  EXPECT_TRUE(Build(R"({"domain":"d.test"})", /*server_required=*/false).ok());
}

// Rules whose keys build no item match every query; the builder warns.
TEST(DNSRuleTest, RulesWithoutItemsMatchEveryQuery) {
  // Each rule has a key that passes the check for conditions but gives no item to test, so the
  // build succeeds with an empty rule.
  const char* rules[] = {
      R"({"rule_set_ip_cidr_accept_empty":true,"server":"a"})",
      R"({"ip_version":-4,"invert":true,"server":"a"})",
  };
  for (const char* json : rules) {
    // A new logger for each rule, so the single expected line is known to belong to it.
    CapturingLogger logger;
    auto rule = Build(json, true, nullptr, &logger);
    ASSERT_TRUE(rule.ok()) << json;
    auto m = Query("x.test");
    adapter::ResetRuleCache(m);
    EXPECT_TRUE((*rule)->Match(m)) << json;
    EXPECT_FALSE((*rule)->WithAddressLimit());
    // Fatal, so that lines[0] is not read from an empty vector.
    ASSERT_EQ(logger.lines.size(), 1u);
    // The expected ending is chosen by looking for "invert" in the JSON text: an empty rule
    // matches even when inverted, and the warning says so.
    EXPECT_EQ(
        logger.lines[0],
        std::string("rule => a has no condition that can be tested and "
                    "matches every query") +
            (std::string(json).find("invert") != std::string::npos ? ", also when inverted" : ""));
  }
}

TEST(DNSRuleTest, Predicates) {
  // The geoip key sits inside a logical rule, which shows that the search goes down into
  // sub-rules. The second rule shows that `user` counts as a process condition.
  std::vector<option::DNSRule> rules = {
      testing::ParseOptions<option::DNSRule>(
          R"({"type":"logical","mode":"or","server":"a","rules":[{"source_geoip":"cn"}]})"),
      testing::ParseOptions<option::DNSRule>(R"({"user":"alice","server":"a"})")};
  EXPECT_TRUE(HasDNSRule(rules, IsGeoIPDNSRule));
  EXPECT_TRUE(HasDNSRule(rules, IsProcessDNSRule));
  EXPECT_FALSE(HasDNSRule(rules, IsGeositeDNSRule));
  EXPECT_FALSE(HasDNSRule(rules, IsWIFIDNSRule));
}

}  // namespace
}  // namespace tarvex::route::rule
