// The router with the system's watchers: rtnetlink monitors in a network namespace of the
// test's own, the power listener on a private bus, and the time service against chronyd.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/monitor/monitor.h"
#include "tarvex/common/netlink/netns_test_support.h"
#include "tarvex/common/ntp/chrony_test_support.h"
#include "tarvex/common/power/bus_test_support.h"
#include "tarvex/common/power/power.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/include/components.h"
#include "tarvex/route/internal/route_test_support.h"
#include "tarvex/route/router.h"

namespace tarvex::route {
namespace {

using common::netlink::testing::AddTwoDefaultLinks;
using common::netlink::testing::Ip;
using common::netlink::testing::ScopedNetns;
using testing::Logs;
using testing::StubDNSRouter;

// An outbound that counts the interface updates it is told of.
class ListeningOutbound : public testing::TestOutbound, public adapter::InterfaceUpdateListener {
 public:
  using TestOutbound::TestOutbound;
  // The count is atomic because the router resets the network on a detached thread of its own
  // while the test thread polls and reads the value.
  void InterfaceUpdated() override { ++updates; }
  std::atomic<int> updates{0};
};

// Polls up to 200 times with 100 ms between tries, so it gives up after roughly 20 seconds plus
// the time spent in `done`. The last call catches a condition that came true during the final
// sleep.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A router over the given configuration with this build's components, except a DNS side that
// counts resets. The engine's pause manager and registry are kept for the test.
struct Engine {
  // If NewRouter fails, `router` and `dns` stay null, so each test asserts `router` before it goes
  // on. The components come by value, which lets the constructor swap the DNS factory without
  // touching the caller's set.
  explicit Engine(const std::string& config, Components components = include::DefaultComponents()) {
    auto parsed = option::ParseOptions(config);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    options = std::move(*parsed);
    // This has to happen before NewRouter, which looks for a pause manager in the context and
    // otherwise makes a private one. The test would then watch an object the router does not use.
    registry->Register<common::PauseManager>(pause);
    components.new_dns_router =
        [](const adapter::DNSRouterArgs&) -> Result<std::unique_ptr<adapter::DNSRouter>> {
      return std::unique_ptr<adapter::DNSRouter>(std::make_unique<StubDNSRouter>());
    };
    RouterArgs args;
    args.ctx = WithRegistry(Context(), registry);
    args.log_factory = logs.factory;
    // The arguments point into the `options` member. A section missing from the JSON gives a null
    // pointer, for which NewRouter uses empty defaults.
    args.route = options.route ? &*options.route : nullptr;
    args.dns = options.dns ? &*options.dns : nullptr;
    args.ntp = options.ntp ? &*options.ntp : nullptr;
    args.inbounds = &options.inbounds;
    args.components = std::move(components);
    auto built = NewRouter(args);
    EXPECT_TRUE(built.ok()) << built.error().message();
    if (!built.ok()) return;
    router = *built;
    // The cast holds because the factory above is the one source of the DNS side. The router keeps
    // ownership.
    dns = static_cast<StubDNSRouter*>(router->DNS());
  }
  // The router is null when construction failed. A test that has already closed it by hand gets a
  // second Close here, whose result is dropped.
  ~Engine() {
    if (router) (void)router->Close();
  }
  // The single outbound becomes the default for the networks it supports. The fallback yields
  // null, so it adds nothing if one is left over.
  Status Initialize() {
    return router->Initialize({}, {outbound}, [] { return adapter::OutboundPtr(); });
  }
  // Keeps the required stage order. Interface events cause resets only once PostStart has
  // succeeded.
  Status StartAll() {
    TVX_RETURN_IF_ERROR(router->PreStart());
    TVX_RETURN_IF_ERROR(router->Start());
    return router->PostStart();
  }

  // Members are destroyed in reverse order, so this Engine lets go of the router before the
  // outbound, pause manager, registry, options and logs.
  Logs logs;
  option::Options options;
  std::shared_ptr<ServiceRegistry> registry = std::make_shared<ServiceRegistry>();
  std::shared_ptr<common::PauseManager> pause = std::make_shared<common::PauseManager>();
  std::shared_ptr<ListeningOutbound> outbound = std::make_shared<ListeningOutbound>("direct");
  std::shared_ptr<Router> router;
  StubDNSRouter* dns = nullptr;
};

// Gives each test links d1 and d2 with a default route apiece, at metrics 100 and 200. The lower
// metric wins, so d1 is the default interface at first.
class NetworkEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ns_.error()) << ns_.error().message();
    auto links = AddTwoDefaultLinks();
    ASSERT_TRUE(links.ok()) << links.error().message();
  }

  // The namespace outlives an Engine local to a test body, so the router is closed before the
  // fixture is torn down.
  ScopedNetns ns_;
};

// Follows the reset count through the route changes: 0 after the start, 1 on the move to d2, 2
// when no route is left, still 2 after an address change, and 3 when d1 returns.
TEST_F(NetworkEventsTest, DefaultInterfaceChangesPauseAndResetTheNetwork) {
  Engine e("{}");
  ASSERT_TRUE(e.router);
  ASSERT_NE(e.router->InterfaceMonitor(), nullptr);
  ASSERT_NE(e.router->NetworkMonitor(), nullptr);
  ASSERT_TRUE(e.Initialize().ok());
  ASSERT_TRUE(e.StartAll().ok());
  // The kernel assigns the indexes, so the expected log lines are built from what it reports.
  const std::string d1 = std::to_string(if_nametoindex("d1"));
  const std::string d2 = std::to_string(if_nametoindex("d2"));
  // The start-up check found d1 during the pre-start: logged, nothing reset.
  EXPECT_TRUE(e.logs.collector->Has("Kelvane!notifyNetworkUpdate 1"));
  EXPECT_TRUE(e.logs.collector->Has("updated default interface d1, index " + d1));
  EXPECT_EQ(e.outbound->updates.load(), 0);
  EXPECT_EQ(e.dns->resets.load(), 0);
  // A host's request to refresh the interface list reads it from the system.
  ASSERT_TRUE(e.router->UpdateInterfaces().ok());
  EXPECT_TRUE(e.logs.collector->Has("Kelvane!UpdateInterfaces "));
  auto d2_entry = e.router->InterfaceFinder()->ByName("d2");
  ASSERT_TRUE(d2_entry.has_value());
  EXPECT_EQ(d2_entry->addresses.front().ToString(), "10.2.0.2/24");

  ASSERT_TRUE(Ip("route del default dev d1 metric 100").ok());
  // ResetNetwork tells the outbounds first and the DNS side last. Waiting for the DNS count
  // therefore means that the log line, the pause state and the outbound's count are already
  // settled.
  ASSERT_TRUE(WaitUntil([&] { return e.dns->resets.load() == 1; }));
  EXPECT_TRUE(e.logs.collector->Has("updated default interface d2, index " + d2));
  EXPECT_EQ(e.outbound->updates.load(), 1);
  EXPECT_FALSE(e.pause->IsNetworkPaused());

  ASSERT_TRUE(Ip("route del default dev d2 metric 200").ok());
  ASSERT_TRUE(WaitUntil([&] { return e.dns->resets.load() == 2; }));
  EXPECT_TRUE(e.logs.collector->Has("ERROR router: missing default interface"));
  EXPECT_TRUE(e.pause->IsNetworkPaused());
  EXPECT_EQ(e.outbound->updates.load(), 2);

  // Another change without a route: no event, no reset.
  ASSERT_TRUE(Ip("addr add 10.3.0.2/24 dev d1").ok());
  // An event that must not happen cannot be polled for, so the test allows a fixed time in which a
  // wrong reset would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(e.dns->resets.load(), 2);

  ASSERT_TRUE(Ip("route add default dev d1 metric 100").ok());
  ASSERT_TRUE(WaitUntil([&] { return e.dns->resets.load() == 3; }));
  EXPECT_FALSE(e.pause->IsNetworkPaused());
  EXPECT_EQ(e.outbound->updates.load(), 3);

  // Nothing runs after the close.
  ASSERT_TRUE(e.router->Close().ok());
  // With the monitors running this removal would raise the count to 4.
  ASSERT_TRUE(Ip("route del default dev d1 metric 100").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(e.dns->resets.load(), 3);
}

TEST_F(NetworkEventsTest, AutoDetectBindsDialsToTheDefaultInterface) {
  Engine e(R"({"route": {"auto_detect_interface": true}})");
  ASSERT_TRUE(e.router);
  ASSERT_TRUE(e.Initialize().ok());
  // PreStart is enough here, as it starts the monitors that know the default interface.
  ASSERT_TRUE(e.router->PreStart().ok());
  auto dialer = common::dialer::NewDefault(e.router.get(), option::DialerOptions());
  ASSERT_TRUE(dialer.ok()) << dialer.error().message();
  asio::io_context io;
  auto dial = [&](const char* address) {
    auto destination = ParseDestination(address);
    // UDP has no handshake, so a dial succeeds without a peer that answers.
    return testing::RunTask(io, (*dialer)->DialContext(Context(), "udp", *destination));
  };
  // The buffer starts zeroed, so a socket without a bound device reads as an empty name and fails
  // the comparison.
  auto bound = [](const adapter::StreamPtr& stream) {
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof(name);
    ::getsockopt(stream->NativeHandle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len);
    return std::string(name);
  };
  auto stream = dial("192.0.2.1:53");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(bound(*stream), "d1");
  (*stream)->Close();

  ASSERT_TRUE(Ip("route del default dev d1 metric 100").ok());
  ASSERT_TRUE(Ip("route del default dev d2 metric 200").ok());
  // The router logs this while handling the event, so the dial below cannot run ahead of the
  // monitor's view of the two removals.
  ASSERT_TRUE(WaitUntil([&] { return e.logs.collector->Has("missing default interface"); }));
  auto refused = dial("192.0.2.1:53");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(common::monitor::ErrNoRouteToInternet()));
  EXPECT_NE(refused.error().message().find("no route to internet"), std::string::npos);
  // Local subnets stay reachable, on their own interface.
  auto local = dial("10.2.0.9:53");
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(bound(*local), "d2");
  (*local)->Close();
}

TEST(PowerEventsTest, LogindSleepSignalsPauseAndWakeTheDevice) {
  common::power::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is missing (scripts/install-deps.sh)";
  common::power::testing::BusClient logind(bus.address());
  ASSERT_TRUE(logind.OwnLogindName());

  Components components = include::DefaultComponents();
  // Without monitors there are no interface events, so the resets counted below stem from power
  // signals alone.
  components.new_monitors = nullptr;
  const std::string address = bus.address();
  components.new_power_listener = [address](std::function<void(int)> handler) {
    return common::power::NewListener(std::move(handler), address);
  };
  Engine e("{}", components);
  ASSERT_TRUE(e.router);
  ASSERT_TRUE(e.Initialize().ok());
  ASSERT_TRUE(e.StartAll().ok());

  ASSERT_TRUE(logind.EmitPrepareForSleep(true));
  // The handler pauses the device before it resets, so the pause state can be read as soon as the
  // count moves.
  ASSERT_TRUE(WaitUntil([&] { return e.dns->resets.load() == 1; }));
  EXPECT_TRUE(e.pause->IsDevicePaused());
  EXPECT_EQ(e.outbound->updates.load(), 1);
  ASSERT_TRUE(logind.EmitPrepareForSleep(false));
  ASSERT_TRUE(WaitUntil([&] { return e.dns->resets.load() == 2; }));
  EXPECT_FALSE(e.pause->IsDevicePaused());

  // The same signal from a sender that does not own the logind name changes nothing.
  ASSERT_TRUE(common::power::testing::GdbusEmit(bus.address(), true));
  // An accepted signal would pause the device again and raise the count to 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(e.pause->IsDevicePaused());
  EXPECT_EQ(e.dns->resets.load(), 2);
}

// A listener that cannot be created costs a warning, and StartAll still succeeds.
TEST(PowerEventsTest, WithoutABusTheRouterGoesOn) {
  Components components = include::DefaultComponents();
  components.new_monitors = nullptr;
  components.new_power_listener = [](std::function<void(int)> handler) {
    return common::power::NewListener(std::move(handler), "unix:path=/nonexistent/bus");
  };
  Engine e("{}", components);
  ASSERT_TRUE(e.router);
  ASSERT_TRUE(e.Initialize().ok());
  ASSERT_TRUE(e.StartAll().ok());
  EXPECT_TRUE(
      e.logs.collector->Has("WARN router: initialize power listener: connect to the "
                            "system bus: "));
}

TEST(TimeServiceTest, RouterStartsTheTimeServiceWithOrWithoutItsServer) {
  common::ntp::testing::Chrony chrony;
  ASSERT_EQ(chrony.error(), "");
  // The port is known only at run time, so it is spliced into the JSON. Both engines use this
  // text.
  const std::string config = R"({"ntp": {"enabled": true, "server": "127.0.0.1", "server_port": )" +
                             std::to_string(chrony.port()) + "}}";
  Components components = include::DefaultComponents();
  components.new_monitors = nullptr;
  {
    // The block closes the first engine before its server is stopped.
    Engine e(config, components);
    ASSERT_TRUE(e.router);
    auto time = e.registry->Get<common::tls::TimeService>();
    ASSERT_NE(time, nullptr);  // registered as the engine's time service
    ASSERT_TRUE(e.Initialize().ok());
    ASSERT_TRUE(e.StartAll().ok());
    EXPECT_TRUE(e.logs.collector->Has("INFO ntp: updated time: "));
    EXPECT_LT(std::chrono::abs(time->Now() - std::chrono::system_clock::now()),
              std::chrono::seconds(5));
  }
  // With the server gone, the start still succeeds and the failed update is only logged.
  chrony.Stop();
  Engine e(config, components);
  ASSERT_TRUE(e.router);
  ASSERT_TRUE(e.Initialize().ok());
  ASSERT_TRUE(e.StartAll().ok());
  EXPECT_TRUE(e.logs.collector->Has("ERROR ntp: update time: "));
}

}  // namespace
}  // namespace tarvex::route
