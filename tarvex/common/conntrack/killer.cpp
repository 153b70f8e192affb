#include "tarvex/common/conntrack/killer.h"

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "tarvex/common/conntrack/internal/killer_hooks.h"
#include "tarvex/common/errors.h"

namespace tarvex::common::conntrack {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

std::atomic<bool> enabled{false};
std::atomic<uint64_t> limit{0};
std::atomic<int64_t> last_check_ms{kNever};
std::atomic<bool> release_pending{false};

// Null while the real clock, figures and release are in use; replaced as a whole under
// `hooks_mu`, and read by the guard only once a check is due.
std::mutex hooks_mu;
std::shared_ptr<const internal::KillerHooks> hooks;
std::atomic<bool> hooks_installed{false};

std::shared_ptr<const internal::KillerHooks> CurrentHooks() {
  std::lock_guard<std::mutex> lock(hooks_mu);
  return hooks;
}

// The coarse monotonic clock ticks every few milliseconds, plenty for a 3 s throttle, and
// reads in a fraction of the time of the precise one.
int64_t SteadyNowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ScheduleRelease(std::shared_ptr<const internal::KillerHooks> h) {
  // Checks come at most every 3 s and the release waits 1 s, so one pending release covers
  // every request in between.
  if (release_pending.exchange(true)) return;
  int64_t delay = h != nullptr ? h->release_delay_ms : kKillerReleaseDelayMs;
  try {
    std::thread([h = std::move(h), delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      release_pending.store(false);
      if (h != nullptr && h->release) {
        h->release();
      } else {
        ReleaseMemory();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: skip this release; the next check over the limit asks again.
    release_pending.store(false);
  }
}

}  // namespace

Status KillerCheck() {
  if (!enabled.load(std::memory_order_relaxed)) return Ok();
  // Hooks exist only in tests and benchmarks; the real path reads one more flag.
  std::shared_ptr<const internal::KillerHooks> h;
  if (hooks_installed.load(std::memory_order_acquire)) h = CurrentHooks();
  int64_t now = h != nullptr && h->now_ms ? h->now_ms() : SteadyNowMs();
  int64_t last = last_check_ms.load(std::memory_order_relaxed);
  if (last != kNever && now - last < kKillerCheckIntervalMs) return Ok();
  // Of the calls that found the check due, the one that replaces the time reads the figures.
  if (!last_check_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return Ok();

  uint64_t held = h != nullptr && h->held ? h->held() : HeldMemory();
  if (held > limit.load(std::memory_order_relaxed)) {
    ScheduleRelease(std::move(h));
    return ErrOutOfMemory();
  }
  return Ok();
}

void SetKillerEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool KillerEnabled() { return enabled.load(std::memory_order_relaxed); }
void SetMemoryLimit(uint64_t bytes) { limit.store(bytes, std::memory_order_relaxed); }
uint64_t MemoryLimit() { return limit.load(std::memory_order_relaxed); }

uint64_t HeldMemory() {
  // "size resident shared text lib data dt", in pages.
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 128> text;
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return 0;
  const char* p = text.data();
  const char* end = p + n;
  while (p < end && *p != ' ') ++p;  // skip the total size
  if (p < end) ++p;
  uint64_t pages = 0;
  auto [stop, ec] = std::from_chars(p, end, pages);
  if (ec != std::errc()) return 0;
  long page_size = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<uint64_t>(page_size > 0 ? page_size : 4096);
}

MemoryFigures ReadMemoryFigures() {
  MemoryFigures figures;
  figures.resident = HeldMemory();
  struct mallinfo2 info = ::mallinfo2();
  figures.heap_in_use = info.uordblks + info.hblkhd;
  figures.heap_idle = info.fordblks;
  figures.heap_releasable = info.keepcost;
  return figures;
}

uint64_t ThreadCount() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::array<char, 4096> text;
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return 1;
  std::string_view status(text.data(), static_cast<size_t>(n));
  constexpr std::string_view kKey = "\nThreads:";
  size_t at = status.find(kKey);
  if (at == std::string_view::npos) return 1;
  const char* p = status.data() + at + kKey.size();
  const char* end = status.data() + status.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  uint64_t threads = 0;
  auto [stop, ec] = std::from_chars(p, end, threads);
  if (ec != std::errc()) return 1;
  return threads < 1 ? 1 : threads;
}

void ReleaseMemory() { ::malloc_trim(0); }

namespace internal {

void SetKillerHooks(KillerHooks h) {
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    hooks = std::make_shared<const KillerHooks>(std::move(h));
  }
  hooks_installed.store(true, std::memory_order_release);
  last_check_ms.store(kNever);
}

void ResetKillerHooks() {
  hooks_installed.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(hooks_mu);
    hooks.reset();
  }
  last_check_ms.store(kNever);
}

}  // namespace internal
}  // namespace tarvex::common::conntrack
