#include "tarvex/common/worker_pool.h"

#include <cstdio>
#include <exception>

namespace tarvex::common {

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity) : queue_capacity_(queue_capacity) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Close(); }

Status WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrWorkerPoolClosed();
    if (queue_.size() >= queue_capacity_) return ErrWorkerQueueFull();
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return Ok();
}

void WorkerPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  std::lock_guard lock(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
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
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Queued jobs still run after Close: their owners wait for them to report back.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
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
