#pragma once

// A wake-up for coroutines on one executor (strand): `Wait` suspends until the next `Notify`,
// which wakes every current waiter; waiters re-check their condition after waking. A `Notify`
// with nobody waiting is lost, so a waiter checks its condition before it waits. Not thread
// safe: every call runs on the executor the signal was made with.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::common {

class Signal {
 public:
  // The timer never expires: waits end only by `Notify`, which cancels them all. Setting the
  // expiry again would cancel the other waiters, so it is set once.
  explicit Signal(const boost::asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  boost::asio::awaitable<void> Wait() {
    ++waiters_;
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    --waiters_;
  }

  void Notify() {
    if (waiters_ > 0) timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  int waiters_ = 0;
};

}  // namespace tarvex::common
