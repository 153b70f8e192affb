#pragma once

// The engine's event loop: one io_context run by a small pool of threads. Every connection is a
// coroutine on a strand of its own (`MakeStrand`), so its handlers never run at once even though
// the pool has several threads; state shared between connections is guarded explicitly.
//
// Thread safety: `context`, `executor` and `MakeStrand` may be used from any thread; `Stop` too
// (from a pool thread it stops the loop without waiting for that thread).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvex::common {

namespace asio = boost::asio;

class IoPool {
 public:
  using Executor = asio::io_context::executor_type;

  // Starts `threads` threads (at least one) running the io_context. The loop keeps running
  // without work until `Stop`.
  explicit IoPool(size_t threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  // Stops and joins; must not run on a pool thread.
  ~IoPool();

  asio::io_context& context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::strand<Executor> MakeStrand() { return asio::make_strand(io_); }
  size_t size() const { return size_; }

  // Stops the loop: handlers not yet run are not run (they are destroyed with the io_context),
  // and waits for the threads to return. Components close their own work before this.
  // Idempotent.
  void Stop();

 private:
  void Run();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  const size_t size_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvex::common
