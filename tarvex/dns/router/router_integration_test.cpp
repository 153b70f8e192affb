// The DNS side of the router, built through the router from `dns` blocks, against two dnsmasq
// instances (A and B) and a scripted server on loopback.

#include "tarvex/dns/router/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/context.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/taskmonitor/monitor.h"
#include "tarvex/dns/errors.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/include/components.h"
#include "tarvex/option/options.h"
#include "tarvex/outbound/direct.h"
#include "tarvex/route/router.h"
#include "tarvex/transport/fakeip/store.h"

namespace tarvex::dns::router {
namespace {

using namespace std::chrono_literals;  // NOLINT(build/namespaces)
using testing::CaptureLogger;
using testing::Dnsmasq;
using testing::RunTask;
using testing::ScriptedServer;

// Every logger of the engine writes to one capturing logger.
class CaptureFactory final : public log::Factory {
 public:
  Status Close() override { return Ok(); }
  log::Level Level() const override { return log::kLevelTrace; }
  std::shared_ptr<log::ContextLogger> Logger() override { return logger; }
  std::shared_ptr<log::ContextLogger> NewLogger(std::string) override { return logger; }
  void SetLevel(log::Level) override {}
  Status Start() override { return Ok(); }

  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
};

// A cache file that only remembers rejected responses, in memory.
class RDRCCacheFile final : public adapter::CacheFile {
 public:
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  std::optional<std::string> FakeIPLoad(const IPAddr&) override { return std::nullopt; }
  std::optional<IPAddr> FakeIPLoadDomain(const std::string&, bool) override { return std::nullopt; }
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override { return std::nullopt; }
  Status FakeIPReset() override { return Ok(); }
  Status FakeIPSaveMetadata(const adapter::FakeIPMetadata&) override { return Ok(); }
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata&) override {}
  Status FakeIPStore(const IPAddr&, const std::string&) override { return Ok(); }
  void FakeIPStoreAsync(const IPAddr&, const std::string&,
                        std::shared_ptr<log::ContextLogger>) override {}
  std::optional<bool> LoadGroupExpand(const std::string&) override { return std::nullopt; }
  std::string LoadMode() override { return ""; }
  bool LoadRDRC(const std::string& server, const std::string& domain, uint16_t type) override {
    std::lock_guard lock(mu_);
    return rejected_.count(server + " " + domain + " " + std::to_string(type)) != 0;
  }
  std::optional<adapter::SavedRuleSet> LoadRuleSet(const std::string&) override {
    return std::nullopt;
  }
  std::string LoadSelected(const std::string&) override { return ""; }
  Status SaveRDRC(const std::string& server, const std::string& domain, uint16_t type) override {
    std::lock_guard lock(mu_);
    rejected_.insert(server + " " + domain + " " + std::to_string(type));
    return Ok();
  }
  void SaveRDRCAsync(const std::string& server, const std::string& domain, uint16_t type,
                     std::shared_ptr<log::ContextLogger>) override {
    (void)SaveRDRC(server, domain, type);
  }
  Status SaveRuleSet(const std::string&, const adapter::SavedRuleSet&) override { return Ok(); }
  bool StoreFakeIP() override { return false; }
  Status StoreGroupExpand(const std::string&, bool) override { return Ok(); }
  Status StoreMode(const std::string&) override { return Ok(); }
  bool StoreRDRC() override { return true; }
  Status StoreSelected(const std::string&, const std::string&) override { return Ok(); }

 private:
  std::mutex mu_;
  std::set<std::string> rejected_;
};

struct Engine {
  std::shared_ptr<route::Router> router;
  DNSRouter* dns = nullptr;
  std::unique_ptr<common::taskmonitor::Monitor> monitor;

  ~Engine() {
    if (dns != nullptr) (void)dns->Close(*monitor);
  }
};

Dnsmasq* server_a = nullptr;
Dnsmasq* server_b = nullptr;
std::string* start_error = nullptr;

class DNSRouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = Dnsmasq::Start(
        {
            "local-ttl=300",
            "address=/a.test/192.0.2.1",
            "address=/c.test/192.0.2.7",
            "address=/blk.test/10.10.1.1",
            "address=/r.test/192.0.2.9",
        },
        {});
    auto b = Dnsmasq::Start(
        {
            "local-ttl=300",
            "address=/a.test/198.51.100.1",
            "address=/c.test/198.51.100.7",
        },
        {});
    if (a.ok() && b.ok()) {
      server_a = std::move(*a).release();
      server_b = std::move(*b).release();
    } else {
      start_error = new std::string(!a.ok() ? a.error().message() : b.error().message());
    }
  }
  static void TearDownTestSuite() {
    delete server_a;
    delete server_b;
    server_a = server_b = nullptr;
  }
  void SetUp() override {
    if (server_a == nullptr) GTEST_FAIL() << *start_error;
  }

  // Builds the router from a `dns` block in which $A and $B stand for the two dnsmasq
  // addresses, hands it a direct outbound and starts the DNS side.
  Result<std::unique_ptr<Engine>> Build(std::string dns_json, bool start = true,
                                        Context ctx = Context::Background()) {
    dns_json = std::regex_replace(dns_json, std::regex("\\$A"),
                                  "127.0.0.1:" + std::to_string(server_a->port()));
    dns_json = std::regex_replace(dns_json, std::regex("\\$B"),
                                  "127.0.0.1:" + std::to_string(server_b->port()));
    TVX_ASSIGN_OR_RETURN(option::Options options,
                         option::ParseOptions("{\"dns\": " + dns_json + "}"));
    route::RouterArgs args;
    args.ctx = ctx;
    args.log_factory = factory_;
    args.dns = options.dns ? &*options.dns : nullptr;
    args.components = include::DefaultComponents();
    if (!args.components.new_fake_ip_store) {
      args.components.new_fake_ip_store = [](const Context& ctx, route::Router*,
                                             const option::DNSFakeIPOptions& fake)
          -> Result<std::shared_ptr<adapter::FakeIPStore>> {
        return std::shared_ptr<adapter::FakeIPStore>(
            transport::fakeip::NewStore(ctx, nullptr, fake.inet4_range, fake.inet6_range));
      };
    }
    auto engine = std::make_unique<Engine>();
    TVX_ASSIGN_OR_RETURN(engine->router, route::NewRouter(args));
    TVX_ASSIGN_OR_RETURN(auto direct,
                         outbound::NewDirect(engine->router.get(), factory_->logger, "direct", {}));
    TVX_RETURN_IF_ERROR(engine->router->Initialize({}, {direct}, nullptr));
    engine->dns = dynamic_cast<DNSRouter*>(engine->router->DNS());
    if (engine->dns == nullptr) return Error::New("not our DNS side");
    engine->monitor = std::make_unique<common::taskmonitor::Monitor>(nullptr, 10s);
    if (start) {
      if (auto store = engine->router->FakeIPStore()) TVX_RETURN_IF_ERROR(store->Start());
      TVX_RETURN_IF_ERROR(engine->dns->Start(*engine->monitor));
    }
    return engine;
  }

  Result<std::vector<IPAddr>> Lookup(Engine& engine, const std::string& domain,
                                     Strategy strategy = Strategy::kIPv4Only) {
    return RunTask(
        io_, engine.router->Lookup(Context::Background(), domain, static_cast<uint8_t>(strategy)));
  }

  Result<DNSMessagePtr> Exchange(Engine& engine, const std::string& name, uint16_t type) {
    auto query = std::make_shared<message::Message>(message::NewQuery(4242, name, type));
    return RunTask(io_, engine.router->Exchange(Context::Background(), query));
  }

  bool Logged(log::Level level, std::string_view text) const {
    return factory_->logger->Has(level, text);
  }
  std::string AllLines() const {
    std::string out;
    for (const auto& [level, line] : factory_->logger->Lines()) out += line + "\n";
    return out;
  }

  std::shared_ptr<CaptureFactory> factory_ = std::make_shared<CaptureFactory>();
  // Shared by all tests and never destroyed: a worker-pool job of the operating system's
  // resolver may release its wake-up channel after the lookup has returned.
  asio::io_context& io_ = SharedIO();

 private:
  static asio::io_context& SharedIO() {
    static auto* io = new asio::io_context();
    return *io;
  }
};

std::string Texts(const std::vector<IPAddr>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : " ") + a.ToString();
  return out;
}

TEST_F(DNSRouterTest, EmptyBlockGivesOneLocalServer) {
  auto engine = Build("{}");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto* dns = (*engine)->dns;
  ASSERT_EQ(dns->Transports().size(), 1u);
  EXPECT_EQ(dns->Transports()[0]->Name(), "local");
  EXPECT_EQ(dns->DefaultTransport(), dns->Transports()[0]);
  auto found = Lookup(**engine, "localhost", Strategy::kIPv4Only);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Texts(*found), "127.0.0.1");
  EXPECT_TRUE(Logged(log::kLevelInfo, "lookup succeed for localhost: 127.0.0.1 rule=<nil>"))
      << AllLines();
}

TEST_F(DNSRouterTest, SuffixRuleSendsOnlyToItsServer) {
  auto engine = Build(R"({
    "servers": [{"tag": "A", "address": "udp://$A"}, {"tag": "B", "address": "$B"}],
    "rules": [{"domain_suffix": ["a.test"], "server": "A"}],
    "final": "B"
  })");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto found = Lookup(**engine, "x.a.test");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Texts(*found), "192.0.2.1");
  EXPECT_TRUE(Logged(log::kLevelDebug, "match[0] domain_suffix=a.test => A")) << AllLines();
  EXPECT_EQ(server_a->CountLog("query[A] x.a.test", 1), 1);
  EXPECT_EQ(server_b->CountLog("x.a.test"), 0);

  // Whole messages take the same road; names outside the suffix go to the final server.
  auto answer = Exchange(**engine, "y.a.test.", message::kTypeA);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(Texts(message::AnswerAddresses(**answer)), "192.0.2.1");
  EXPECT_EQ((*answer)->id, 4242);
  EXPECT_TRUE(Logged(log::kLevelDebug, "exchange y.a.test. IN A")) << AllLines();
  auto other = Lookup(**engine, "other.c.test");
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(Texts(*other), "198.51.100.7");
  EXPECT_TRUE(Logged(log::kLevelInfo, "lookup succeed for other.c.test: 198.51.100.7 rule=<nil>"));

  // A second lookup within the TTL is answered by the cache: no query, no rule.
  auto again = Lookup(**engine, "x.a.test");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(server_a->CountLog("query[A] x.a.test"), 1);
  // Until the cache is cleared.
  (*engine)->router->ClearDNSCache();
  ASSERT_TRUE(Lookup(**engine, "x.a.test").ok());
  EXPECT_EQ(server_a->CountLog("query[A] x.a.test", 2), 2);
}

TEST_F(DNSRouterTest, AddressLimitRejectsAndTheWalkGoesOn) {
  auto engine = Build(R"({
    "servers": [{"tag": "A", "address": "$A"}, {"tag": "B", "address": "$B"}],
    "rules": [
      {"ip_cidr": ["203.0.113.0/24"], "server": "A"},
      {"domain_suffix": ["c.test"], "server": "B"}
    ],
    "final": "A"
  })");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto found = Lookup(**engine, "y.c.test");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Texts(*found), "198.51.100.7");
  EXPECT_TRUE(Logged(log::kLevelDebug, "match[0] ip_cidr=203.0.113.0/24 => A")) << AllLines();
  EXPECT_TRUE(
      Logged(log::kLevelDebug, "response rule=ip_cidr=203.0.113.0/24 rejected for y.c.test"))
      << AllLines();
  EXPECT_TRUE(Logged(log::kLevelDebug, "match[1] domain_suffix=c.test => B")) << AllLines();
  EXPECT_EQ(server_a->CountLog("query[A] y.c.test", 1), 1);

  // The same for an exchanged A question.
  auto answer = Exchange(**engine, "z.c.test.", message::kTypeA);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(Texts(message::AnswerAddresses(**answer)), "198.51.100.7");
  EXPECT_TRUE(Logged(log::kLevelDebug, "response rejected for z.c.test. IN A: response rejected"))
      << AllLines();

  // A TXT question is no address query: the limited rule is skipped, A is never asked.
  auto txt = Exchange(**engine, "t.c.test.", message::kTypeTXT);
  ASSERT_TRUE(txt.ok()) << txt.error().message();
  EXPECT_EQ(server_a->CountLog("t.c.test"), 0);
  EXPECT_EQ(server_b->CountLog("query[TXT] t.c.test", 1), 1);
}

TEST_F(DNSRouterTest, RememberedRejectionsSendNoQuery) {
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<adapter::CacheFile>(std::make_shared<RDRCCacheFile>());
  auto engine = Build(R"({
    "servers": [{"tag": "A", "address": "$A"}, {"tag": "B", "address": "$B"}],
    "rules": [{"ip_cidr": ["203.0.113.0/24"], "server": "A"}],
    "final": "B",
    "disable_cache": true
  })",
                      /*start=*/true, WithRegistry(Context::Background(), registry));
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  for (int i = 0; i < 2; ++i) {
    auto found = Lookup(**engine, "q.c.test");
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(Texts(*found), "198.51.100.7");
  }
  EXPECT_TRUE(Logged(log::kLevelDebug,
                     "response rule=ip_cidr=203.0.113.0/24 rejected for q.c.test (cached)"))
      << AllLines();
  EXPECT_EQ(server_a->CountLog("query[A] q.c.test"), 1);
  EXPECT_EQ(server_b->CountLog("query[A] q.c.test", 2), 2);
}

TEST_F(DNSRouterTest, BlockedAnswersAreDroppedByLookupOnly) {
  auto engine = Build(R"({"servers": [{"tag": "A", "address": "$A"}]})");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto found = Lookup(**engine, "blk.test");
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().Is(message::RcodeError(message::kRcodeNameError)))
      << found.error().message();
  EXPECT_TRUE(Logged(log::kLevelError, "lookup failed for blk.test: empty result")) << AllLines();
  auto answer = Exchange(**engine, "blk.test.", message::kTypeA);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(Texts(message::AnswerAddresses(**answer)), "10.10.1.1");
}

TEST_F(DNSRouterTest, ReverseMappingLearnsExchangedAnswers) {
  auto engine = Build(R"({"servers": [{"tag": "A", "address": "$A"}], "reverse_mapping": true})");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  EXPECT_TRUE((*engine)->dns->HasReverseMapping());
  auto answer = Exchange(**engine, "r.test.", message::kTypeA);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ((*engine)->dns->ReverseLookup(IPAddr::V4(192, 0, 2, 9)), "r.test");
  EXPECT_EQ((*engine)->dns->ReverseLookup(IPAddr::V4(192, 0, 2, 10)), std::nullopt);
}

TEST_F(DNSRouterTest, StaticTableAnswersBeforeTheRules) {
  auto engine = Build(R"({
    "servers": [{"tag": "A", "address": "$A"}],
    "static_ips": {"s.test": ["192.0.2.1", "2001:db8::1"]}
  })");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto found = Lookup(**engine, "s.test", Strategy::kPreferIPv6);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Texts(*found), "2001:db8::1 192.0.2.1");
  EXPECT_TRUE(Logged(log::kLevelDebug, "Static IP responsefor s.test 2001:db8::1")) << AllLines();
  EXPECT_TRUE(
      Logged(log::kLevelInfo, "lookup succeed for s.test: 2001:db8::1 192.0.2.1 rule=<nil>"));
  EXPECT_EQ(server_a->CountLog("s.test"), 0);
}

TEST_F(DNSRouterTest, FirstConfiguredStaticExpressionAnswers) {
  // Both expressions match x.order.test; whichever the configuration lists first answers.
  const std::string narrow = R"("re:^x\\.order\\.test$": ["192.0.2.21"])";
  const std::string wide = R"("re:order\\.test$": ["192.0.2.22"])";
  struct Case {
    std::string static_ips;
    const char* answer;
  } cases[] = {
      {narrow + ", " + wide, "192.0.2.21"},
      {wide + ", " + narrow, "192.0.2.22"},
  };
  for (const auto& c : cases) {
    auto engine = Build(R"({"servers": [{"tag": "A", "address": "$A"}], "static_ips": {)" +
                        c.static_ips + "}}");
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    auto found = Lookup(**engine, "x.order.test");
    ASSERT_TRUE(found.ok()) << c.static_ips << ": " << found.error().message();
    EXPECT_EQ(Texts(*found), c.answer) << c.static_ips;
  }
  EXPECT_EQ(server_a->CountLog("order.test"), 0);
}

TEST_F(DNSRouterTest, InternalNamesFallBackToTheirLastAnswer) {
  std::atomic<bool> gone{false};
  ScriptedServer scripted(
      [&](const message::Message& query, bool) -> std::optional<message::Message> {
        if (gone) return message::RcodeReply(query, message::kRcodeNameError);
        return message::AddressReply(query, std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 66)}, 300);
      });
  std::string json = R"({"servers": [{"tag": "S", "address": "udp://127.0.0.1:PORT"}],
                         "disable_cache": true})";
  json = std::regex_replace(json, std::regex("PORT"), std::to_string(scripted.port()));
  auto engine = Build(json);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto* table = dynamic_cast<StaticTable*>((*engine)->router->StaticDNS().get());
  ASSERT_NE(table, nullptr);
  table->table().SetInternalLinks({"https://int.test/probe"});

  auto first = Lookup(**engine, "int.test");
  ASSERT_TRUE(first.ok()) << first.error().message();
  gone = true;
  auto second = Lookup(**engine, "int.test");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(Texts(*second), "192.0.2.66");
  EXPECT_TRUE(Logged(log::kLevelError, "lookup failed for int.test: name error")) << AllLines();
  EXPECT_TRUE(Logged(log::kLevelInfo, "Static IP Internal response for int.test 192.0.2.66"))
      << AllLines();
  EXPECT_EQ(scripted.Queries().size(), 2u);
}

TEST_F(DNSRouterTest, PerRuleOptionsReachTheQuery) {
  std::atomic<int> seen_subnet{0};
  ScriptedServer scripted(
      [&](const message::Message& query, bool) -> std::optional<message::Message> {
        if (auto subnet = message::GetClientSubnet(query)) seen_subnet++;
        return message::AddressReply(query, std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 55)}, 300);
      });
  std::string json = R"({
    "servers": [{"tag": "S", "address": "udp://127.0.0.1:PORT"}],
    "rules": [{"domain": ["o.test"], "server": "S", "disable_cache": true, "rewrite_ttl": 77,
               "client_subnet": "198.51.100.0/24"}]
  })";
  json = std::regex_replace(json, std::regex("PORT"), std::to_string(scripted.port()));
  auto engine = Build(json);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  for (int i = 0; i < 2; ++i) {
    auto answer = Exchange(**engine, "o.test.", message::kTypeA);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_EQ((*answer)->answers.size(), 1u);
    EXPECT_EQ((*answer)->answers[0].ttl, 77u);
  }
  // Both went to the server (no cache), each with the rule's client subnet.
  EXPECT_EQ(scripted.Queries().size(), 2u);
  EXPECT_EQ(seen_subnet.load(), 2);
}

TEST_F(DNSRouterTest, FakeIPServerServesExchangesOnly) {
  auto engine = Build(R"({
    "servers": [{"tag": "A", "address": "$A"}, {"tag": "fake", "address": "fakeip"}],
    "rules": [{"domain_suffix": ["a.test"], "server": "fake"}],
    "fakeip": {"enabled": true, "inet4_range": "198.18.0.0/15"}
  })");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto answer = Exchange(**engine, "f.a.test.", message::kTypeA);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(Texts(message::AnswerAddresses(**answer)), "198.18.0.3");
  // Lookups never take the fake-IP server: the rule is passed over and A answers.
  auto found = Lookup(**engine, "f.a.test");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Texts(*found), "192.0.2.1");
}

TEST_F(DNSRouterTest, PositionTagsServeFinalButNoRule) {
  auto engine = Build(R"({
    "servers": [{"tag": "A", "address": "$A"}, {"address": "$B"}],
    "rules": [{"domain_suffix": ["c.test"], "server": "1"}],
    "final": "1"
  })");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  EXPECT_EQ((*engine)->dns->DefaultTransport()->Name(), "1");
  auto found = Lookup(**engine, "p.c.test");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Texts(*found), "198.51.100.7");
  EXPECT_TRUE(Logged(log::kLevelError, "transport not found: 1")) << AllLines();
}

TEST_F(DNSRouterTest, ResolverPassesKeepConfigurationOrder) {
  // "first" waits for "second", which comes later in the list.
  auto engine = Build(R"({
    "servers": [
      {"tag": "first", "address": "tcp://resolved.a.test:1", "address_resolver": "second"},
      {"tag": "second", "address": "$A"}
    ]
  })");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  const auto& transports = (*engine)->dns->Transports();
  ASSERT_EQ(transports.size(), 2u);
  EXPECT_EQ(transports[0]->Name(), "first");
  EXPECT_EQ(transports[1]->Name(), "second");
}

TEST_F(DNSRouterTest, AServerWhosePortIsClosedFailsTheLookupAtOnce) {
  // Through the router's dialer and the direct outbound, the socket is still the kernel's own,
  // so the server's refusal reaches the lookup instead of its 10 s time limit.
  uint16_t port;
  {
    ScriptedServer gone([](const message::Message&, bool) { return std::nullopt; });
    port = gone.port();
  }
  const std::string server = "127.0.0.1:" + std::to_string(port);
  auto engine = Build(R"({"servers": [{"tag": "closed", "address": ")" + server + R"("}]})");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  auto found = Lookup(**engine, "x.test");
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message().find("read udp " + server + ": Connection refused"),
            std::string::npos)
      << found.error().message();
}

TEST_F(DNSRouterTest, ConstructionErrors) {
  struct Case {
    const char* dns;
    const char* error;
  };
  const Case cases[] = {
      {R"({"servers": [{"tag": "a", "address": "udp://x.test", "address_resolver": "b"},
                       {"tag": "b", "address": "udp://y.test", "address_resolver": "a"}]})",
       "found circular reference in dns servers: a b"},
      {R"({"servers": [{"tag": "a", "address": "udp://x.test", "address_resolver": "zz"}]})",
       "parse dns server[a]: address resolver not found: zz"},
      {R"({"servers": [{"tag": "a", "address": "$A"}, {"tag": "a", "address": "$B"}]})",
       "duplicate dns server tag: a"},
      {R"({"servers": [{"tag": "a", "address": "$A"}], "final": "b"})",
       "default dns server not found: b"},
      {R"({"servers": [{"tag": "f", "address": "fakeip"}],
           "fakeip": {"enabled": true, "inet4_range": "198.18.0.0/15"}})",
       "default DNS server cannot be fakeip"},
      {R"({"servers": [{"tag": "a", "address": "nope://x.test"}]})",
       "parse dns server[a]: unknown DNS server format: nope://x.test"},
      {R"({"servers": [{"tag": "a", "address": "dhcp://auto"}]})",
       "parse dns server[a]: DHCP is not included in this build, rebuild with -tags with_dhcp"},
      {R"({"servers": [{"tag": "a", "address": "$A"}],
           "rules": [{"domain": ["x.test"]}]})",
       "parse dns rule[0]: missing server field"},
      // The loop check: the default server's own host name would be resolved through itself.
      {R"({"servers": [{"tag": "t", "address": "tcp://dns.test"}]})", "Dns Loop Detected[t]"},
      {R"({"servers": [{"tag": "t", "address": "tcp://dns.test:5353"}]})", "Dns Loop Detected[t]"},
      {R"({"servers": [{"tag": "t", "address": "tls://dns.test"}]})", "Dns Loop Detected[t]"},
      {R"({"servers": [{"tag": "t", "address": "tls://dns.test:853"}]})", "Dns Loop Detected[t]"},
      // Not the default server, but a rule sends its own (bare) host name back to it: the
      // dialer would look dns.test up through the server itself.
      {R"({"servers": [{"tag": "A", "address": "$A"}, {"tag": "t", "address": "tls://dns.test:853"}],
           "rules": [{"domain": ["dns.test"], "server": "t"}]})",
       "Dns Loop Detected[t]"},
  };
  for (const auto& c : cases) {
    auto engine = Build(c.dns, /*start=*/false);
    ASSERT_FALSE(engine.ok()) << c.dns;
    EXPECT_EQ(engine.error().message(), c.error) << c.dns;
  }
}

TEST_F(DNSRouterTest, LoopCheckPassesWhenTheHostGoesElsewhere) {
  const char* passing[] = {
      // A rule sends the host to another server, with and without a port in the address.
      R"({"servers": [{"tag": "t", "address": "tcp://dns.test"}, {"tag": "A", "address": "$A"}],
          "rules": [{"domain": ["dns.test"], "server": "A"}]})",
      R"({"servers": [{"tag": "t", "address": "tcp://dns.test:5353"},
                      {"tag": "A", "address": "$A"}],
          "rules": [{"domain_suffix": ["dns.test"], "server": "A"}]})",
      R"({"servers": [{"tag": "t", "address": "tls://dns.test:853"},
                      {"tag": "A", "address": "$A"}],
          "rules": [{"domain": ["dns.test"], "server": "A"}]})",
      // The static table answers the host.
      R"({"servers": [{"tag": "t", "address": "tcp://dns.test:5353"}],
          "static_ips": {"dns.test": ["127.0.0.1"]}})",
      R"({"servers": [{"tag": "t", "address": "tls://dns.test:853"}],
          "static_ips": {"dns.test": ["127.0.0.1"]}})",
      // Another server resolves it, or the host is an address.
      R"({"servers": [{"tag": "t", "address": "tcp://dns.test", "address_resolver": "A"},
                      {"tag": "A", "address": "$A"}]})",
      R"({"servers": [{"tag": "t", "address": "tcp://127.0.0.1:5353"}]})",
      // A bare host[:port] without scheme is not checked.
      R"({"servers": [{"tag": "t", "address": "dns.test:5353"}]})",
  };
  for (const char* dns : passing) {
    auto engine = Build(dns, /*start=*/false);
    EXPECT_TRUE(engine.ok()) << dns << "\n" << engine.error().message();
  }
}

}  // namespace
}  // namespace tarvex::dns::router
