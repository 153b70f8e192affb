#include "tarvex/common/signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvex::common {
namespace {

namespace asio = boost::asio;

TEST(SignalTest, NotifyWakesEveryCurrentWaiterAndIsLostWithoutOne) {
  asio::io_context io;
  // Keeps `poll` running handlers after every waiter has finished.
  auto work = asio::make_work_guard(io);
  Signal signal(io.get_executor());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await signal.Wait();
    ++woken;
  };

  // Nobody waits: the wake-up is lost and a later wait stays asleep.
  signal.Notify();
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);

  signal.Notify();
  io.poll();
  EXPECT_EQ(woken, 2);

  // The signal is reusable: a new waiter sleeps until the next wake-up, and a waiter that
  // starts while an earlier one is being woken is not woken with it.
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 2);
  signal.Notify();
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 3);
  signal.Notify();
  io.poll();
  EXPECT_EQ(woken, 4);
}

}  // namespace
}  // namespace tarvex::common
