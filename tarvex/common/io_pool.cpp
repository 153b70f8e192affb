#include "tarvex/common/io_pool.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvex::common {

namespace {

// Marks the loops of pools: each runs on one thread only.
class LoopMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopMark(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
};

// How far ahead of now a loop that serves connections keeps its earliest timer. A loop
// re-programs its timer descriptor (one system call) whenever a new timer becomes its
// earliest; connections' timers (handshake, dial and half-close limits, seconds away) then
// always fall after this one and cost no such call. Shorter than any of them.
constexpr std::chrono::seconds kTimerFloorPeriod{2};

}  // namespace

// A loop's timer floor: a timer re-armed every kTimerFloorPeriod while the loop is handed
// connections, and left to lapse once a period passes without one, so that an idle loop does
// not wake for it.
struct IoPool::Floor {
  explicit Floor(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;  // on the loop's thread
  // Connections handed to the loop so far, and whether the floor is armed.
  std::atomic<uint64_t> handed{0};
  std::atomic<bool> armed{false};
  uint64_t seen = 0;  // on the loop's thread
};

// Owned by the pool and by each of its threads, so that loops destroyed on a pool thread are
// destroyed only once the last thread has left them.
struct IoPool::Shared {
  explicit Shared(size_t n) : started(std::make_unique<std::atomic<bool>[]>(n)) {
    loops.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // One thread per loop: the loop may skip the locking a shared loop needs.
      auto& io = loops.emplace_back(std::make_unique<asio::io_context>(1));
      asio::make_service<LoopMark>(*io);
      work.emplace_back(asio::make_work_guard(*io));
    }
    for (auto& io : loops) floors.push_back(std::make_unique<Floor>(*io));
  }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<Executor>> work;
  // Destroyed before the loops their timers are on.
  std::vector<std::unique_ptr<Floor>> floors;
  // Whether loop i has its thread; set under mu, read without it.
  std::unique_ptr<std::atomic<bool>[]> started;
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
  // The first loop serves listeners and timers from the start; the others get their thread
  // when they are first handed out, so an idle engine does not hold a thread per processor.
  StartLoop(0);
}

IoPool::~IoPool() { Stop(); }

void IoPool::StartLoop(size_t i) {
  std::lock_guard lock(shared_->mu);
  if (shared_->stopped || shared_->started[i].load(std::memory_order_relaxed)) return;
  shared_->threads.emplace_back(
      [shared = shared_, io = shared_->loops[i].get()] { Run(*io); });
  shared_->started[i].store(true, std::memory_order_release);
}

asio::io_context& IoPool::context() { return *shared_->loops.front(); }

size_t IoPool::NextLoop() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % shared_->loops.size();
  if (!shared_->started[i].load(std::memory_order_acquire)) StartLoop(i);
  return i;
}

IoPool::Executor IoPool::Loop(size_t i) {
  if (!shared_->started[i].load(std::memory_order_acquire)) StartLoop(i);
  return shared_->loops[i]->get_executor();
}

IoPool::Executor IoPool::Place(size_t i) {
  Floor& floor = *shared_->floors[i];
  floor.handed.fetch_add(1);
  // The connection's own hand-over or wake-up wakes the loop anyway: arming the floor costs no
  // wake-up of its own.
  if (!floor.armed.load() && !floor.armed.exchange(true)) {
    asio::post(*shared_->loops[i], [shared = shared_.get(), i] { ArmFloor(*shared, i); });
  }
  return shared_->loops[i]->get_executor();
}

void IoPool::ArmFloor(Shared& shared, size_t i) {
  Floor& floor = *shared.floors[i];
  floor.seen = floor.handed.load(std::memory_order_relaxed);
  floor.timer.expires_after(kTimerFloorPeriod);
  floor.timer.async_wait([&shared, i](const boost::system::error_code& ec) {
    if (ec) return;
    Floor& floor = *shared.floors[i];
    if (floor.handed.load(std::memory_order_relaxed) != floor.seen) return ArmFloor(shared, i);
    // A period without a new connection: the floor lapses, unless one came meanwhile.
    floor.armed.store(false);
    if (floor.handed.load() != floor.seen && !floor.armed.exchange(true)) {
      ArmFloor(shared, i);
    }
  });
}

size_t IoPool::StartedLoops() const {
  size_t n = 0;
  for (size_t i = 0; i < shared_->loops.size(); ++i) {
    if (shared_->started[i].load(std::memory_order_acquire)) ++n;
  }
  return n;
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

size_t IoPool::SizeFor(size_t processors, const char* setting) {
  if (setting != nullptr && *setting != '\0') {
    size_t value = 0;
    const char* end = setting + std::strlen(setting);
    auto [last, ec] = std::from_chars(setting, end, value);
    if (ec == std::errc() && last == end && value > 0) return std::min(value, kMaxLoops);
  }
  return std::clamp<size_t>(processors, 1, kMaxLoops);
}

size_t IoPool::DefaultSize() {
  // The processors this process may run on (an affinity mask or a container's CPU set may
  // leave fewer than the machine has).
  size_t processors = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors == 0) processors = std::thread::hardware_concurrency();
  return SizeFor(processors, std::getenv(kLoopsVariable));
}

}  // namespace tarvex::common
