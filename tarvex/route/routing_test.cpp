#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/common/ja3/hello_builder.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/sniff/quicinitial/quic_initial.h"
#include "tarvex/include/components.h"
#include "tarvex/route/internal/route_test_support.h"
#include "tarvex/route/pseudo_destination.h"
#include "tarvex/route/router.h"

namespace tarvex::route {
namespace {

using namespace std::chrono_literals;  // NOLINT(build/namespaces)
using testing::Bytes;
using testing::DomainRule;
using testing::Logs;
using testing::TestInbound;
using testing::TestOutbound;
using testing::TestPacketConn;

// ---------------------------------------------------------------------------------------------
// Stand-ins for the DNS side, the fake-IP store, the control API and the process searcher.

class FixedDNSRouter : public adapter::DNSRouter {
 public:
  Status Start(common::taskmonitor::Monitor&) override { return Ok(); }
  Status Close(common::taskmonitor::Monitor&) override { return Ok(); }
  void ResetNetwork() override {}
  std::vector<std::shared_ptr<adapter::DNSRule>> Rules() override { return {}; }
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context,
                                                           adapter::DNSMessagePtr) override {
    co_return Error::New("no exchange");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override {
    // The query is recorded before the failing name is tested, so a failed lookup shows up too.
    // The strategy is part of the entry: some.test with strategy 3 is kept as "some.test/3".
    lookups.push_back(domain + "/" + std::to_string(strategy));
    if (domain == "fails.test") co_return Error::New("lookup fails.test: name error");
    co_return std::vector<IPAddr>{IPAddr::V4(10, 0, 0, 1), IPAddr::V4(10, 0, 0, 2)};
  }
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                             std::string domain) override {
    // Goes through `Lookup` with strategy 0, so default lookups are recorded in the same list and
    // can be told apart by "/0".
    co_return co_await Lookup(ctx, domain, 0);
  }
  void ClearCache() override {}
  bool HasReverseMapping() const override { return true; }
  std::optional<std::string> ReverseLookup(const IPAddr& address) override {
    // The one address with a reverse mapping; for others the router has to go on without a domain.
    if (address == IPAddr::V4(192, 0, 2, 7)) return "mapped.test";
    return std::nullopt;
  }

  // The queries in the order they came, read by the tests through `Road::dns`.
  std::vector<std::string> lookups;
};

class TestFakeIPStore : public adapter::FakeIPStore {
 public:
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  bool Contains(const IPAddr& address) override {
    return address.Is4() && address.As4()[0] == 198 && address.As4()[1] == 18;
  }
  Result<IPAddr> Create(const std::string&, bool) override { return Error::New("unused"); }
  std::optional<std::string> Lookup(const IPAddr& address) override {
    if (address == IPAddr::V4(198, 18, 0, 1)) return "fake.test";
    return std::nullopt;
  }
  Status Reset() override { return Ok(); }
};

// Counts `Leave` calls in an integer owned by someone else, which has to outlive the tracker. A
// count above one for a single connection would mean it was left twice.
class CountingTracker : public adapter::Tracker {
 public:
  explicit CountingTracker(int* leaves) : leaves_(leaves) {}
  void Leave() override { ++*leaves_; }

 private:
  int* leaves_;
};

// Hands the connection back unwrapped, so what the tests see on the wire is the router's own work.
// The trackers it gives out share one counter: `leaves` stays at 0 while a connection is tracked
// and reaches 1 when it ends.
class StubClashServer : public adapter::ClashServer {
 public:
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  std::shared_ptr<common::urltest::HistoryStorage> HistoryStorage() override { return nullptr; }
  std::string Mode() const override { return "Rule"; }
  std::vector<std::string> ModeList() const override { return {"Rule"}; }
  std::pair<adapter::StreamPtr, adapter::TrackerPtr> RoutedConnection(
      const Context&, adapter::StreamPtr conn, const adapter::InboundContext&,
      std::shared_ptr<adapter::Rule> matched) override {
    // The router passes an empty rule when the default outbound was taken; it is recorded as
    // "none".
    matched_rules.push_back(matched ? matched->String() : "none");
    return {std::move(conn), std::make_shared<CountingTracker>(&leaves)};
  }
  std::pair<adapter::PacketConnPtr, adapter::TrackerPtr> RoutedPacketConnection(
      const Context&, adapter::PacketConnPtr conn, const adapter::InboundContext&,
      std::shared_ptr<adapter::Rule> matched) override {
    matched_rules.push_back(matched ? matched->String() : "none");
    return {std::move(conn), std::make_shared<CountingTracker>(&leaves)};
  }

  int leaves = 0;
  std::vector<std::string> matched_rules;
};

// Gives the same answer to each search and keeps the destination it was asked about. The router
// calls it on a pool thread, and the tests read `last_destination` only after the run has ended.
class FixedSearcher : public common::process::Searcher {
 public:
  explicit FixedSearcher(Result<common::process::Info> answer) : answer_(std::move(answer)) {}
  Result<common::process::Info> FindProcessInfo(const Context&, std::string_view,
                                                const Destination&,
                                                const Destination& destination) override {
    last_destination = destination;
    return answer_;
  }
  Destination last_destination;

 private:
  Result<common::process::Info> answer_;
};

// ---------------------------------------------------------------------------------------------
// The fixture: a router with rules from the configuration, the outbounds "proxy" and "direct",
// and the inbounds "in" (injectable) and "plain" (not injectable).

class PlainInbound : public adapter::Inbound {
 public:
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  std::string Tag() const override { return "plain"; }
  std::string Type() const override { return "plain"; }
};

// Member initialisers run before the constructor's body, so the outbounds, the inbound and the
// pause manager exist when the router is built from them. The body then follows the router's start
// order: build, set the control API, `Initialize`, `PreStart`, `Start`, `PostStart`.
struct Road {
  explicit Road(const std::string& config,
                Result<common::process::Info> process = Error::New("no searcher"),
                bool real_rules = false) {
    auto options = option::ParseOptions(config);
    EXPECT_TRUE(options.ok()) << options.error().message();
    auto registry = std::make_shared<ServiceRegistry>();
    // The router finds its pause manager through the registry in the context. The test keeps the
    // same object in `pause` and can pause the device from outside.
    registry->Register<common::PauseManager>(pause);
    RouterArgs args;
    args.components = include::DefaultComponents();
    args.ctx = WithRegistry(Context(), registry);
    args.log_factory = logs.factory;
    // A section missing from the configuration is passed as null. The pointers lead into
    // `options`, a local of this constructor.
    args.route = options->route ? &*options->route : nullptr;
    args.dns = options->dns ? &*options->dns : nullptr;
    if (real_rules) args.components.new_rule = include::DefaultComponents().new_rule;
    // The simple rules compare one domain: only the first entry of the rule's `domain` list is
    // used, and a rule without one gets an empty string. Tests that need the full matching ask for
    // `real_rules`.
    if (!real_rules)
      args.components.new_rule =
          [](const Context&, Router*, std::shared_ptr<log::ContextLogger>,
             const option::Rule& o) -> Result<std::shared_ptr<adapter::Rule>> {
        const auto& d = o.default_options;
        return std::shared_ptr<adapter::Rule>(
            std::make_shared<DomainRule>(d.domain.empty() ? "" : d.domain[0], d.outbound));
      };
    args.components.new_dns_router =
        [this](const adapter::DNSRouterArgs&) -> Result<std::unique_ptr<adapter::DNSRouter>> {
      auto dns_router = std::make_unique<FixedDNSRouter>();
      // The raw pointer is taken before ownership moves to the router, so it may be used only
      // while the router keeps this object.
      dns = dns_router.get();
      return std::unique_ptr<adapter::DNSRouter>(std::move(dns_router));
    };
    args.components.new_fake_ip_store =
        [](const Context&, Router*,
           const option::DNSFakeIPOptions&) -> Result<std::shared_ptr<adapter::FakeIPStore>> {
      return std::shared_ptr<adapter::FakeIPStore>(std::make_shared<TestFakeIPStore>());
    };
    // The answer is fixed when the `Road` is built. The factory below hands out this same object,
    // so the test can ask it afterwards what it was searched for.
    searcher = std::make_shared<FixedSearcher>(process);
    args.components.new_process_searcher = [this](std::shared_ptr<log::ContextLogger>)
        -> Result<std::shared_ptr<common::process::Searcher>> {
      return std::shared_ptr<common::process::Searcher>(searcher);
    };
    auto built = NewRouter(args);
    EXPECT_TRUE(built.ok()) << built.error().message();
    router = *built;
    router->SetClashServer(clash);
    EXPECT_TRUE(
        router
            ->Initialize({in, std::make_shared<PlainInbound>()}, {proxy, direct, udp_only}, nullptr)
            .ok());
    EXPECT_TRUE(router->PreStart().ok());
    EXPECT_TRUE(router->Start().ok());
    EXPECT_TRUE(router->PostStart().ok());
  }

  // The parameters are taken by value so that the coroutine's frame owns them. `result` is only
  // pointed to and must stay alive until the run ends.
  static asio::awaitable<void> Route(Router* router, Context ctx, adapter::StreamPtr conn,
                                     adapter::InboundContext metadata, Status* result) {
    *result = co_await router->RouteConnection(ctx, conn, metadata);
  }
  static asio::awaitable<void> RoutePacket(Router* router, Context ctx, adapter::PacketConnPtr conn,
                                           adapter::InboundContext metadata, Status* result) {
    *result = co_await router->RoutePacketConnection(ctx, conn, metadata);
  }
  // Sends `data` after `delay`, ends the sending side and reads what comes back.
  static asio::awaitable<void> Client(adapter::StreamPtr conn, std::string data,
                                      std::chrono::milliseconds delay, std::string* reply) {
    // A zero delay skips the timer altogether, so a prompt client writes as soon as the coroutine
    // runs. After writing, the client ends its sending side and reads until the other side ends.
    // It therefore finishes only when the router or the outbound lets go of the connection.
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    (void)co_await conn->Write(Bytes(data));
    (void)co_await conn->CloseWrite();
    *reply = co_await testing::ReadToEnd(*conn);
  }

  // Routes one stream whose client sends `data`; returns the router's result.
  Status Stream(adapter::InboundContext metadata, std::string data = "hello",
                Context ctx = Context(), std::chrono::milliseconds delay = 0ms) {
    // The router gets one end of an in-memory pipe and the client coroutine the other. The result
    // starts as "not finished", so a road that never completes fails the test instead of passing
    // for success.
    auto [client, server] = adapter::MakePipe(io.get_executor());
    Status result = Error::New("not finished");
    asio::co_spawn(io, Route(router.get(), ctx, server, std::move(metadata), &result),
                   asio::detached);
    asio::co_spawn(io, Client(client, std::move(data), delay, &reply), asio::detached);
    // An `io_context` that ran out of work stays stopped until it is restarted; without this a
    // second connection on the same `Road` would not run at all.
    io.restart();
    io.run();
    return result;
  }

  // Routes one packet connection over `conn`.
  Status Packets(std::shared_ptr<TestPacketConn> conn, adapter::InboundContext metadata) {
    // No client coroutine is needed here: the packets are pushed into `conn` beforehand, and what
    // the router or the outbound sends back collects there.
    Status result = Error::New("not finished");
    asio::co_spawn(io, RoutePacket(router.get(), Context(), conn, std::move(metadata), &result),
                   asio::detached);
    io.restart();
    io.run();
    return result;
  }

  // A plain record from the inbound "in", with sniffing, resolving and detours left at their
  // defaults. Each test switches on just the options it is about.
  static adapter::InboundContext Metadata(Destination destination) {
    adapter::InboundContext m;
    m.inbound = "in";
    m.inbound_type = "test";
    m.source = Destination(IPAddr::V4(127, 0, 0, 1), 40000);
    m.destination = std::move(destination);
    return m;
  }

  Logs logs;
  asio::io_context io;
  std::shared_ptr<common::PauseManager> pause = std::make_shared<common::PauseManager>();
  std::shared_ptr<TestOutbound> proxy = std::make_shared<TestOutbound>("proxy");
  std::shared_ptr<TestOutbound> direct = std::make_shared<TestOutbound>("direct");
  // Offers UDP alone, so a stream sent to it by a rule has to be refused.
  std::shared_ptr<TestOutbound> udp_only =
      std::make_shared<TestOutbound>("udp-only", std::vector<std::string>{"udp"});
  std::shared_ptr<TestInbound> in = std::make_shared<TestInbound>("in");
  std::shared_ptr<StubClashServer> clash = std::make_shared<StubClashServer>();
  std::shared_ptr<FixedSearcher> searcher;
  std::shared_ptr<Router> router;
  // Set by the DNS router factory during construction and owned by the router, not by this struct.
  FixedDNSRouter* dns = nullptr;
  // What the client of the latest stream read back; it is overwritten by each call of `Stream`. An
  // empty string means the connection ended without an answer.
  std::string reply;
};

constexpr char kRules[] = R"({"route": {"rules": [
  {"domain": "h.test", "outbound": "proxy"},
  {"domain": "udp.test", "outbound": "udp-only"}
], "final": "direct"},
  "dns": {"fakeip": {"enabled": true, "inet4_range": "198.18.0.0/15"}}})";

// The text after the blank line lies beyond what the HTTP sniffer needs. It shows whether the
// bytes after the headers are replayed as well.
const char kHTTPRequest[] = "GET / HTTP/1.1\r\nHost: h.test\r\n\r\nbody";

TEST(StreamRoadTest, SniffsReplaysAndMatchesARule) {
  Road road(kRules);
  auto m = Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), 80));
  m.inbound_options.sniff = true;
  m.inbound_options.sniff_override_destination = true;
  ASSERT_TRUE(road.Stream(m, kHTTPRequest).ok());
  ASSERT_EQ(road.proxy->received.size(), 1u);
  EXPECT_EQ(road.proxy->received[0], kHTTPRequest);  // the sniffed bytes come first, then the rest
  const auto& seen = road.proxy->seen[0];
  EXPECT_EQ(seen.destination.ToString(), "h.test:80");
  EXPECT_EQ(seen.protocol, "http");
  EXPECT_EQ(seen.network, "tcp");
  EXPECT_EQ(adapter::TagFromContext(road.proxy->contexts[0]), "proxy");
  EXPECT_TRUE(road.logs.collector->Has("DEBUG router: sniffed protocol: http, domain: h.test"));
  EXPECT_TRUE(road.logs.collector->Has("DEBUG router: match[0] domain=h.test => proxy"));
  EXPECT_EQ(road.clash->matched_rules, std::vector<std::string>{"domain=h.test"});
  // Exactly one `Leave` for one routed connection: the tracker was released at the end, and not
  // twice.
  EXPECT_EQ(road.clash->leaves, 1);
}

TEST(StreamRoadTest, RealRulesMatchTheSniffedDomain) {
  Road road(R"({"route": {"rules": [{"domain_suffix": "ok.test", "outbound": "proxy"}],
                          "final": "direct"}})",
            Error::New("no searcher"), /*real_rules=*/true);
  auto m = Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), 80));
  m.inbound_options.sniff = true;
  const std::string request = "GET / HTTP/1.1\r\nHost: www.ok.test\r\n\r\n";
  ASSERT_TRUE(road.Stream(m, request).ok());
  ASSERT_EQ(road.proxy->received.size(), 1u);
  EXPECT_EQ(road.proxy->received[0], request);
  EXPECT_TRUE(road.logs.collector->Has("DEBUG router: match[0] domain_suffix=ok.test => proxy"));

  // The second host matches no rule and goes to the final outbound. `Stream` took its own copy of
  // `m` before, so nothing sniffed in the first run is carried over.
  m.destination = Destination("no.test", 80);
  ASSERT_TRUE(road.Stream(m, "GET / HTTP/1.1\r\nHost: no.test\r\n\r\n").ok());
  EXPECT_EQ(road.direct->received.size(), 1u);
}

// The sniff wait is 50 ms. The client that waits 150 ms is routed before it has sent anything,
// while the prompt one is sniffed in time. Port 25 is skipped without waiting. In all three cases
// the full request must still arrive.
TEST(StreamRoadTest, SniffingSkipsMailPortsAndWaitsOnlyTheSniffTime) {
  struct Case {
    std::string name;
    uint16_t port;
    std::chrono::milliseconds client_delay;
    std::string protocol;
  } cases[] = {
      {"port 25 is never read", 25, 0ms, ""},
      {"a silent client is routed after the sniff wait", 80, 150ms, ""},
      {"a prompt client is sniffed", 80, 0ms, "http"},
  };
  for (const auto& c : cases) {
    Road road(kRules);
    auto m = Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), c.port));
    m.inbound_options.sniff = true;
    m.inbound_options.sniff_override_destination = true;
    m.inbound_options.sniff_timeout = 50ms;
    ASSERT_TRUE(road.Stream(m, kHTTPRequest, Context(), c.client_delay).ok()) << c.name;
    // Without a sniffed domain no rule matches and the final outbound takes it, intact.
    auto& out = c.protocol.empty() ? road.direct : road.proxy;
    // The outbound that received the stream shows whether sniffing took place: "proxy" needs the
    // domain h.test from the request, and "direct" is what remains without it.
    ASSERT_EQ(out->received.size(), 1u) << c.name;
    EXPECT_EQ(out->received[0], kHTTPRequest) << c.name;
    EXPECT_EQ(out->seen[0].protocol, c.protocol) << c.name;
  }
}

// Each case reaches a different refusal in the order the road tests them or prepares it by a
// single change to the router, the record or the context. The exact message matters, since it
// shows that the intended check refused the connection and not an earlier one.
TEST(StreamRoadTest, RefusalsCloseTheConnection) {
  struct Case {
    std::string name;
    std::function<void(Road&, adapter::InboundContext&, Context&)> setup;
    std::string message;
  } cases[] = {
      {"device paused", [](Road& r, adapter::InboundContext&, Context&) { r.pause->DevicePause(); },
       "reject connection to 1.2.3.4:443 while device paused"},
      {"detour loop",
       [](Road&, adapter::InboundContext& m, Context&) {
         // A detour back to the inbound that the connection has just come from. The loop is
         // noticed before the inbound is looked up.
         m.inbound_detour = "in";
         m.last_inbound = "in";
       },
       "routing loop on detour: in"},
      {"detour missing",
       [](Road&, adapter::InboundContext& m, Context&) { m.inbound_detour = "x"; },
       "inbound detour not found: x"},
      {"detour not injectable",
       [](Road&, adapter::InboundContext& m, Context&) { m.inbound_detour = "plain"; },
       "inbound detour is not injectable: plain"},
      {"multiplex pseudo-destination",
       [](Road&, adapter::InboundContext& m, Context&) {
         // The check looks only at the name, so the port in this and the next cases has no
         // influence.
         m.destination = Destination(kMuxDestination, 444);
       },
       "global multiplex is deprecated since Tarvex v1.7.0, enable multiplex in inbound options "
       "instead."},
      {"legacy multiplex",
       [](Road&, adapter::InboundContext& m, Context&) {
         m.destination = Destination(kV2RayLegacyMuxDestination, 9527);
       },
       "global multiplex (v2ray legacy) not supported since Tarvex v1.7.0."},
      {"legacy UoT",
       [](Road&, adapter::InboundContext& m, Context&) {
         m.destination = Destination(kUoTLegacyDestination, 0);
       },
       "global UoT (legacy) not supported since Tarvex v1.7.0."},
      {"UoT",
       [](Road&, adapter::InboundContext& m, Context&) {
         m.destination = Destination(kUoTDestination, 0);
       },
       "global UoT not supported since Tarvex v1.7.0."},
      {"outbound without tcp",
       [](Road&, adapter::InboundContext& m, Context&) {
         // The second rule chooses "udp-only" for this domain, and the road ends there without
         // falling back to "direct".
         m.destination = Destination("udp.test", 53);
       },
       "missing supported outbound, closing connection"},
      {"routed back to the outbound it came from",
       [](Road&, adapter::InboundContext& m, Context& ctx) {
         // The first rule sends h.test to "proxy", and the context already carries that tag, as it
         // would if the traffic of "proxy" were routed again.
         m.destination = Destination("h.test", 80);
         ctx = adapter::ContextWithTag(ctx, "proxy");
       },
       "connection loopback in outbound/test[proxy]"},
      {"fake address without mapping",
       [](Road&, adapter::InboundContext& m, Context&) {
         // Within the fake range but without a mapping, so the road stops before it chooses an
         // outbound.
         m.destination = Destination(IPAddr::V4(198, 18, 0, 9), 443);
       },
       "missing fakeip context"},
      {"resolution fails",
       [](Road&, adapter::InboundContext& m, Context&) {
         // The domain is resolved only because the strategy is not 0; with 0 the name would go to
         // the outbound as it is.
         m.destination = Destination("fails.test", 443);
         m.inbound_options.domain_strategy = 3;
       },
       "lookup fails.test: name error"},
  };
  for (const auto& c : cases) {
    Road road(kRules);
    auto m = Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), 443));
    Context ctx;
    c.setup(road, m, ctx);
    Status s = road.Stream(m, "hello", ctx);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    // The client reads until the end of the stream, so an empty reply also shows that the refused
    // connection was ended. Neither of the two TCP outbounds may have seen it.
    EXPECT_EQ(road.reply, "") << c.name;
    EXPECT_TRUE(road.proxy->received.empty() && road.direct->received.empty()) << c.name;
  }
}

// The injected inbound must see itself as the current one, "first" as the one before it, and no
// detour left to follow.
TEST(StreamRoadTest, DetourHandsTheConnectionToTheOtherInbound) {
  Road road(kRules);
  auto m = Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), 443));
  m.inbound = "first";
  m.inbound_detour = "in";
  ASSERT_TRUE(road.Stream(m).ok());
  ASSERT_EQ(road.in->seen.size(), 1u);
  EXPECT_EQ(road.in->seen[0].inbound, "in");
  EXPECT_EQ(road.in->seen[0].last_inbound, "first");
  EXPECT_EQ(road.in->seen[0].inbound_detour, "");

  // The same record is routed again, now with a failing inbound. The error must name the inbound
  // it was injected into, ahead of the original text.
  road.in->result = Error::New("handshake failed");
  Status s = road.Stream(m);
  EXPECT_EQ(s.error().message(), "inject in: handshake failed");
}

// An exception thrown by the outbound must not leave `RouteConnection`: it becomes a failed status
// with the text of the exception, a log entry and a closed connection.
TEST(StreamRoadTest, FaultsAreReportedClosedAndFailed) {
  Road road(kRules);
  road.proxy->fault = true;
  auto m = Road::Metadata(Destination("h.test", 80));
  Status s = road.Stream(m);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "route tcp: fault: outbound fault");
  // The expected text is the log arguments joined with nothing between them: the label, the key
  // "recover", the message "outbound fault" and the key "stack".
  EXPECT_TRUE(road.logs.collector->Has("ERROR router: PANIC route tcp recoveroutbound faultstack"));
  EXPECT_EQ(road.reply, "");
  EXPECT_EQ(road.clash->leaves, 1);  // the tracker left on the fault's way out too
}

// An outbound that takes the relay hand-off lets routing return while the relay goes on: the
// connection stays tracked until the relay ends; an end with a failure or a fault closes the
// connection, and a fault is reported as the road's own would be.
TEST(StreamRoadTest, DetachedRelaysStayTrackedUntilTheyEnd) {
  // `status` and `fault` are what the relay reports at its end. `closes` and `becomes` are what
  // must be left after the router's own handlers have dealt with them. In the fault case the
  // relay's status "relay fault" is replaced by the one made from the exception.
  struct Case {
    const char* name;
    Status status;
    std::exception_ptr fault;
    bool closes;
    const char* becomes;  // the end's status after the router, "" for success
  };
  const Case cases[] = {
      {"clean end", Ok(), nullptr, false, ""},
      {"failure", Error::New("reset by peer"), nullptr, true, "reset by peer"},
      {"fault", Error::New("relay fault"), std::make_exception_ptr(std::runtime_error("broke")),
       true, "route tcp: fault: broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(kRules);
    // Makes the outbound take the hand-off and return at once. The road is driven by hand here,
    // without `Stream`, because its client would read until the end of a connection that is meant
    // to stay open.
    road.direct->detach = true;
    // The hand-off is made out to the router itself, through the same base class that
    // `RouteConnection` uses when it asks the context for one.
    auto hand_off = std::make_shared<adapter::RelayHandOff>(
        static_cast<adapter::ConnectionRouter*>(road.router.get()));
    Context ctx = adapter::WithRelayHandOff(Context(), hand_off);
    auto [client, server] = adapter::MakePipe(road.io.get_executor());
    Status result = Error::New("not finished");
    asio::co_spawn(road.io,
                   Road::Route(road.router.get(), ctx, server,
                               Road::Metadata(Destination(IPAddr::V4(10, 0, 0, 1), 80)), &result),
                   asio::detached);
    // The run ends as soon as routing has returned; nothing is relayed until the test calls
    // `Finish` below.
    road.io.run();
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(road.direct->detached, hand_off);
    // Routing has returned with success, yet the connection still counts as tracked, because the
    // tracker was passed on to the end of the relay.
    EXPECT_EQ(road.clash->leaves, 0);

    std::string after;
    // Registered after the router's handlers, in the place of an inbound that waits for the end.
    // The test expects it to see the status they have settled and a fault already cleared.
    hand_off->OnEnd([&after](adapter::RelayHandOff::End& end) {
      after = end.status.ok() ? "" : end.status.error().message();
      EXPECT_FALSE(end.fault);
    });
    hand_off->Finish({c.status, c.fault});
    // The tracker leaves once for each kind of end, a clean one as well as a failure or a fault.
    EXPECT_EQ(road.clash->leaves, 1);
    EXPECT_EQ(after, c.becomes);
    EXPECT_EQ(road.logs.collector->Has("PANIC route tcp recoverbroke"), c.fault != nullptr);
    // Writing from the client's end shows whether the router closed the other one: the write fails
    // after a failure or a fault and succeeds after a clean end. The coroutine takes its data as
    // parameters and not as captures, because the lambda is a temporary that is gone before the
    // coroutine runs.
    Status written = Error::New("not written");
    asio::co_spawn(
        road.io,
        [](adapter::StreamPtr s, Status* out) -> asio::awaitable<void> {
          *out = co_await s->Write(Bytes("x"));
        }(client, &written),
        asio::detached);
    road.io.restart();
    road.io.run();
    EXPECT_EQ(!written.ok(), c.closes);
  }
}

// Three connections on one `Road`, one for each way the record is filled in before the outbound is
// chosen: a fake address, a domain to resolve and an address with a reverse mapping.
TEST(StreamRoadTest, RestoresFakeAddressesResolvesAndReverseMaps) {
  Road road(kRules);
  auto m = Road::Metadata(Destination(IPAddr::V4(198, 18, 0, 1), 443));
  ASSERT_TRUE(road.Stream(m).ok());
  // A copy and not a reference, because `seen` is assigned again below and the outbound's list
  // grows with each connection.
  auto seen = road.direct->seen.back();
  EXPECT_EQ(seen.destination.ToString(), "fake.test:443");
  EXPECT_EQ(seen.origin_destination.ToString(), "198.18.0.1:443");
  EXPECT_TRUE(seen.fake_ip);
  EXPECT_TRUE(road.logs.collector->Has("found fakeip domain: fake.test"));

  m = Road::Metadata(Destination("some.test", 443));
  // A strategy other than 0 is what asks for the lookup; the recorded query shows that the value
  // is passed on unchanged.
  m.inbound_options.domain_strategy = 3;
  ASSERT_TRUE(road.Stream(m).ok());
  seen = road.direct->seen.back();
  EXPECT_EQ(seen.destination.ToString(), "some.test:443");  // the destination keeps its domain
  ASSERT_EQ(seen.destination_addresses.size(), 2u);
  EXPECT_EQ(road.dns->lookups.back(), "some.test/3");
  EXPECT_TRUE(road.logs.collector->Has("DEBUG dns: resolved [10.0.0.1 10.0.0.2]"));
  // The version is taken from the destination alone. This one is still a domain, so the field
  // stays at 0 even though two IPv4 addresses were found.
  EXPECT_EQ(seen.ip_version, 0);

  m = Road::Metadata(Destination(IPAddr::V4(192, 0, 2, 7), 443));
  ASSERT_TRUE(road.Stream(m).ok());
  seen = road.direct->seen.back();
  // The reverse mapping fills in only the domain. The destination is still the address, which is
  // why the version is known here.
  EXPECT_EQ(seen.domain, "mapped.test");
  EXPECT_EQ(seen.ip_version, 4);
  EXPECT_TRUE(road.logs.collector->Has("found reserve mapped domain: mapped.test"));
}

TEST(StreamRoadTest, ProcessSearchFillsTheRecordOrLogsItsFailure) {
  // Both a path and a user id are given, and the log line expected below shows that the path is
  // preferred.
  common::process::Info info;
  info.process_path = "/usr/bin/curl";
  info.user_id = 1000;
  Road road(R"({"route": {"find_process": true, "final": "direct"},
                 "dns": {"fakeip": {"enabled": true, "inet4_range": "198.18.0.0/15"}}})",
            info);
  auto m = Road::Metadata(Destination(IPAddr::V4(198, 18, 0, 1), 443));
  ASSERT_TRUE(road.Stream(m).ok());
  EXPECT_TRUE(road.logs.collector->Has("INFO router: found process path: /usr/bin/curl"));
  ASSERT_EQ(road.direct->seen.size(), 1u);
  ASSERT_TRUE(road.direct->seen[0].process_info);
  EXPECT_EQ(road.direct->seen[0].process_info->process_path, "/usr/bin/curl");
  // The search is given the destination before the fake address was turned into a domain.
  EXPECT_EQ(road.searcher->last_destination.ToString(), "198.18.0.1:443");

  // A failed search is no refusal: the stream is routed all the same, and the failure appears in
  // the log at the info level.
  Road failing(R"({"route": {"find_process": true}})", Error::New("process not found"));
  ASSERT_TRUE(failing.Stream(Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), 80))).ok());
  EXPECT_TRUE(
      failing.logs.collector->Has("INFO router: failed to search process: process not found"));
}

// ---------------------------------------------------------------------------------------------
// Packet road.

// A DNS query for a.test (A, IN).
const std::string kDNSQuery(
    "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01"
    "a\x04test\x00\x00\x01\x00\x01",
    24);

TEST(PacketRoadTest, UnspecifiedDestinationTakesTheFirstPacketsAndKeepsTheOrder) {
  Road road(kRules);
  auto conn = std::make_shared<TestPacketConn>(road.io.get_executor());
  conn->Push("one", Destination(IPAddr::V4(9, 9, 9, 9), 5353));
  conn->Push("two", Destination(IPAddr::V4(9, 9, 9, 9), 5353));
  road.direct->packets_to_read = 2;
  auto m = Road::Metadata(Destination(IPAddr::V4(0, 0, 0, 0), 0));
  ASSERT_TRUE(road.Packets(conn, m).ok());
  ASSERT_EQ(road.direct->seen.size(), 1u);
  EXPECT_EQ(road.direct->seen[0].destination.ToString(), "9.9.9.9:5353");
  EXPECT_EQ(road.direct->seen[0].network, "udp");
  ASSERT_EQ(road.direct->packets.size(), 2u);
  EXPECT_EQ(road.direct->packets[0].first, "one");
  EXPECT_EQ(road.direct->packets[1].first, "two");
}

// Three flows over the same record and the same outbound: one that is sniffed, one that cannot
// keep a read deadline and one that stays silent. All three must be routed.
TEST(PacketRoadTest, SniffsTheFirstPacketAndGoesOnWithoutOne) {
  Road road(kRules);
  auto conn = std::make_shared<TestPacketConn>(road.io.get_executor());
  conn->Push(kDNSQuery, Destination(IPAddr::V4(9, 9, 9, 9), 53));
  auto m = Road::Metadata(Destination(IPAddr::V4(9, 9, 9, 9), 53));
  m.inbound_options.sniff = true;
  ASSERT_TRUE(road.Packets(conn, m).ok());
  EXPECT_EQ(road.direct->seen[0].protocol, "dns");
  EXPECT_EQ(road.direct->packets[0].first, kDNSQuery);
  EXPECT_TRUE(road.logs.collector->Has("DEBUG router: sniffed packet protocol: dns"));

  // A connection without read deadlines is not waited for: its packets all go to the outbound.
  auto plain = std::make_shared<TestPacketConn>(road.io.get_executor());
  // Sniffing is given up before the first read because the destination is already known. The query
  // reaches the outbound without a protocol in the record.
  plain->keeps_deadlines = false;
  plain->Push(kDNSQuery, Destination(IPAddr::V4(9, 9, 9, 9), 53));
  ASSERT_TRUE(road.Packets(plain, m).ok());
  EXPECT_EQ(road.direct->seen.back().protocol, "");
  EXPECT_EQ(road.direct->packets.back().first, kDNSQuery);

  // Nothing arrives within the sniff wait: routed by the destination alone.
  auto quiet = std::make_shared<TestPacketConn>(road.io.get_executor());
  // Shortens the wait from the default. No packet will come, so the outbound is told to read none,
  // or it would wait for one itself.
  m.inbound_options.sniff_timeout = 30ms;
  road.direct->packets_to_read = 0;
  ASSERT_TRUE(road.Packets(quiet, m).ok());
  EXPECT_EQ(road.direct->seen.back().protocol, "");
}

// A QUIC client Initial carrying bytes [from, to) of `hello` in one CRYPTO frame.
std::string InitialWith(const std::vector<uint8_t>& hello, size_t from, size_t to, uint64_t pn) {
  namespace qi = common::sniff::quicinitial;
  // The frame is put together by hand: its type, the offset of the piece within the hello, the
  // length of the piece and then its bytes.
  std::vector<uint8_t> frames = {qi::kFrameCrypto};
  // QUIC's variable-length integer in its one-byte and two-byte forms. Values below 64 take one
  // byte; larger ones take two, with the top bits 01 marking the length. 300 is 0x12c and becomes
  // 0x41 0x2c. The two-byte form holds values up to 16383, which offsets and lengths here must not
  // exceed.
  auto varint = [&](uint64_t v) {
    if (v < 64) {
      frames.push_back(static_cast<uint8_t>(v));
    } else {
      frames.push_back(static_cast<uint8_t>(0x40 | v >> 8));
      frames.push_back(static_cast<uint8_t>(v));
    }
  };
  varint(from);
  varint(to - from);
  frames.insert(frames.end(), hello.begin() + from, hello.begin() + to);
  qi::InitialSpec spec;
  // The packets made here share this connection ID, from which QUIC derives the Initial keys. Two
  // calls for the same hello therefore give two packets of one connection that differ in packet
  // number and content.
  spec.dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  spec.packet_number = pn;
  spec.payload = frames;
  // Pads the payload with zero bytes, which QUIC reads as padding frames. Taking the larger of the
  // two sizes means that a long frame is never cut.
  spec.payload.resize(std::max<size_t>(frames.size(), 1162), 0);
  auto sealed = qi::SealInitial(spec);
  EXPECT_TRUE(sealed.ok());
  return std::string(sealed->begin(), sealed->end());
}

// Neither packet names the server by itself in a complete hello. The router has to hold back the
// first, join the second to it for sniffing and then pass on both unchanged and in order.
TEST(PacketRoadTest, AQUICHelloSplitOverTwoPacketsReachesTheOutboundInOrder) {
  common::ja3::HelloBuilder builder;
  builder.ServerName("split.test")
      .SupportedGroups({29, 23, 24})
      .PointFormats({0})
      .SignatureAlgorithms({0x0403, 0x0804, 0x0401})
      .SupportedVersions({0x0304, 0x0303})
      .Extension(51, std::vector<uint8_t>(38, 7));
  const auto hello = builder.Handshake();
  // The halves meet at `hello.size() / 2`: the first ends before that byte and the second starts
  // with it, so an odd size loses nothing. The packet numbers are 0 and 1.
  const std::string first = InitialWith(hello, 0, hello.size() / 2, 0);
  const std::string second = InitialWith(hello, hello.size() / 2, hello.size(), 1);
  const Destination to(IPAddr::V4(9, 9, 9, 9), 443);

  Road road(kRules);
  auto conn = std::make_shared<TestPacketConn>(road.io.get_executor());
  conn->Push(first, to);
  conn->Push(second, to);
  road.direct->packets_to_read = 2;
  auto m = Road::Metadata(to);
  m.inbound_options.sniff = true;
  ASSERT_TRUE(road.Packets(conn, m).ok());
  EXPECT_TRUE(road.logs.collector->Has("attempt to sniff fragmented QUIC client hello"));
  // This line can only appear once both halves were read, since the hello is complete only then.
  EXPECT_TRUE(road.logs.collector->Has(
      "sniffed packet protocol: quic, domain: split.test, client: chromium"));
  ASSERT_EQ(road.direct->packets.size(), 2u);
  EXPECT_EQ(road.direct->packets[0].first, first);
  EXPECT_EQ(road.direct->packets[1].first, second);
  EXPECT_EQ(road.direct->seen[0].domain, "split.test");

  // The second packet never comes: the held-back one is still handed on.
  auto lonely = std::make_shared<TestPacketConn>(road.io.get_executor());
  lonely->Push(first, to);
  // After the first packet has been held back, the wait for the second runs out after 30 ms. The
  // held-back one must come out of the replay with its address.
  m.inbound_options.sniff_timeout = 30ms;
  // The outbound still lists the two packets of the first flow; they are cleared so that the count
  // below covers this flow alone.
  road.direct->packets.clear();
  road.direct->packets_to_read = 1;
  ASSERT_TRUE(road.Packets(lonely, m).ok());
  ASSERT_EQ(road.direct->packets.size(), 1u);
  EXPECT_EQ(road.direct->packets[0].first, first);
  EXPECT_EQ(road.direct->packets[0].second.ToString(), "9.9.9.9:443");
}

TEST(PacketRoadTest, FakeAddressFlowsReachTheDomainAndAnswerFromTheFakeAddress) {
  Road road(kRules);
  auto conn = std::make_shared<TestPacketConn>(road.io.get_executor());
  conn->Push("ask", Destination(IPAddr::V4(198, 18, 0, 1), 443));
  road.direct->reply = "answer";
  auto m = Road::Metadata(Destination(IPAddr::V4(198, 18, 0, 1), 443));
  ASSERT_TRUE(road.Packets(conn, m).ok());
  EXPECT_EQ(road.direct->seen[0].destination.ToString(), "fake.test:443");
  ASSERT_EQ(road.direct->packets.size(), 1u);
  EXPECT_EQ(road.direct->packets[0].second.ToString(), "fake.test:443");
  ASSERT_EQ(conn->written.size(), 1u);
  EXPECT_EQ(conn->written[0].first, "answer");
  EXPECT_EQ(conn->written[0].second.ToString(), "198.18.0.1:443");
}

// Whatever the reason, a packet connection that is not carried has to come back as an error and be
// closed. The fault case uses "direct", because no rule matches the address 1.2.3.4.
TEST(PacketRoadTest, RefusalsAndFaults) {
  struct Case {
    std::string name;
    std::function<void(Road&, adapter::InboundContext&)> setup;
    std::string message;
  } cases[] = {
      {"device paused", [](Road& r, adapter::InboundContext&) { r.pause->DevicePause(); },
       "reject packet connection to 1.2.3.4:53 while device paused"},
      {"detour loop",
       [](Road&, adapter::InboundContext& m) {
         m.inbound_detour = "in";
         m.last_inbound = "in";
       },
       "routing loop on detour: in"},
      {"fault", [](Road& r, adapter::InboundContext&) { r.direct->fault = true; },
       "route udp: fault: outbound fault"},
  };
  for (const auto& c : cases) {
    Road road(kRules);
    auto conn = std::make_shared<TestPacketConn>(road.io.get_executor());
    auto m = Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), 53));
    c.setup(road, m);
    Status s = road.Packets(conn, m);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    EXPECT_TRUE(conn->closed()) << c.name;
  }
  // A second fault on a fresh `Road`, this time to read the log. The label, the keys and the
  // message are again joined without separators.
  Road road(kRules);
  road.direct->fault = true;
  auto conn = std::make_shared<TestPacketConn>(road.io.get_executor());
  (void)road.Packets(conn, Road::Metadata(Destination(IPAddr::V4(1, 2, 3, 4), 53)));
  EXPECT_TRUE(road.logs.collector->Has("ERROR router: PANIC route udprecoveroutbound faultstack"));
}

}  // namespace
}  // namespace tarvex::route
