#include "tarvex/common/io_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace tarvex::common {

namespace {

// Marks the loops of pools: each runs on one thread only.
class LoopMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopMark(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
};

}  // namespace

// Owned by the pool and by each of its threads, so that loops destroyed on a pool thread are
// destroyed only once the last thread has left them.
struct IoPool::Shared {
  explicit Shared(size_t n) {
    loops.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // One thread per loop: the loop may skip the locking a shared loop needs.
      auto& io = loops.emplace_back(std::make_unique<asio::io_context>(1));
      asio::make_service<LoopMark>(*io);
      work.emplace_back(asio::make_work_guard(*io));
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<Executor>> work;
  std::mutex mu;
  std::vector<std::thread> threads;
  bool stopped = false;  // guarded by mu
};

namespace {

void Run(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A handler's exception must not end the process's event loop; the faulty task is gone,
      // the others go on.
      std::fprintf(stderr, "io pool: handler threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "io pool: handler threw\n");
    }
  }
}

}  // namespace

IoPool::IoPool(size_t threads) : shared_(std::make_shared<Shared>(std::max<size_t>(threads, 1))) {
  std::lock_guard lock(shared_->mu);
  for (auto& io : shared_->loops) {
    shared_->threads.emplace_back([shared = shared_, io = io.get()] { Run(*io); });
  }
}

IoPool::~IoPool() { Stop(); }

asio::io_context& IoPool::context() { return *shared_->loops.front(); }

IoPool::Executor IoPool::NextExecutor() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % shared_->loops.size();
  return shared_->loops[i]->get_executor();
}

size_t IoPool::size() const { return shared_->loops.size(); }

bool IoPool::RunningInThisThread() const {
  for (const auto& io : shared_->loops) {
    if (io->get_executor().running_in_this_thread()) return true;
  }
  return false;
}

void IoPool::Stop() {
  for (auto& io : shared_->loops) io->stop();
  bool on_pool = RunningInThisThread();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->stopped) {
      shared_->stopped = true;
      shared_->work.clear();
    }
    threads.swap(shared_->threads);
  }
  for (auto& t : threads) {
    // A pool thread cannot wait for itself; its loop has been told to stop, and the threads
    // own the loops, so letting them finish alone is safe.
    if (on_pool) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool IoPool::IsSingleThreaded(const asio::any_io_executor& executor) {
  const asio::io_context* io = nullptr;
  if (const auto* loop = executor.target<Executor>()) {
    io = &loop->context();
  } else if (const auto* strand = executor.target<asio::strand<Executor>>()) {
    io = &strand->get_inner_executor().context();
  }
  return io != nullptr && asio::has_service<LoopMark>(const_cast<asio::io_context&>(*io));
}

size_t IoPool::DefaultSize() {
  size_t processors = std::thread::hardware_concurrency();
  if (processors <= 1) return 1;
  return std::clamp<size_t>(processors / 2, 2, 4);
}

}  // namespace tarvex::common
