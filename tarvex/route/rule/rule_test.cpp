/*
 * Checks the route rules from the outside: rules are built from JSON text through NewRule, then
 * matched against hand-made contexts or asked for their error, description or outbound. Expected
 * results sit mostly in tables, so a new case is usually one more row. Fakes stand in for the
 * router, the rule sets, the logger and the deprecation manager, which lets a test see what a rule
 * asks of them or reports to them. Tests that use rule sets or geosite codes call Start or
 * UpdateGeosite before they expect those items to match.
 */
#include "tarvex/route/rule/rule.h"

#include <gtest/gtest.h>

#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/deprecated/manager.h"
#include "tarvex/option/codec.h"
#include "tarvex/route/rule/headless_rule.h"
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

// The defaults give the builder neither router nor logger, which is enough for rules made of plain
// values. Tests that build rule_set or geosite conditions pass a router, and tests that count
// warnings pass a logger.
Result<std::shared_ptr<adapter::Rule>> Build(std::string_view json, bool check_outbound = true,
                                             adapter::Router* router = nullptr,
                                             log::ContextLogger* logger = nullptr) {
  return NewRule(Context(), router, logger, testing::ParseOptions<option::Rule>(json),
                 check_outbound);
}

// Uses EXPECT and a null result because the ASSERT macros return from the function without a value
// and so do not fit one that returns a pointer. The error text is only read when the expectation
// fails, so it is not touched on a good result.
std::shared_ptr<adapter::Rule> MustBuild(std::string_view json, adapter::Router* router = nullptr) {
  auto rule = Build(json, true, router);
  EXPECT_TRUE(rule.ok()) << json << ": " << rule.error().message();
  return rule.ok() ? *rule : nullptr;
}

// Gives a context whose destination stays a domain but which also carries resolved addresses, so
// that domain and prefix conditions can be tested against each other.
InboundContext Resolved(std::string domain, std::vector<std::string> addrs) {
  auto m = ToDomain(std::move(domain));
  for (const auto& a : addrs) m.destination_addresses.push_back(Addr(a));
  return m;
}

// Gives a context with a chosen source and destination port; the destination is a.test, a name
// that none of the rules matched with it mentions.
InboundContext From(std::string_view source, uint16_t source_port, uint16_t port) {
  auto m = ToDomain("a.test", port);
  m.source = Destination(Addr(source), source_port);
  return m;
}

// Runs each rule over contexts that satisfy all, some or none of its groups. The rows show both
// halves of grouped matching: alternatives inside a group, and the need for every group to hold.
TEST(GroupedMatchingTest, Table) {
  const char* domain_or_cidr = R"({"domain":"d.test","ip_cidr":"192.0.2.0/24","outbound":"o"})";
  const char* source_and_port = R"({"source_ip_cidr":"10.0.0.0/8","port":443,"outbound":"o"})";
  const char* inverted =
      R"({"source_ip_cidr":"10.0.0.0/8","port":443,"invert":true,"outbound":"o"})";
  const char* plain_and_group = R"({"network":"udp","domain_suffix":"x.test","outbound":"o"})";
  // A single port and a range fall into one group: 8050 misses 80 but lies within 8000 to 8100,
  // while 443 misses both.
  const char* two_ports = R"({"port":80,"port_range":"8000:8100","outbound":"o"})";
  struct Case {
    const char* rule;
    InboundContext ctx;
    bool want;
    const char* what;
  } cases[] = {
      {domain_or_cidr, ToDomain("d.test"), true, "domain alone"},
      {domain_or_cidr, Resolved("d.test", {"198.51.100.1"}), true, "domain, address outside"},
      {domain_or_cidr, ToAddr("192.0.2.9"), true, "address alone"},
      {domain_or_cidr, Resolved("e.test", {"192.0.2.9"}), true, "resolved address"},
      {domain_or_cidr, Resolved("e.test", {"198.51.100.1"}), false, "neither"},
      {domain_or_cidr, ToDomain("e.test"), false, "other domain, no address"},
      {source_and_port, From("10.1.1.1", 1, 443), true, "both"},
      {source_and_port, From("10.1.1.1", 1, 80), false, "source only"},
      {source_and_port, From("172.16.0.1", 1, 443), false, "port only"},
      {inverted, From("10.1.1.1", 1, 443), false, "inverted, both hold"},
      {inverted, From("10.1.1.1", 1, 80), true, "inverted, port fails"},
      {inverted, From("172.16.0.1", 1, 80), true, "inverted, both fail"},
      {plain_and_group, ToDomain("a.x.test"), false, "group holds, plain fails"},
      {two_ports, ToDomain("a.test", 8050), true, "second item of the group"},
      {two_ports, ToDomain("a.test", 80), true, "first item of the group"},
      {two_ports, ToDomain("a.test", 443), false, "no item of the group"},
  };
  for (auto& c : cases) {
    auto rule = MustBuild(c.rule);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(MatchFresh(*rule, c.ctx), c.want) << c.what;
  }
  // The counterpart of the row where the suffix holds and the network does not: the same
  // destination with udp satisfies both conditions.
  auto udp = ToDomain("a.x.test");
  udp.network = "udp";
  EXPECT_TRUE(MatchFresh(*MustBuild(plain_and_group), udp));
}

TEST(GroupedMatchingTest, CacheFlagsAreSharedUntilReset) {
  auto d = MustBuild(R"({"domain":"d.test","outbound":"o"})");
  auto e = MustBuild(R"({"domain":"e.test","outbound":"o"})");
  auto m = ToDomain("d.test");
  // The reset and the Match calls are written out here so that the flags left by one rule are
  // still there when the next one runs on the same context.
  adapter::ResetRuleCache(m);
  EXPECT_TRUE(d->Match(m));
  EXPECT_TRUE(m.destination_address_match);
  EXPECT_TRUE(m.did_match);
  // A satisfied group is not evaluated again: only the reset keeps rules apart.
  EXPECT_TRUE(e->Match(m));
  adapter::ResetRuleCache(m);
  EXPECT_FALSE(e->Match(m));
}

// Matches two rules in a row on one context without a reset between them. That works because the
// first rule skips its prefix group and so leaves destination_address_match false; otherwise the
// second rule would find its destination already satisfied and match e.test.
TEST(GroupedMatchingTest, IgnoredDestinationIPGroup) {
  auto cidr_only = MustBuild(R"({"ip_cidr":"192.0.2.0/24","network":"tcp","outbound":"o"})");
  auto with_domain = MustBuild(R"({"domain":"d.test","ip_cidr":"192.0.2.0/24","outbound":"o"})");
  auto m = ToDomain("e.test");
  adapter::ResetRuleCache(m);
  m.ignore_destination_ip_cidr_match = true;
  EXPECT_TRUE(cidr_only->Match(m));     // decided by its other conditions
  EXPECT_FALSE(with_domain->Match(m));  // still needs its domain
}

TEST(LogicalRuleTest, AndOrAndInvert) {
  // The two domains exclude each other, which makes this rule a check of the reset between
  // sub-rules. For d.test the first sub-rule matches and sets the destination flag; if the flag
  // survived, the second sub-rule would pass as well and the result would be true.
  const char* both =
      R"({"type":"logical","mode":"and","rules":[{"domain":"d.test"},{"domain":"e.test"}],
          "outbound":"o"})";
  const char* either =
      R"({"type":"logical","mode":"or","rules":[{"domain":"d.test"},{"port":80}],
          "outbound":"o"})";
  // The inversion is applied to the combined result: x.test on port 443 fails both sub-rules, so
  // "or" gives false and the rule matches.
  const char* not_either =
      R"({"type":"logical","mode":"or","rules":[{"domain":"d.test"},{"port":80}],
          "invert":true,"outbound":"o"})";
  const char* and_mixed =
      R"({"type":"logical","mode":"and","rules":[{"domain":"d.test"},{"port":443}],
          "outbound":"o"})";
  struct Case {
    const char* rule;
    InboundContext ctx;
    bool want;
  } cases[] = {
      {both, ToDomain("d.test"), false},          {both, ToDomain("e.test"), false},
      {either, ToDomain("d.test", 443), true},    {either, ToDomain("x.test", 80), true},
      {either, ToDomain("x.test", 443), false},   {not_either, ToDomain("x.test", 443), true},
      {not_either, ToDomain("d.test"), false},    {and_mixed, ToDomain("d.test", 443), true},
      {and_mixed, ToDomain("d.test", 80), false},
  };
  for (auto& c : cases) EXPECT_EQ(MatchFresh(*MustBuild(c.rule), c.ctx), c.want) << c.rule;
}

TEST(RuleBuilderTest, ErrorTexts) {
  struct Case {
    const char* json;
    bool check_outbound;
    const char* want;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {R"({"outbound":"o"})", true, "missing conditions"},
      {R"({"outbound":"o","invert":true})", true, "missing conditions"},
      {R"({"domain":"d.test"})", true, "missing outbound field"},
      {R"({"ip_version":5,"outbound":"o"})", true, "invalid ip version: 5"},
      {R"({"domain_regex":["ok","("],"outbound":"o"})", true, "domain_regex: parse expression 1: "},
      {R"({"source_ip_cidr":"x","outbound":"o"})", true, "source_ip_cidr: parse [0]: "},
      {R"({"ip_cidr":["10.0.0.0/8","192.0.2.0/33"],"outbound":"o"})", true, "ipcidr: parse [1]: "},
      {R"({"source_port_range":"1:70000","outbound":"o"})", true,
       "source_port_range: bad port range: 1:70000: "},
      {R"({"port_range":"443","outbound":"o"})", true, "port_range: bad port range: 443"},
      {R"({"process_path_regex":"[","outbound":"o"})", true,
       "process_path_regex: parse expression 0: "},
      {R"({"type":"logical","mode":"AND","rules":[{"port":1}],"outbound":"o"})", true,
       "unknown logical mode: AND"},
      {R"({"type":"logical","mode":"and","rules":[],"outbound":"o"})", true, "missing conditions"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1},{"outbound":"x"}],"outbound":"o"})",
       true, "missing conditions"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1}]})", true, "missing outbound field"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1},{"ip_version":7}],"outbound":"o"})",
       true, "sub rule[1]: invalid ip version: 7"},
      {R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or",
           "rules":[{"port_range":"x"}]}],"outbound":"o"})",
       true, "sub rule[0]: sub rule[0]: port_range: bad port range: x"},
  };
  for (const auto& c : cases) {
    auto rule = Build(c.json, c.check_outbound);
    ASSERT_FALSE(rule.ok()) << c.json;
    std::string want = c.want;
    const std::string& got = rule.error().message();
    // A text ending in ": " is compared as a prefix, so the detail that follows it is left open.
    // The size test keeps size() - 2 from wrapping around on shorter texts, and rfind with
    // position 0 can only find the text at the very start.
    if (want.size() >= 2 && want.compare(want.size() - 2, 2, ": ") == 0)
      EXPECT_EQ(got.rfind(want, 0), 0u) << got;
    else
      EXPECT_EQ(got, want);
  }

  // The router's wrapping of the third rule.
  auto third = Build(R"({"ip_cidr":"192.0.2.0/33","outbound":"o"})");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(Error::Wrap("parse rule[2]", third.error())
                .message()
                .rfind("parse rule[2]: ipcidr: parse [0]: ", 0),
            0u);

  // The type is changed after parsing, so the case reaches the last return of NewRule however the
  // JSON reader treats an unknown type.
  option::Rule weird = testing::ParseOptions<option::Rule>(R"({"port":1,"outbound":"o"})");
  weird.type = "weird";
  auto unknown = NewRule(Context(), nullptr, nullptr, weird, true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown rule type: weird");
}

TEST(RuleBuilderTest, AcceptedForms) {
  // Sub-rules need no outbound; their own outbound plays no part.
  auto logical = MustBuild(
      R"({"type":"logical","mode":"and","rules":[{"domain":"d.test","outbound":"x"}],
          "outbound":"o"})");
  EXPECT_EQ(logical->Outbound(), "o");
  EXPECT_EQ(logical->Type(), "logical");
  EXPECT_TRUE(Build(R"({"domain":"d.test"})", /*check_outbound=*/false).ok());
  // An ip_version of -1 is accepted but adds no item, which is why the description shows the port
  // alone.
  auto rule = MustBuild(R"({"ip_version":-1,"port":1,"outbound":"o"})");
  EXPECT_EQ(rule->String(), "port=1");
  EXPECT_EQ(rule->Type(), "default");
}

// Rules whose keys build no item match everything, inverted or not; the builder warns.
TEST(RuleBuilderTest, RulesWithoutItemsMatchEverything) {
  // Each of these sets a key, so the check for missing conditions passes, yet none of the keys
  // adds an item. The inverted ones still match because Match returns true for an empty rule
  // before it looks at the inversion.
  const char* rules[] = {
      R"({"rule_set_ip_cidr_match_source":true,"outbound":"o"})",
      R"({"rule_set_ip_cidr_match_source":true,"invert":true,"outbound":"o"})",
      R"({"ip_version":-1,"outbound":"o"})",
      R"({"ip_version":-1,"invert":true,"outbound":"o"})",
      R"({"rule_set_ipcidr_match_source":true,"outbound":"o"})",
  };
  for (const char* json : rules) {
    // A new logger for each rule, so that the expected count of one line belongs to that rule
    // alone.
    CapturingLogger logger;
    auto rule = Build(json, true, nullptr, &logger);
    ASSERT_TRUE(rule.ok()) << json << ": " << rule.error().message();
    EXPECT_TRUE(MatchFresh(**rule, ToDomain("any.test"))) << json;
    EXPECT_TRUE(MatchFresh(**rule, ToAddr("192.0.2.1", 1))) << json;
    ASSERT_EQ(logger.lines.size(), 1u) << json;
    EXPECT_NE(logger.lines[0].find("matches every connection"), std::string::npos);
  }
}

// Capital letters give a warning, not an error, so the build succeeds. The lines follow the order
// in which the builder handles the keys, domains before keywords, and the lower-case "ok" adds
// none.
TEST(RuleBuilderTest, WarnsAboutCapitalLetters) {
  CapturingLogger logger;
  ASSERT_TRUE(Build(R"({"domain":"Example.org","domain_keyword":["ok","Bad"],"outbound":"o"})",
                    true, nullptr, &logger)
                  .ok());
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0], "domain value Example.org has capital letters and never matches");
  EXPECT_EQ(logger.lines[1], "domain_keyword value Bad has capital letters and never matches");
}

// Covers the text of a plain, an inverted and a logical rule. Each level adds its own "!(" and
// ")", so an inverted sub-rule inside an inverted logical rule shows both pairs.
TEST(RuleDescriptionTest, DefaultInvertedAndLogical) {
  EXPECT_EQ(MustBuild(R"({"domain":"d.test","port":443,"outbound":"o"})")->String(),
            "domain=d.test port=443");
  EXPECT_EQ(MustBuild(R"({"domain":"d.test","port":443,"invert":true,"outbound":"o"})")->String(),
            "!(domain=d.test port=443)");
  EXPECT_EQ(MustBuild(R"({"type":"logical","mode":"and","outbound":"o","rules":[
                        {"domain":"d.test","port":443},{"domain":"e.test","port":443}]})")
                ->String(),
            "domain=d.test port=443 && domain=e.test port=443");
  EXPECT_EQ(MustBuild(R"({"type":"logical","mode":"or","invert":true,"outbound":"o","rules":[
                        {"port":1},{"network":"udp","invert":true}]})")
                ->String(),
            "!(port=1 || !(network=udp))");
  // Items appear in construction order, whatever the key order in the document.
  EXPECT_EQ(MustBuild(R"({"port":1,"domain_suffix":"s","ip_cidr":"10.0.0.0/8","inbound":"in",
                          "source_port":2,"network":"tcp","outbound":"o"})")
                ->String(),
            "inbound=in network=tcp domain_suffix=s ip_cidr=10.0.0.0/8 source_port=2 port=1");
}

TEST(RuleSetTest, RuleAndRuleSetConditionsAreAlternatives) {
  FakeRouter router;
  option::HeadlessRule cidr;
  ASSERT_TRUE(option::ReadJsonText(R"({"ip_cidr":"192.0.2.0/24"})", cidr).ok());
  auto headless = NewHeadlessRule(&router, cidr).value();
  router.rule_sets["x"] = std::make_shared<testing::FakeRuleSet>(
      "x", std::vector<std::shared_ptr<adapter::HeadlessRule>>{headless});
  auto rule = MustBuild(R"({"domain_suffix":"s.test","rule_set":"x","outbound":"o"})", &router);
  // The item knows its set only by name until Start binds it, so the set has to be registered with
  // the router first and Start has to run before Match.
  ASSERT_TRUE(rule->Start().ok());
  EXPECT_TRUE(MatchFresh(*rule, ToDomain("a.s.test")));
  EXPECT_TRUE(MatchFresh(*rule, ToAddr("192.0.2.5")));
  EXPECT_TRUE(MatchFresh(*rule, Resolved("a.other", {"192.0.2.5"})));
  EXPECT_FALSE(MatchFresh(*rule, Resolved("a.other", {"198.51.100.5"})));

  // Match-source: the set's destination prefixes test the source address.
  auto by_source =
      MustBuild(R"({"rule_set":"x","rule_set_ip_cidr_match_source":true,"outbound":"o"})", &router);
  ASSERT_TRUE(by_source->Start().ok());
  EXPECT_FALSE(MatchFresh(*by_source, ToAddr("192.0.2.5")));
  EXPECT_TRUE(MatchFresh(*by_source, From("192.0.2.77", 1, 443)));

  // Building succeeds even though the router has no set "y"; the name is looked up in Start, where
  // "x" binds first and "y" then fails.
  auto missing = MustBuild(R"({"rule_set":["x","y"],"outbound":"o"})", &router);
  auto status = missing->Start();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "rule-set not found: y");
}

// Keeps the names of the reported notes in order, so a test can tell both that a note was reported
// and that none was.
class RecordingManager : public experimental::deprecated::Manager {
 public:
  void ReportDeprecated(const experimental::deprecated::Note& note) override {
    names.push_back(note.name);
  }
  std::vector<std::string> names;
};

// The builder finds the manager through the registry in its context, so the test passes a context
// of its own instead of the empty one. The router needs no set "x" because the rules are only
// built and never started.
TEST(RuleSetTest, OlderMatchSourceKeyReportsItsNote) {
  auto registry = std::make_shared<ServiceRegistry>();
  auto manager = std::make_shared<RecordingManager>();
  registry->Register<experimental::deprecated::Manager>(manager);
  Context ctx = WithRegistry(Context(), registry);
  FakeRouter router;
  auto build = [&](std::string_view json) {
    return NewRule(ctx, &router, nullptr, testing::ParseOptions<option::Rule>(json), true).ok();
  };
  ASSERT_TRUE(build(R"({"rule_set":"x","rule_set_ip_cidr_match_source":true,"outbound":"o"})"));
  EXPECT_TRUE(manager->names.empty());
  // Differs from the key above by one underscore, ipcidr instead of ip_cidr; only this spelling
  // reports the note.
  ASSERT_TRUE(build(R"({"rule_set":"x","rule_set_ipcidr_match_source":true,"outbound":"o"})"));
  EXPECT_EQ(manager->names, std::vector<std::string>{"bad-match-source"});
}

// A geosite item has nothing to match until UpdateGeosite has loaded its code, so the same context
// fails before the call and matches after it.
TEST(GeositeRuleTest, UpdateGeositeFillsTheItems) {
  FakeRouter router;
  // The code's content is itself given as a default rule. It goes straight to NewDefaultRule,
  // which does not ask for an outbound.
  option::Rule code = testing::ParseOptions<option::Rule>(R"({"domain_suffix":"cn.test"})");
  router.geosite["cn"] = NewDefaultRule(Context(), &router, nullptr, code.default_options).value();
  auto rule = MustBuild(R"({"geosite":"cn","outbound":"o"})", &router);
  EXPECT_FALSE(MatchFresh(*rule, ToDomain("a.cn.test")));
  ASSERT_TRUE(rule->UpdateGeosite().ok());
  EXPECT_TRUE(MatchFresh(*rule, ToDomain("a.cn.test")));
  EXPECT_FALSE(MatchFresh(*rule, ToDomain("a.jp.test")));

  // A logical rule passes the update down to its sub-rules in order: the port rule has nothing to
  // load, and the missing code "jp" in the second one fails the whole call.
  auto logical = MustBuild(
      R"({"type":"logical","mode":"or","rules":[{"port":1},{"geosite":"jp"}],"outbound":"o"})",
      &router);
  auto status = logical->UpdateGeosite();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "read geosite: code jp not exists!");
}

// The predicates read the parsed options alone, so no rule is built and no router is needed. The
// nested case puts the geoip key two logical levels down and lists "cn" beside "private", since
// "private" by itself does not count, as the third check shows.
TEST(RulePredicateTest, NeedsOfTheRouter) {
  auto rules = [](std::vector<const char*> texts) {
    std::vector<option::Rule> out;
    for (const char* t : texts) out.push_back(testing::ParseOptions<option::Rule>(t));
    return out;
  };
  auto nested = rules({R"({"port":1,"outbound":"o"})",
                       R"({"type":"logical","mode":"and","outbound":"o","rules":[
                           {"type":"logical","mode":"or","rules":[{"geoip":["private","cn"]}]}]})"});
  EXPECT_TRUE(HasRule(nested, IsGeoIPRule));
  EXPECT_FALSE(HasRule(nested, IsGeositeRule));
  EXPECT_FALSE(HasRule(rules({R"({"geoip":"private","source_geoip":["private"],"outbound":"o"})"}),
                       IsGeoIPRule));
  // User id 0 is a listed value like any other; the predicate asks whether the list is empty, not
  // whether the id is zero.
  EXPECT_TRUE(HasRule(rules({R"({"user_id":0,"outbound":"o"})"}), IsProcessRule));
  EXPECT_TRUE(HasRule(rules({R"({"package_name":"a","outbound":"o"})"}), IsProcessRule));
  EXPECT_TRUE(HasRule(rules({R"({"wifi_bssid":"b","outbound":"o"})"}), IsWIFIRule));
  EXPECT_TRUE(HasRule(rules({R"({"geosite":"cn","outbound":"o"})"}), IsGeositeRule));
  EXPECT_FALSE(HasRule(rules({R"({"domain":"d","outbound":"o"})"}), IsWIFIRule));
}

}  // namespace
}  // namespace tarvex::route::rule
