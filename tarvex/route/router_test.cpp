/*
 * Builds routers from small JSON configurations and stub parts, runs them through lifecycle stages
 * and checks the chosen defaults, the outbound order, the exact failure texts and the log lines.
 * `Build` parses a configuration and passes it with `TestComponents` to `NewRouter`; `Out` makes
 * the outbounds that `Initialize` receives, and `Tags` turns lists of them into comparable text. A
 * test runs just the stages its check needs, so several call `Start`, `PostStart` or `Close`
 * without the stages before. Log checks read the `Logs` object the router was built with.
 */
#include "tarvex/route/router.h"

#include <gtest/gtest.h>

#include "tarvex/common/service_registry.h"
#include "tarvex/route/internal/route_test_support.h"

namespace tarvex::route {
namespace {

using testing::DomainRule;
using testing::Logs;
using testing::StubDNSRouter;
using testing::TestOutbound;

// What stays empty matters too: with no NTP or GeoIP part set, a configuration that needs one
// fails with "... is not included in this build". Tests that want another behaviour replace a
// single maker in their own copy.
Components TestComponents() {
  Components c;
  c.new_rule = [](const Context&, Router*, std::shared_ptr<log::ContextLogger>,
                  const option::Rule& options) -> Result<std::shared_ptr<adapter::Rule>> {
    const auto& d = options.default_options;
    // The outbound tag "refuse" is the switch that makes parsing fail, so a configuration decides
    // which rule index ends up in the error.
    if (d.outbound == "refuse") return Error::New("bad rule");
    // Just the first domain is kept. A rule without one, such as a rule with only `geoip`, gets an
    // empty string instead of a read past the end of the list.
    return std::shared_ptr<adapter::Rule>(
        std::make_shared<DomainRule>(d.domain.empty() ? "" : d.domain[0], d.outbound));
  };
  c.new_rule_set = [](const Context&, Router*, std::shared_ptr<log::ContextLogger>,
                      const option::RuleSet&) -> Result<std::shared_ptr<adapter::RuleSet>> {
    // Fails on the first set already, so a test that must reach a second set has to replace this
    // maker.
    return Error::New("rule sets refused in this test");
  };
  c.new_dns_router =
      [](const adapter::DNSRouterArgs&) -> Result<std::unique_ptr<adapter::DNSRouter>> {
    // The status given to the stub is what closing the DNS side reports; Ok keeps it out of the
    // router's close failures.
    return std::unique_ptr<adapter::DNSRouter>(std::make_unique<StubDNSRouter>(Ok()));
  };
  return c;
}

Result<std::shared_ptr<Router>> Build(const std::string& config, Logs& logs,
                                      Components components = TestComponents(),
                                      option::Options* keep = nullptr) {
  auto options = option::ParseOptions(config);
  if (!options.ok()) return options.error();
  // Shared by all calls without `keep`: each one overwrites the options of the call before, even
  // while an earlier router is alive. That works because `NewRouter` needs its pointers only until
  // it returns.
  static option::Options holder;
  option::Options& o = keep != nullptr ? *keep : holder;
  o = std::move(*options);
  // `ctx` stays empty, so routers made here find no service registry; the power test fills in its
  // own arguments for that reason.
  RouterArgs args;
  args.log_factory = logs.factory;
  // A section missing from the configuration becomes a null pointer, so "{}" passes null for
  // route, DNS and NTP, while the inbound list is passed even when empty.
  args.route = o.route ? &*o.route : nullptr;
  args.dns = o.dns ? &*o.dns : nullptr;
  args.ntp = o.ntp ? &*o.ntp : nullptr;
  args.inbounds = &o.inbounds;
  args.components = std::move(components);
  return NewRouter(args);
}

// By default an outbound carries both networks and depends on nothing, so a single one is enough
// to fill both defaults.
adapter::OutboundPtr Out(std::string tag, std::vector<std::string> network = {"tcp", "udp"},
                         std::vector<std::string> deps = {}) {
  return std::make_shared<TestOutbound>(std::move(tag), std::move(network), std::move(deps));
}

// Keeps the order of the list, so comparing the result checks order as well as membership.
std::vector<std::string> Tags(const std::vector<adapter::OutboundPtr>& list) {
  std::vector<std::string> tags;
  for (const auto& o : list) tags.push_back(o->Tag());
  return tags;
}

TEST(RouterInitializeTest, NoOutboundsMakesTheFallbackTheOnlyDefault) {
  Logs logs;
  auto router = Build("{}", logs);
  ASSERT_TRUE(router.ok()) << router.error().message();
  // Both defaults are missing here, yet one call must serve both; a second call would make another
  // outbound with the same tag.
  int calls = 0;
  ASSERT_TRUE((*router)
                  ->Initialize({}, {},
                               [&] {
                                 ++calls;
                                 return Out("direct");
                               })
                  .ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*router)->DefaultOutbound("tcp").value()->Tag(), "direct");
  EXPECT_EQ((*router)->DefaultOutbound("udp").value()->Tag(), "direct");
  EXPECT_EQ((*router)->Outbound("direct")->Tag(), "direct");
  EXPECT_TRUE((*router)->Outbounds().empty());  // not before PostStart
  ASSERT_TRUE((*router)->PreStart().ok());
  ASSERT_TRUE((*router)->Start().ok());
  ASSERT_TRUE((*router)->PostStart().ok());
  EXPECT_EQ(Tags((*router)->Outbounds()), std::vector<std::string>{"direct"});
  EXPECT_TRUE((*router)->Cleanup().ok());
  EXPECT_TRUE((*router)->Close().ok());
}

// For each network the `final` outbound wins if it carries that network, then the first configured
// outbound that does, then the fallback. In the second case `u` lacks tcp, so tcp goes to `t`;
// both defaults are then filled and "direct" is not appended.
TEST(RouterInitializeTest, DefaultsFollowNetworksAndTheFinalKey) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<adapter::OutboundPtr> outbounds;
    std::string tcp, udp;
    std::vector<std::string> all;
  } cases[] = {
      {"all tcp: the fallback carries udp",
       "{}",
       {Out("a", {"tcp"}), Out("b", {"tcp"})},
       "a",
       "direct",
       {"a", "b", "direct"}},
      {"final carries udp only",
       R"({"route": {"final": "u"}})",
       {Out("t", {"tcp"}), Out("u", {"udp"})},
       "t",
       "u",
       {"t", "u"}},
      {"final carries both",
       R"({"route": {"final": "b"}})",
       {Out("a"), Out("b")},
       "b",
       "b",
       {"a", "b"}},
  };
  for (auto& c : cases) {
    Logs logs;
    auto router = Build(c.config, logs);
    ASSERT_TRUE(router.ok()) << c.name;
    ASSERT_TRUE((*router)->Initialize({}, c.outbounds, [] { return Out("direct"); }).ok())
        << c.name;
    EXPECT_EQ((*router)->DefaultOutbound("tcp").value()->Tag(), c.tcp) << c.name;
    EXPECT_EQ((*router)->DefaultOutbound("udp").value()->Tag(), c.udp) << c.name;
    // Any network other than exactly "tcp" takes the UDP default.
    EXPECT_EQ((*router)->DefaultOutbound("tcp4").value()->Tag(), c.udp) << c.name;
    // The full outbound list can be read only after this stage; the stages between it and
    // `Initialize` are not needed for the check.
    ASSERT_TRUE((*router)->PostStart().ok());
    EXPECT_EQ(Tags((*router)->Outbounds()), c.all) << c.name;
  }
}

TEST(RouterInitializeTest, RefusesMissingTags) {
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {R"({"route": {"final": "x"}})", "default detour not found: x"},
      {R"({"route": {"rules": [{"domain": "a.test", "outbound": "a"},
                               {"domain": "b.test", "outbound": "x"}]}})",
       "outbound not found for rule[1]: x"},
      // The fallback is only added when a default is missing; here none is.
      {R"({"route": {"rules": [{"domain": "a.test", "outbound": "direct"}]}})",
       "outbound not found for rule[0]: direct"},
  };
  for (const auto& c : cases) {
    Logs logs;
    auto router = Build(c.config, logs);
    ASSERT_TRUE(router.ok()) << router.error().message();
    // `a` carries both networks, so no default is missing and the factory's "direct" never joins
    // the list. Rules count from zero: in the second case rule[0] finds `a` and rule[1] is the one
    // reported.
    auto s = (*router)->Initialize({}, {Out("a")}, [] { return Out("direct"); });
    ASSERT_FALSE(s.ok()) << c.config;
    EXPECT_EQ(s.error().message(), c.message);
  }
  // With no outbound at all the fallback is there, and a rule may name it.
  Logs logs;
  auto router =
      Build(R"({"route": {"rules": [{"domain": "a.test", "outbound": "direct"}]}})", logs);
  ASSERT_TRUE(router.ok());
  EXPECT_TRUE((*router)->Initialize({}, {}, [] { return Out("direct"); }).ok());
}

// In the rule-set case both entries share a tag, yet the error names entry 0: tags are checked as
// the entries are reached, not in a pass beforehand.
TEST(RouterConstructionTest, ReportsRuleAndRuleSetFailures) {
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {R"({"route": {"rules": [{"domain": "a", "outbound": "a"},
                               {"domain": "b", "outbound": "refuse"}]}})",
       "parse rule[1]: bad rule"},
      {R"({"route": {"rule_set": [{"tag": "a", "type": "inline", "rules": [{"domain": "x"}]},
                                  {"tag": "a", "type": "inline", "rules": [{"domain": "y"}]}]}})",
       "parse rule-set[0]: rule sets refused in this test"},
      {R"({"ntp": {"enabled": true, "server": "127.0.0.1"}})",
       "create NTP service: the NTP time service is not included in this build"},
  };
  for (const auto& c : cases) {
    Logs logs;
    auto router = Build(c.config, logs);
    ASSERT_FALSE(router.ok()) << c.config;
    EXPECT_EQ(router.error().message(), c.message);
  }
  // A repeated tag is refused before the second set is built, even when nothing uses it.
  Components accept = TestComponents();
  accept.new_rule_set = [](const Context&, Router*, std::shared_ptr<log::ContextLogger>,
                           const option::RuleSet&) -> Result<std::shared_ptr<adapter::RuleSet>> {
    // A null set returned as success is enough, since construction has to stop at the second
    // entry's tag.
    return std::shared_ptr<adapter::RuleSet>();
  };
  Logs logs;
  auto router =
      Build(R"({"route": {"rule_set": [{"tag": "a", "type": "inline", "rules": [{"domain": "x"}]},
                                       {"tag": "a", "type": "inline", "rules": [{"domain": "y"}]}]}})",
            logs, accept);
  ASSERT_FALSE(router.ok());
  EXPECT_EQ(router.error().message(), "duplicate rule-set tag: a");
}

TEST(RouterLifecycleTest, CloseJoinsEveryFailureInOrder) {
  Logs logs;
  Components c = TestComponents();
  c.new_dns_router =
      [](const adapter::DNSRouterArgs&) -> Result<std::unique_ptr<adapter::DNSRouter>> {
    // The wrapped text must come out of `Close` unchanged, with no further prefix from the router.
    return std::unique_ptr<adapter::DNSRouter>(std::make_unique<StubDNSRouter>(
        Error::Wrap("close dns transport[0]", Error::New("transport stuck"))));
  };
  c.new_rule = [](const Context&, Router*, std::shared_ptr<log::ContextLogger>,
                  const option::Rule& options) -> Result<std::shared_ptr<adapter::Rule>> {
    auto rule = std::make_shared<DomainRule>("", options.default_options.outbound);
    // Reads the first domain without a check, so each rule in this test's configuration must have
    // one.
    if (options.default_options.domain[0] == "fails") rule->close_result = Error::New("rule stuck");
    return std::shared_ptr<adapter::Rule>(rule);
  };
  auto router = Build(R"({"route": {"rules": [{"domain": "fails", "outbound": "a"},
                                              {"domain": "fine", "outbound": "a"}]}})",
                      logs, c);
  ASSERT_TRUE(router.ok()) << router.error().message();
  // Closing straight after construction is allowed. The first rule's failure does not stop the
  // walk: the DNS side is still closed and its failure follows, joined with " | ".
  auto s = (*router)->Close();
  EXPECT_EQ(s.error().message(),
            "close rule[0]: rule stuck | close dns transport[0]: transport stuck");
}

// Dependencies come before their users, and those of one outbound follow its own dependency list:
// `g` names m1 before m2, so m1 leads although m2 is configured first. In the cycle, `a` waits for
// `b`, whose dependency back on `a` is not followed again, giving b, a.
TEST(RouterLifecycleTest, SortsOutboundsByDependencies) {
  struct Case {
    std::string name;
    std::vector<adapter::OutboundPtr> outbounds;
    std::vector<std::string> sorted;
  } cases[] = {
      {"dependency listed later", {Out("a", {"tcp", "udp"}, {"b"}), Out("b")}, {"b", "a"}},
      {"cycle", {Out("a", {"tcp", "udp"}, {"b"}), Out("b", {"tcp", "udp"}, {"a"})}, {"b", "a"}},
      {"unknown dependency skipped", {Out("a", {"tcp", "udp"}, {"x"}), Out("c")}, {"a", "c"}},
      {"chain keeps configuration order for ties",
       {Out("g", {"tcp", "udp"}, {"m1", "m2"}), Out("m2"), Out("m1"), Out("z")},
       {"m1", "m2", "g", "z"}},
  };
  for (auto& c : cases) {
    Logs logs;
    auto router = Build("{}", logs);
    // A null factory is fine because the outbounds here carry both networks; calling an empty
    // `std::function` would throw. Sorting is finished when `Initialize` returns.
    ASSERT_TRUE((*router)->Initialize({}, c.outbounds, nullptr).ok());
    EXPECT_EQ(Tags((*router)->SortedOutboundsByDependenciesKelvane()), c.sorted) << c.name;
  }
}

TEST(RouterLifecycleTest, ScansDecideWhatStartPrepares) {
  // GeoIP codes other than "private" need the database, which this build lacks: the start fails
  // where the configuration asks for it, and not before.
  Logs logs;
  auto router = Build(R"({"route": {"rules": [{"geoip": ["private"], "outbound": "a"}]}})", logs);
  ASSERT_TRUE(router.ok());
  ASSERT_TRUE((*router)->Initialize({}, {Out("a")}, nullptr).ok());
  EXPECT_TRUE((*router)->Start().ok());

  // The code sits in a sub-rule of a logical DNS rule, so the search for database users has to
  // cover DNS rules and descend into nested ones.
  router = Build(R"({"dns": {"rules": [{"type": "logical", "mode": "or", "server": "s",
                                        "rules": [{"geoip": ["cn"]}]}]}})",
                 logs);
  ASSERT_TRUE(router.ok()) << router.error().message();
  ASSERT_TRUE((*router)->Initialize({}, {Out("a")}, nullptr).ok());
  EXPECT_EQ((*router)->Start().error().message(),
            "the GeoIP database is not included in this build");
}

TEST(RouterLifecycleTest, AccessorsAndSmallOperations) {
  Logs logs;
  auto router = Build(R"({"route": {"auto_detect_interface": true, "default_interface": "eth9",
                                    "default_mark": 7}})",
                      logs);
  ASSERT_TRUE(router.ok());
  auto& r = **router;
  EXPECT_TRUE(r.AutoDetectInterface());
  EXPECT_EQ(r.DefaultInterface(), "eth9");
  EXPECT_EQ(r.DefaultMark(), 7u);
  // `Initialize` has not run, so no default exists and the lookup returns an error instead of a
  // null outbound.
  EXPECT_EQ(r.DefaultOutbound("tcp").error().message(),
            "missing default outbound for TCP connections");
  EXPECT_EQ(r.DefaultOutbound("udp").error().message(),
            "missing default outbound for UDP connections");
  // Zero is the value of an unset mark, so registering it succeeds and leaves the place free for
  // 0x2024; the refused 0x2025 must not replace that.
  EXPECT_TRUE(r.RegisterAutoRedirectOutputMark(0).ok());
  EXPECT_TRUE(r.RegisterAutoRedirectOutputMark(0x2024).ok());
  EXPECT_EQ(r.RegisterAutoRedirectOutputMark(0x2025).error().message(),
            "only one auto-redirect can be configured");
  EXPECT_EQ(r.AutoRedirectOutputMark(), 0x2024u);
  EXPECT_EQ(r.Outbound("nope"), nullptr);
  EXPECT_EQ(r.RuleSet("nope"), nullptr);
  EXPECT_EQ(r.PackageManager(), nullptr);

  r.OnPackagesUpdated(3, 1);
  EXPECT_TRUE(logs.collector->Has("updated packages list: 3 packages, 1 shared users"));
  // An end of stream is an ordinary close and goes to debug level; the handshake failure below is
  // logged as an error.
  r.NewError(Context(), adapter::ErrEOF());
  r.NewError(Context(), Error::New("handshake failed"));
  EXPECT_TRUE(logs.collector->Has("DEBUG router: connection closed: EOF"));
  EXPECT_TRUE(logs.collector->Has("ERROR router: handshake failed"));

  r.NotifyNetworkUpdate(kInterfaceEventNoRoute);
  EXPECT_TRUE(logs.collector->Has("Kelvane!notifyNetworkUpdate 4"));
  EXPECT_TRUE(logs.collector->Has("missing default interface"));
  // No interface monitor is set up, so the name is logged empty with index -1; the configured
  // "eth9" does not stand in for it.
  r.NotifyNetworkUpdate(kInterfaceEventChanged);
  EXPECT_TRUE(logs.collector->Has("updated default interface , index -1"));
}

TEST(RouterLifecycleTest, PowerEventsPauseTheDeviceAndResetTheNetwork) {
  Logs logs;
  auto registry = std::make_shared<ServiceRegistry>();
  auto pause = std::make_shared<common::PauseManager>();
  // The pause manager has to be in the registry before `NewRouter` runs, so that the test and the
  // router share one object.
  registry->Register<common::PauseManager>(pause);
  RouterArgs args;
  args.ctx = WithRegistry(Context(), registry);
  args.log_factory = logs.factory;
  args.components = TestComponents();
  auto router = NewRouter(args);
  ASSERT_TRUE(router.ok());
  // The cast holds because `TestComponents` makes this stub, even with null DNS options. The
  // router owns it, so the pointer must not outlive `router`.
  auto* dns = static_cast<StubDNSRouter*>((*router)->DNS());
  (*router)->NotifyPowerEvent(kPowerEventResumeSuspend);  // not paused: ignored
  EXPECT_EQ(dns->resets.load(), 0);
  (*router)->NotifyPowerEvent(kPowerEventSuspend);
  EXPECT_TRUE(pause->IsDevicePaused());
  (*router)->NotifyPowerEvent(kPowerEventResumeSuspend);
  EXPECT_FALSE(pause->IsDevicePaused());
  (*router)->NotifyPowerEvent(kPowerEventResumeAutomatic);
  // Counted from the start of the test: the ignored first resume added nothing, and the three
  // later events account for the three resets.
  EXPECT_EQ(dns->resets.load(), 3);
  EXPECT_TRUE(logs.collector->Has("Kelvane!Reseting Network"));
}

}  // namespace
}  // namespace tarvex::route
