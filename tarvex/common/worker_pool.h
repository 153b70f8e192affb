#pragma once

// A bounded pool of threads for blocking calls that must stay off the I/O threads
// (getaddrinfo, file scans, large reads). Threads start as jobs come, up to the pool's size,
// and then stay; a pool that is never given a job holds none. Jobs wait in a bounded queue; `Submit` fails at once
// when that queue is full, so a burst of slow calls cannot pile up without limit. Coroutines use
// `AsyncRun` from context_asio.h, which runs a function here and resumes on their executor.
//
// Thread safety: every operation may be called from any thread; `Close` and the destructor not
// from a job.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::common {

using ::tarvex::ErrWorkerPoolClosed;
using ::tarvex::ErrWorkerQueueFull;

class WorkerPool {
 public:
  // Up to `threads` threads (at least one), each started when a job finds every running one
  // busy; at most `queue_capacity` jobs wait beyond those running.
  WorkerPool(size_t threads, size_t queue_capacity);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues `job`; fails with `ErrWorkerQueueFull()` or `ErrWorkerPoolClosed()` without running
  // it. An exception thrown by a job is reported on standard error and otherwise ignored.
  Status Submit(std::function<void()> job);

  // Refuses new jobs, lets the queued ones run, and joins the threads. Idempotent.
  void Close();

  // Threads started so far.
  size_t threads() const;
  // Jobs queued and not yet started.
  size_t pending() const;

 private:
  void Run();

  const size_t max_threads_;
  const size_t queue_capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  size_t idle_ = 0;                          // threads waiting for a job; guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  std::mutex join_mu_;
};

}  // namespace tarvex::common
