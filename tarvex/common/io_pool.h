#pragma once

// The engine's event loops: a pool of threads, each running an io_context of its own.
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

  // Makes `threads` loops (at least one), each to run on a thread of its own: the first
  // starts now, each other one when `NextExecutor` first hands it out. The loops keep running
  // without work until `Stop`.
  explicit IoPool(size_t threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  ~IoPool();

  // The first loop, for work that belongs to no connection (listeners, services' timers).
  asio::io_context& context();
  Executor executor() { return context().get_executor(); }
  // The loops in turn: one per new connection.
  Executor NextExecutor() { return Place(NextLoop()); }
  // The index of the next loop in turn, which has its thread from then on.
  size_t NextLoop();
  // Loop `i`'s executor for a new connection placed on it (by `NextLoop`, or by a listener of
  // the loop's own); the loop must have its thread (`NextLoop` or `Loop`).
  Executor Place(size_t i);
  // Loop `i`'s executor, for work that belongs to no connection (a listener of the loop's
  // own); gives the loop its thread now if it has none yet.
  Executor Loop(size_t i);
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

  // The loop count for an engine on this machine: one per processor the process may run on,
  // or the count in the TARVEX_IO_LOOPS environment variable (a positive number; benchmarks
  // and constrained hosts set it). Each connection stays on one loop, so the loops share a
  // storm of new connections and several busy relays at once; a loop gets its thread only
  // once a connection is placed on it.
  static size_t DefaultSize();
  // DefaultSize's rule for `processors` and the variable's text (null when unset); text that
  // is not a positive number is ignored. At most kMaxLoops.
  static size_t SizeFor(size_t processors, const char* setting);
  static constexpr const char* kLoopsVariable = "TARVEX_IO_LOOPS";
  static constexpr size_t kMaxLoops = 256;

  // How many loops have their thread so far (the first from the start, the others from the
  // first connection placed on them).
  size_t StartedLoops() const;

 private:
  void StartLoop(size_t i);
  struct Shared;
  struct Floor;
  // On loop i's thread.
  static void ArmFloor(Shared& shared, size_t i);

  std::shared_ptr<Shared> shared_;
  std::atomic<size_t> next_{0};
};

}  // namespace tarvex::common
