/*
 * Checks the default-route choice as a pure function over hand-made route and link lists, then the
 * live monitors in a network namespace holding two links, d1 and d2. Kernel notifications reach
 * both an interface finder, which refreshes itself, and the default interface monitor, whose
 * events go into a recorder the test thread waits on. The default routes start with metric 100 on
 * d1 and 200 on d2, so d1 is the first default. Tests alter routes and addresses with `ip`, then
 * wait for the nth event, or sleep past the one-second quiet period to show that nothing more
 * came.
 */
#include "tarvex/common/monitor/monitor.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>
// After net/if.h (see monitor.cpp).
#include <linux/rtnetlink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "tarvex/common/netlink/netns_test_support.h"
#include "tarvex/log/factory.h"

namespace tarvex::common::monitor {
namespace {

using netlink::testing::AddTwoDefaultLinks;
using netlink::testing::Ip;
using netlink::testing::ScopedNetns;

// The defaults describe a link that qualifies (up, running, Ethernet), so a test case spells out
// just the property that rules its link out.
netlink::Link MakeLink(int index, std::string name, uint32_t flags = IFF_UP | IFF_RUNNING,
                       uint16_t type = ARPHRD_ETHER) {
  netlink::Link l;
  l.index = index;
  l.name = std::move(name);
  l.flags = flags;
  l.type = type;
  return l;
}

// Fills in a route that meets every condition of the choice on the route side; callers then spoil
// one field to test one filter.
netlink::Route DefaultVia(int oif, uint32_t priority, uint32_t table = RT_TABLE_MAIN) {
  netlink::Route r;
  r.family = AF_INET;
  r.dst_len = 0;
  r.table = table;
  r.type = RTN_UNICAST;
  r.oif = oif;
  r.priority = priority;
  return r;
}

TEST(ChooseDefaultRouteTest, PicksTheLowestPriorityOnAUsableLink) {
  const std::vector<netlink::Link> links = {
      MakeLink(1, "lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, ARPHRD_LOOPBACK),
      MakeLink(2, "eth0"),
      MakeLink(3, "eth1"),
      MakeLink(4, "tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, ARPHRD_NONE),
      MakeLink(5, "down0", 0),
      MakeLink(6, "nocarrier0", IFF_UP),
  };
  // These spoiled routes go out through index 2 (eth0) with metric 1, while the case that uses
  // them expects eth1 at metric 50. If a filter let one through, its lower metric would win and
  // the answer would be eth0.
  netlink::Route v6 = DefaultVia(2, 1);
  v6.family = AF_INET6;
  netlink::Route not_default = DefaultVia(2, 1);
  not_default.dst_len = 8;
  netlink::Route odd_destination = DefaultVia(3, 5);
  odd_destination.destination = IPAddr::V4(10, 0, 0, 0);  // prefix length 0 is what counts
  netlink::Route blackhole = DefaultVia(2, 1);
  blackhole.type = RTN_BLACKHOLE;
  struct Case {
    const char* name;
    std::vector<netlink::Route> routes;
    std::string want;  // empty: no route to internet
  };
  // The inputs are arranged so that a wrong rule gives a different name. The tie lists index 3
  // before index 2, so breaking it by lowest index would give eth0 instead of eth1, and the
  // unusable links have metric 1 against eth0's 900.
  const std::vector<Case> cases = {
      {"lower metric wins", {DefaultVia(2, 200), DefaultVia(3, 100)}, "eth1"},
      {"ties keep the first", {DefaultVia(3, 100), DefaultVia(2, 100)}, "eth1"},
      {"loopback, TUN, down and carrier-less links never win",
       {DefaultVia(1, 1), DefaultVia(4, 1), DefaultVia(5, 1), DefaultVia(6, 1), DefaultVia(2, 900)},
       "eth0"},
      {"IPv6, non-default, other tables and non-unicast routes take no part",
       {v6, not_default, DefaultVia(2, 1, 100), blackhole, DefaultVia(3, 50)},
       "eth1"},
      {"a zero-length prefix with another address still counts", {odd_destination}, "eth1"},
      {"unknown link", {DefaultVia(99, 1)}, ""},
      {"no routes", {}, ""},
      {"only unusable links", {DefaultVia(4, 1), DefaultVia(1, 1)}, ""},
  };
  for (const auto& c : cases) {
    auto chosen = ChooseDefaultRoute(c.routes, links);
    if (c.want.empty()) {
      // A fatal check, because the next lines read the error, which exists only when the choice
      // failed.
      ASSERT_FALSE(chosen.ok()) << c.name;
      EXPECT_TRUE(chosen.error().Is(ErrNoRouteToInternet())) << c.name;
      EXPECT_EQ(chosen.error().message(), "no route to internet");
    } else {
      ASSERT_TRUE(chosen.ok()) << c.name;
      EXPECT_EQ(chosen->name, c.want) << c.name;
    }
  }
}

// Records the events of a monitor.
struct Events {
  // Runs on a monitor's thread while the test thread waits or counts, hence the lock.
  void Push(int e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  // Waits (generously) for the `n`th event and returns it; 0 when none came.
  int WaitFor(size_t n) {
    // `n` counts from 1, so WaitFor(2) returns events[1], at once if it has already arrived. The
    // size is tested again after the wait because a timeout also ends it; 0 cannot be mistaken for
    // an event, as the monitor's events are 1 and 4.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(15), [&] { return events.size() >= n; });
    return events.size() >= n ? events[n - 1] : 0;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> events;
};

// if_nametoindex looks in the calling thread's network namespace and gives 0 for an unknown name,
// which differs from the monitor's -1 for no interface.
int IndexOf(const std::string& name) { return static_cast<int>(if_nametoindex(name.c_str())); }

class MonitorTest : public ::testing::Test {
 protected:
  // Wires the monitors but starts neither, so that a test can change the routes before the first
  // check.
  void SetUp() override {
    ASSERT_FALSE(ns_.error()) << ns_.error().message();
    auto links = AddTwoDefaultLinks();
    ASSERT_TRUE(links.ok()) << links.error().message();
    finder_ = std::make_shared<SystemInterfaceFinder>();
    network_ = NewNetworkUpdateMonitor(nullptr);
    // The callback holds its own shared pointer, so the finder lives as long as the callback does.
    network_->RegisterCallback([f = finder_] { (void)f->Update(); });
    DefaultInterfaceMonitorOptions options;
    options.interface_finder = finder_;
    monitor_ = NewDefaultInterfaceMonitor(network_, nullptr, options);
    monitor_->RegisterCallback([this](int e) { events_.Push(e); });
  }
  // Runs even when a fatal check ended SetUp early, so either pointer may still be null. The
  // listener is closed before its source, and a monitor that a test has already closed is closed a
  // second time here.
  void TearDown() override {
    if (monitor_) (void)monitor_->Close();
    if (network_) (void)network_->Close();
  }

  // Members are destroyed in reverse order, so the namespace outlives the monitors, and `events_`
  // outlives the monitor whose callback points at it.
  ScopedNetns ns_;
  Events events_;
  std::shared_ptr<SystemInterfaceFinder> finder_;
  std::shared_ptr<NetworkUpdateMonitor> network_;
  std::shared_ptr<DefaultInterfaceMonitor> monitor_;
};

TEST_F(MonitorTest, FollowsTheDefaultRouteAndReportsItsLossOnce) {
  ASSERT_TRUE(monitor_->Start().ok());
  ASSERT_TRUE(network_->Start().ok());
  // The start-up check reports the first interface found.
  ASSERT_EQ(events_.WaitFor(1), kEventDefaultInterfaceChanged);
  // An empty address matches no local subnet, so the answer is the default interface itself.
  EXPECT_EQ(monitor_->DefaultInterfaceName(IPAddr()), "d1");
  EXPECT_EQ(monitor_->DefaultInterfaceIndex(IPAddr()), IndexOf("d1"));

  // A local subnet answers with its own interface; anything else with the default.
  ASSERT_TRUE(finder_->Update().ok());
  EXPECT_EQ(monitor_->DefaultInterfaceName(IPAddr::V4(10, 2, 0, 9)), "d2");
  EXPECT_EQ(monitor_->DefaultInterfaceName(IPAddr::V4(192, 0, 2, 1)), "d1");

  // The metric 200 route on d2 remains, so this is a change of interface and not a loss.
  ASSERT_TRUE(Ip("route del default dev d1 metric 100").ok());
  ASSERT_EQ(events_.WaitFor(2), kEventDefaultInterfaceChanged);
  EXPECT_EQ(monitor_->DefaultInterface(IPAddr()), std::make_pair(std::string("d2"), IndexOf("d2")));

  ASSERT_TRUE(Ip("route del default dev d2 metric 200").ok());
  ASSERT_EQ(events_.WaitFor(3), kEventNoRouteToInternet);
  EXPECT_EQ(monitor_->DefaultInterfaceIndex(IPAddr::V4(192, 0, 2, 1)), -1);
  EXPECT_EQ(monitor_->DefaultInterfaceName(IPAddr()), "");

  // Further changes without a route send nothing; a route that returns is event 1 again.
  ASSERT_TRUE(Ip("addr add 10.3.0.2/24 dev d1").ok());
  // Long enough for the quiet period of one second plus the check; a shorter sleep could end
  // before a wrong event had been sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(events_.Count(), 3u);
  ASSERT_TRUE(Ip("route add default dev d2 metric 5").ok());
  ASSERT_EQ(events_.WaitFor(4), kEventDefaultInterfaceChanged);
  EXPECT_EQ(monitor_->DefaultInterfaceName(IPAddr()), "d2");

  // A change that leaves the same default sends no event.
  ASSERT_TRUE(Ip("route add default dev d1 metric 300").ok());
  // Metric 300 on d1 loses to metric 5 on d2, so the check runs but finds the same interface.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(events_.Count(), 4u);

  // Nothing is delivered after Close.
  ASSERT_TRUE(monitor_->Close().ok());
  // The metric 300 route on d1 is still there, so a running monitor would now switch to d1 and
  // send a fifth event.
  ASSERT_TRUE(Ip("route del default dev d2 metric 5").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(events_.Count(), 4u);
}

TEST_F(MonitorTest, StartWithoutARouteSendsNothingUntilAPostCheck) {
  ASSERT_TRUE(Ip("route del default dev d1 metric 100").ok());
  ASSERT_TRUE(Ip("route del default dev d2 metric 200").ok());
  ASSERT_TRUE(monitor_->Start().ok());
  ASSERT_TRUE(network_->Start().ok());
  // The start-up check stays silent when it finds no route; the loss is reported only by a check
  // that follows a notification.
  EXPECT_EQ(events_.Count(), 0u);
  EXPECT_EQ(monitor_->DefaultInterfaceIndex(IPAddr()), -1);
  // The first post-check without a route still reports it.
  ASSERT_TRUE(Ip("addr add 10.4.0.2/24 dev d2").ok());
  EXPECT_EQ(events_.WaitFor(1), kEventNoRouteToInternet);
}

// Counts the refreshes that the monitor's checks ask for.
class CountingFinder : public adapter::InterfaceFinder {
 public:
  std::vector<adapter::NetworkInterface> Interfaces() override { return inner.Interfaces(); }
  Status Update() override {
    // Counted before the refresh, so a refresh that fails still counts as a check.
    ++updates;
    return inner.Update();
  }
  void UpdateInterfaces(std::vector<adapter::NetworkInterface> list) override {
    inner.UpdateInterfaces(std::move(list));
  }
  std::optional<adapter::NetworkInterface> ByName(std::string_view name) override {
    return inner.ByName(name);
  }
  std::optional<adapter::NetworkInterface> ByIndex(int index) override {
    return inner.ByIndex(index);
  }
  std::optional<adapter::NetworkInterface> ByAddress(const IPAddr& address) override {
    return inner.ByAddress(address);
  }
  SystemInterfaceFinder inner;
  // Atomic because checks raise it on a monitor thread while the test thread reads and resets it.
  std::atomic<int> updates{0};
};

// Uses its own monitor with the counting finder. The fixture's monitor is never started here, and
// the fixture's callback refreshes `finder_`, so neither adds to the count.
TEST_F(MonitorTest, ABurstOfChangesGivesOneCheckAfterTheQuietPeriod) {
  auto finder = std::make_shared<CountingFinder>();
  DefaultInterfaceMonitorOptions options;
  options.interface_finder = finder;
  auto monitor = NewDefaultInterfaceMonitor(network_, nullptr, options);
  ASSERT_TRUE(monitor->Start().ok());
  ASSERT_TRUE(network_->Start().ok());
  // New links announce their IPv6 link-local addresses a while after they came up: wait until
  // no check has run for a while.
  for (int seen = -1, i = 0; i < 8 && seen != finder->updates.load(); ++i) {
    // -1 never equals a count, so at least one round runs. The loop ends once a sleep of 2.5
    // seconds leaves the count unchanged, or after 8 rounds (20 seconds).
    seen = finder->updates.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  finder->updates = 0;
  // The burst goes through one `ip` process, so that its changes come within the quiet period
  // however slowly processes start on a loaded machine.
  char batch_path[] = "/tmp/tvx-route-burst-XXXXXX";
  // mkstemp writes the real name over the X's, which is why the path is a writable array.
  int batch_fd = ::mkstemp(batch_path);
  ASSERT_GE(batch_fd, 0);
  std::string batch;
  for (int i = 0; i < 10; ++i) {
    // Metrics 200 to 209 all lose to d1's 100, so the default stays the same and only the number
    // of checks is measured.
    batch += "route replace default dev d2 metric " + std::to_string(200 + i) + "\n";
  }
  ASSERT_EQ(::write(batch_fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  ::close(batch_fd);
  auto burst = Ip(std::string("-batch ") + batch_path);
  ::unlink(batch_path);
  ASSERT_TRUE(burst.ok()) << burst.error().message();
  // Waits up to 15 seconds for the first check; the sleep after the loop then gives a second,
  // unwanted one time to show up.
  for (int i = 0; i < 150 && finder->updates.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(finder->updates.load(), 1);
  ASSERT_TRUE(monitor->Close().ok());
}

// No monitor is started, so no callback can run and the count has to stay 0.
TEST_F(MonitorTest, HandlesOfAnotherMonitorAreIgnored) {
  auto other = NewNetworkUpdateMonitor(nullptr);
  int calls = 0;
  auto handle = other->RegisterCallback([&] { ++calls; });
  network_->UnregisterCallback(handle);  // not its own: ignored
  auto own = monitor_->RegisterCallback([](int) {});
  monitor_->UnregisterCallback(own);
  other->UnregisterCallback(handle);
  EXPECT_EQ(calls, 0);
}

TEST_F(MonitorTest, AutoDetectControlBindsToTheInterfaceTowardsTheDestination) {
  ASSERT_TRUE(monitor_->Start().ok());
  ASSERT_TRUE(finder_->Update().ok());
  auto control = NewAutoDetectControl(monitor_, finder_);
  // Runs the control on a fresh socket and reads back the device it was bound to. An empty name
  // means unbound, while a failed control shows as "?" through value_or in the checks below.
  auto bound_to = [&](const std::string& address) -> Result<std::string> {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Status s = control("udp4", address, fd);
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof(name);
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
    ::close(fd);
    // Checked after the socket is closed, so both outcomes release it.
    if (!s.ok()) return s.error();
    return std::string(name);
  };
  EXPECT_EQ(bound_to("192.0.2.1:53").value_or("?"), "d1");
  EXPECT_EQ(bound_to("10.2.0.7:53").value_or("?"), "d2");
  EXPECT_EQ(bound_to("127.0.0.1:53").value_or("?"), "");  // loopback stays unbound
  EXPECT_EQ(bound_to("224.0.0.251:5353").value_or("?"), "");

  ASSERT_TRUE(Ip("route del default dev d1 metric 100").ok());
  ASSERT_TRUE(Ip("route del default dev d2 metric 200").ok());
  ASSERT_TRUE(network_->Start().ok());
  ASSERT_TRUE(Ip("addr add 10.5.0.2/24 dev d1").ok());  // a change, so a post-check runs
  // Event 1 came from the start-up check, when both routes still existed; the notification watch
  // starts only after they are gone, so the loss is event 2.
  ASSERT_EQ(events_.WaitFor(2), kEventNoRouteToInternet);
  auto none = bound_to("192.0.2.1:53");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoRouteToInternet()));
  EXPECT_EQ(bound_to("10.2.0.7:53").value_or("?"), "d2");  // local subnets still work
}

}  // namespace
}  // namespace tarvex::common::monitor
