/*
 * Checks that creating a listener fails when there is no socket at the given bus address, so it
 * needs no running bus.
 */
#include "tarvex/common/power/power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvex/common/power/bus_test_support.h"

namespace tarvex::common::power {
namespace {

TEST(PowerListenerTest, WithoutABusItCannotBeCreated) {
  auto listener = NewListener([](int) {}, "unix:path=/nonexistent/bus/socket");
  ASSERT_FALSE(listener.ok());
  // Only the start is compared; the cause follows it.
  EXPECT_EQ(listener.error().message().rfind("connect to the system bus: ", 0), 0u)
      << listener.error().message();
}

}  // namespace
}  // namespace tarvex::common::power
