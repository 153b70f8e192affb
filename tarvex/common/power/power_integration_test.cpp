#include "tarvex/common/power/power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/power/bus_test_support.h"

namespace tarvex::common::power {
namespace {

using testing::BusClient;
using testing::GdbusEmit;
using testing::PrivateBus;

struct Events {
  void Push(int e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  // The events once there are `n` of them (or after a generous wait).
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    return events;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> events;
};

TEST(PowerListenerTest, ReportsSleepAndWakeFromTheLogindOwnerOnly) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is missing (scripts/install-deps.sh)";
  BusClient logind(bus.address());
  ASSERT_TRUE(logind.ok());
  ASSERT_TRUE(logind.OwnLogindName());

  Events events;
  auto listener = NewListener([&](int e) { events.Push(e); }, bus.address());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_TRUE((*listener)->Start().ok());

  ASSERT_TRUE(logind.EmitPrepareForSleep(true));
  EXPECT_EQ(events.WaitFor(1), std::vector<int>({kEventSuspend}));
  // The same signal from a client that does not own the name is ignored...
  ASSERT_TRUE(GdbusEmit(bus.address(), true));
  BusClient impostor(bus.address());
  ASSERT_TRUE(impostor.EmitPrepareForSleep(true));
  // ...while the owner's next signal still arrives, right after the first.
  ASSERT_TRUE(logind.EmitPrepareForSleep(false));
  EXPECT_EQ(events.WaitFor(2), std::vector<int>({kEventSuspend, kEventResumeAutomatic}));

  ASSERT_TRUE((*listener)->Close().ok());
  ASSERT_TRUE(logind.EmitPrepareForSleep(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events.WaitFor(2).size(), 2u);
}

TEST(PowerListenerTest, FollowsANameOwnerThatAppearsLater) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is missing (scripts/install-deps.sh)";
  Events events;
  auto listener = NewListener([&](int e) { events.Push(e); }, bus.address());
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE((*listener)->Start().ok());

  BusClient early(bus.address());
  ASSERT_TRUE(early.EmitPrepareForSleep(true));  // nobody owns the name yet: ignored
  BusClient logind(bus.address());
  ASSERT_TRUE(logind.OwnLogindName());
  ASSERT_TRUE(logind.EmitPrepareForSleep(false));
  EXPECT_EQ(events.WaitFor(1), std::vector<int>({kEventResumeAutomatic}));
  ASSERT_TRUE((*listener)->Close().ok());
  ASSERT_TRUE((*listener)->Close().ok());  // idempotent
}

// A bus address may list several places to try; the first one that takes a connection is used,
// and forms the listener cannot use are passed over.
TEST(PowerListenerTest, TakesTheFirstUsableAddressOfAList) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is missing (scripts/install-deps.sh)";
  struct Case {
    std::string address;
    std::string error;  // the start of the failure; empty when the listener connects
  };
  const Case cases[] = {
      {bus.address(), ""},
      {"unix:path=/nonexistent/bus;" + bus.address(), ""},
      {"tcp:host=127.0.0.1,port=1;" + bus.address(), ""},
      {"unix:path=/nonexistent/bus",
       "connect to the system bus: Could not connect: No such file or directory"},
      {"tcp:host=127.0.0.1,port=1", "connect to the system bus: no usable address in tcp:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto listener = NewListener([](int) {}, c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(listener.ok()) << listener.error().message();
      EXPECT_TRUE((*listener)->Start().ok());
      EXPECT_TRUE((*listener)->Close().ok());
    } else {
      ASSERT_FALSE(listener.ok());
      EXPECT_EQ(listener.error().message().rfind(c.error, 0), 0u) << listener.error().message();
    }
  }
}

}  // namespace
}  // namespace tarvex::common::power
