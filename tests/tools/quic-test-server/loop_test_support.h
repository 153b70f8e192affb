#pragma once

// An io_context run by two threads for the whole test, as the engine runs it: QUIC
// connections keep reading and timing in the background, so a run-until-idle loop would never
// return while one is open.

#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::common::quic::testing {

class Loop {
 public:
  Loop() : guard_(io_.get_executor()) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `task` on the loop and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread threads_[2];
};

}  // namespace tarvex::common::quic::testing
