#pragma once

// The engine's event loops: a small pool of threads, each running an io_context of its own.
// A connection is placed on one loop (`NextExecutor`, round robin) and everything it does (its
// sockets on both sides, its relay, its timers) stays on that thread, so a read completes,
// decrypts and writes with no hand-over between threads. Every connection is still a coroutine
// on a strand of its own (`MakeStrand`), so code that does not know which executor it got stays
// correct on any of them; state shared between connections is guarded explicitly.
//
// Thread safety: every member may be used from any thread; `Stop` too (from a pool thread it
// stops the loops without waiting for the threads). The pool may be destroyed on one of its own
// threads: the loops then end when that thread's handler returns.

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarvex::common {

namespace asio = boost::asio;

class IoPool {
 public:
  using Executor = asio::io_context::executor_type;

  // Starts `threads` threads (at least one), each running one loop. The loops keep running
  // without work until `Stop`.
  explicit IoPool(size_t threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  ~IoPool();

  // The first loop, for work that belongs to no connection (listeners, services' timers).
  asio::io_context& context();
  Executor executor() { return context().get_executor(); }
  // The loops in turn: one per new connection.
  Executor NextExecutor();
  // A new strand on the next loop.
  asio::strand<Executor> MakeStrand() { return asio::make_strand(NextExecutor()); }
  size_t size() const;
  // Whether the calling thread runs one of the loops.
  bool RunningInThisThread() const;
  // Whether `executor` is a loop of some pool, or a strand on one: its handlers then never run
  // at once, so code that would make a strand of it for that may use it as it is.
  static bool IsSingleThreaded(const asio::any_io_executor& executor);

  // Stops the loops: handlers not yet run are not run (they are destroyed with the loops), and
  // waits for the threads to return unless called on one of them. Components close their own
  // work before this. Idempotent.
  void Stop();

  // The thread count for an engine on this machine: half the processors, at least two and at
  // most four (one on a single processor). Each connection stays on one loop, so more loops
  // only help several busy connections at once (a TLS relay fills one loop at about 1 GB/s);
  // few loops stay busy enough that they seldom sleep between two reads, which makes a relay
  // cheaper per byte, and two still keep a slow handler on one loop from stalling every
  // connection.
  static size_t DefaultSize();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::atomic<size_t> next_{0};
};

}  // namespace tarvex::common
