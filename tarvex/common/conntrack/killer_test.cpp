/*
 * Runs the memory guard against a fake clock, a fake memory figure and a counting release, so that
 * throttling can be tested to the millisecond without waiting 3 s. The guard's flag, limit, last
 * check and hooks are process-wide, so the fixture sets them before each of its tests and resets
 * them afterwards. The release alone runs in real time, on a detached thread. The last two tests
 * read real figures of the process.
 */
#include "tarvex/common/conntrack/killer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tarvex/common/conntrack/internal/killer_hooks.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC signals the sanitizer by a macro, Clang through `__has_feature`, which sits in a nested #if
// because a preprocessor without it could not parse the call.
#define TVX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_ASAN 1
#endif
#endif

namespace tarvex::common::conntrack {
namespace {

// A fake clock and figure source that count what the guard reads and releases.
struct Probe {
  std::atomic<int64_t> now_ms{1'000'000};
  std::atomic<uint64_t> held{0};
  std::atomic<int> reads{0};
  std::atomic<int> releases{0};
};

// The hooks share ownership of the probe, since a detached release thread may outlive the test
// that scheduled it.
class KillerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = std::make_shared<Probe>();
    internal::KillerHooks hooks;
    hooks.now_ms = [p = probe_] { return p->now_ms.load(); };
    hooks.held = [p = probe_] {
      p->reads++;
      return p->held.load();
    };
    hooks.release = [p = probe_] { p->releases++; };
    hooks.release_delay_ms = 20;
    internal::SetKillerHooks(std::move(hooks));
    SetMemoryLimit(1000);
    SetKillerEnabled(true);
  }
  void TearDown() override {
    SetKillerEnabled(false);
    SetMemoryLimit(0);
    internal::ResetKillerHooks();
  }

  void Advance(int64_t ms) { probe_->now_ms += ms; }
  // Waits for the scheduled releases to run (they wait 20 ms).
  int ReleasesAfterDelay() {
    // Ample for the 20 ms delay. It also lets the pending flag clear, without which the next
    // request for a release would be dropped, even in a later test.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return probe_->releases.load();
  }

  std::shared_ptr<Probe> probe_;
};

TEST_F(KillerTest, OffReadsNothing) {
  SetKillerEnabled(false);
  probe_->held = 1 << 30;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(KillerCheck().ok());
    Advance(kKillerCheckIntervalMs);
  }
  EXPECT_EQ(probe_->reads, 0);
  EXPECT_EQ(ReleasesAfterDelay(), 0);
}

TEST_F(KillerTest, OverLimitFailsOnceAndReleasesThenThrottles) {
  probe_->held = 1001;
  Status first = KillerCheck();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(ErrOutOfMemory()));
  EXPECT_EQ(first.error().message(), "out of memory");
  EXPECT_EQ(probe_->releases, 0) << "the release waits its delay";
  EXPECT_EQ(ReleasesAfterDelay(), 1);

  // Within the next 3 s nothing is read, whatever the use.
  for (int64_t step : {0, 1000, 1999}) {
    // The steps add up: 0, 1000 and 2999 ms after the first check, all under 3000.
    Advance(step);
    EXPECT_TRUE(KillerCheck().ok());
  }
  EXPECT_EQ(probe_->reads, 1);

  Advance(1);  // 3 s after the first check
  EXPECT_FALSE(KillerCheck().ok());
  EXPECT_EQ(probe_->reads, 2);
  EXPECT_EQ(ReleasesAfterDelay(), 2);
}

TEST_F(KillerTest, AtTheLimitPasses) {
  probe_->held = 1000;
  EXPECT_TRUE(KillerCheck().ok());
  EXPECT_EQ(probe_->reads, 1);
  EXPECT_EQ(ReleasesAfterDelay(), 0);
}

TEST_F(KillerTest, CallsArrivingTogetherReadOnce) {
  probe_->held = 5000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        if (!KillerCheck().ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The clock stands still: one call swaps in the check time, and the other 7999 either lose that
  // swap or see 0 ms elapsed.
  EXPECT_EQ(probe_->reads, 1);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(ReleasesAfterDelay(), 1);
}

TEST_F(KillerTest, RealFiguresOverATinyLimit) {
  // The real figure source against a limit the process is always above.
  internal::KillerHooks hooks;
  // The clock and figure hooks stay null, so the guard uses the real ones; only the release is
  // still counted.
  hooks.release = [p = probe_] { p->releases++; };
  hooks.release_delay_ms = 20;
  internal::SetKillerHooks(std::move(hooks));
  SetMemoryLimit(1);
  Status status = KillerCheck();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrOutOfMemory()));
  EXPECT_TRUE(KillerCheck().ok()) << "throttled by the real clock";
  EXPECT_EQ(ReleasesAfterDelay(), 1);

  // `make_unique` zeroes the array, touching its pages, so they count as resident.
  auto block = std::make_unique<char[]>(1 << 20);
  block[0] = 1;
  MemoryFigures figures = ReadMemoryFigures();
  EXPECT_GT(figures.resident, uint64_t{1} << 20);
  EXPECT_GT(HeldMemory(), 0u);
#ifndef TVX_ASAN
  // Under the address sanitizer its allocator replaces the C library's, whose counts stay 0.
  EXPECT_GE(figures.heap_in_use, uint64_t{1} << 20);
#endif
  ReleaseMemory();
}

TEST(ThreadCountTest, CountsThreadsOfThisProcess) {
  uint64_t before = ThreadCount();
  EXPECT_GE(before, 1u);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  // The threads cannot end before `release` is set, so all three still exist here.
  EXPECT_GE(ThreadCount(), before + 3);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tarvex::common::conntrack
