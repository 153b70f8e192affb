/*
 * Checks the pause manager through its public calls, first on one thread, then with real threads
 * and short sleeps. Listeners record event numbers in vectors, which are compared with the
 * sequence the flags went through. The threaded cases cover blocking until wake or timeout,
 * removal during a delivery, and the order of competing changes.
 */
#include "tarvex/common/pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvex::common {
namespace {

using namespace std::chrono_literals;

TEST(PauseManagerTest, EventsOnlyOnRealChanges) {
  PauseManager pm;
  std::vector<int> events;
  auto id = pm.RegisterCallback([&](PauseEvent e) { events.push_back(static_cast<int>(e)); });
  EXPECT_NE(id, 0u);
  pm.DeviceWake();  // already awake
  pm.DevicePause();
  pm.DevicePause();
  EXPECT_TRUE(pm.IsDevicePaused());
  EXPECT_TRUE(pm.IsPaused());
  pm.NetworkPause();
  pm.DeviceWake();
  EXPECT_TRUE(pm.IsPaused());
  pm.NetworkWake();
  pm.NetworkWake();
  EXPECT_FALSE(pm.IsPaused());
  // Seven calls give four events: the first wake, the second pause and the last network wake
  // change nothing.
  EXPECT_EQ(events, (std::vector<int>{0, 2, 1, 3}));

  pm.UnregisterCallback(id);
  pm.UnregisterCallback(id);
  pm.UnregisterCallback(0);
  pm.DevicePause();
  EXPECT_EQ(events.size(), 4u);
}

TEST(PauseManagerTest, ListenersMayCallBackIn) {
  PauseManager pm;
  std::vector<int> seen;
  // Captured by reference, so the first listener sees the id assigned after its own registration.
  PauseManager::CallbackId second = 0;
  PauseManager::CallbackId first = pm.RegisterCallback([&](PauseEvent e) {
    seen.push_back(static_cast<int>(e));
    EXPECT_TRUE(pm.IsDevicePaused());
    pm.UnregisterCallback(second);  // a later listener removed by an earlier one is skipped
    pm.UnregisterCallback(first);   // and a listener may remove itself
  });
  second = pm.RegisterCallback([&](PauseEvent e) { seen.push_back(100); });
  pm.DevicePause();
  pm.DeviceWake();
  EXPECT_EQ(seen, (std::vector<int>{0}));
}

TEST(PauseManagerTest, WaitActiveReturnsOnWakeOrContextEnd) {
  PauseManager pm;
  EXPECT_TRUE(pm.WaitActive(Context()).ok());  // not paused: at once

  pm.DevicePause();
  pm.NetworkPause();
  std::thread waker([&] {
    std::this_thread::sleep_for(10ms);
    pm.DeviceWake();
    std::this_thread::sleep_for(10ms);
    pm.NetworkWake();
  });
  // The device wake alone does not end this wait, because the network flag stays set until the
  // second wake.
  EXPECT_TRUE(pm.WaitActive(Context()).ok());
  EXPECT_FALSE(pm.IsPaused());
  waker.join();

  pm.NetworkPause();
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  Status s = pm.WaitActive(ctx);
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded()));
}

TEST(PauseManagerTest, UnregisterWaitsForARunningDelivery) {
  PauseManager pm;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto id = pm.RegisterCallback([&](PauseEvent) {
    entered = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::thread t([&] { pm.DevicePause(); });
  while (!entered) std::this_thread::yield();
  // The listener has started by now, so removal must wait out whatever is left of its sleep.
  pm.UnregisterCallback(id);
  EXPECT_TRUE(finished);
  t.join();
}

TEST(PauseManagerTest, ConcurrentChangesAreDeliveredInOrder) {
  // Whatever the interleaving, the events a listener sees alternate, as the flag did.
  PauseManager pm;
  // Needs no lock of its own: deliveries run under the manager's mutex, and the final reads follow
  // the joins.
  std::vector<int> events;
  pm.RegisterCallback([&](PauseEvent e) { events.push_back(static_cast<int>(e)); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 500; ++j) (i % 2) ? pm.DevicePause() : pm.DeviceWake();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i], i % 2 == 0 ? 0 : 1) << i;
  // The flag starts clear, so an odd count ends on a pause: events 0, 1, 0 leave it set.
  EXPECT_EQ(pm.IsDevicePaused(), events.size() % 2 == 1);
}

}  // namespace
}  // namespace tarvex::common
