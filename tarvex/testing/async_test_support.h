#pragma once

// Running a coroutine to its end from a test, on an io_context the test runs or on an I/O pool.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "tarvex/common/io_pool.h"

namespace tarvex::testing {

// Runs `task` on `io` until `io` has no work left (restarting `io` first, so it may be called
// again on the same context) and returns the task's value; an exception the task throws is
// thrown here.
template <class T>
T RunTask(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// Runs `task` on `io` (this thread) until the task has finished, however much other work `io`
// still has (listeners, shared sessions), and returns its value; an exception the task throws
// is thrown here. `io` is stopped when the task ends.
template <class T>
T RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out = std::move(value);
      io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

// Runs `task` on a new strand of `pool` (whose threads keep running) and waits for its value.
template <class T>
T RunTask(common::IoPool& pool, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(pool.MakeStrand(), std::move(task), boost::asio::use_future).get();
}

}  // namespace tarvex::testing
