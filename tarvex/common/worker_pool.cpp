/*
 * Runs queued jobs on threads that are started on demand and kept until Close. Submit adds a job
 * under mu_ and either starts a thread or wakes one; Run takes jobs from the front and leaves once
 * the pool is closed and the queue empty. The lock is released while a job runs, so jobs may
 * submit others.
 */
#include "tarvex/common/worker_pool.h"

#include <cstdio>
#include <exception>

namespace tarvex::common {

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity)
    : max_threads_(threads == 0 ? 1 : threads), queue_capacity_(queue_capacity) {}

WorkerPool::~WorkerPool() { Close(); }

Status WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrWorkerPoolClosed();
    if (queue_.size() >= queue_capacity_) return ErrWorkerQueueFull();
    queue_.push_back(std::move(job));
    // Every running thread busy with a job queued ahead: one more, while the size allows.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Run(); });
      return Ok();
    }
  }
  cv_.notify_one();
  return Ok();
}

void WorkerPool::Close() {
  // Held through the joins, so a second concurrent Close returns only after the threads have
  // ended.
  std::lock_guard join_lock(join_mu_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The threads are moved out so that they are joined without mu_, which they need in order to
    // finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      --idle_;
      // Queued jobs still run after Close: their owners wait for them to report back.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception that escaped a thread's function would terminate the process.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "worker pool: job threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "worker pool: job threw\n");
    }
  }
}

}  // namespace tarvex::common
