/*
 * Checks how `TaskGroup::Run` limits parallel tasks, orders failures, skips tasks and handles
 * exceptions. The tasks capture locals of the test by reference, which holds because `Run` joins
 * its threads before it returns. They count in atomics because several may run at once.
 */
#include "tarvex/common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tarvex::common {
namespace {

using namespace std::chrono_literals;

// Blocks until the context is done (bounded, so a fault fails instead of hanging).
Status WaitForCancel(const Context& ctx) {
  // 1000 polls of 5 ms bound the wait at about 5 seconds.
  for (int i = 0; i < 1000 && !ctx.Done(); ++i) std::this_thread::sleep_for(5ms);
  return ctx.Err();
}

TEST(TaskGroupTest, RespectsTheConcurrencyLimit) {
  TaskGroup group;
  group.Concurrency(3);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 12; ++i) {
    group.Append([&](const Context&) {
      int now = ++running;
      int p = peak.load();
      // Raises the peak to `now` unless another task stored a higher value first. A failed
      // exchange reloads `p`, so the loop ends once `p` is at least `now`.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      ++ran;
      return Ok();
    });
  }
  EXPECT_TRUE(group.Run(Context()).ok());
  EXPECT_EQ(ran.load(), 12);
  EXPECT_LE(peak.load(), 3);
  EXPECT_TRUE(TaskGroup().Run(Context()).ok());
}

TEST(TaskGroupTest, FirstFailureCancelsOthersAndFailuresAreJoinedInOrder) {
  // Two tasks fail while running at the same time: both are reported, in append order.
  TaskGroup group;
  std::atomic<int> arrived{0};
  auto fail_together = [&](const char* text) {
    return [&, text](const Context&) -> Status {
      // Neither task returns before both have started, so the cancel from one failure cannot cause
      // the other to be skipped. This needs at least two workers: with a limit of 1 the first task
      // would spin forever.
      ++arrived;
      while (arrived.load() < 2) std::this_thread::yield();
      return Error::New(text);
    };
  };
  Context seen;
  std::mutex mu;
  group.Append([&](const Context& ctx) {
    {
      std::lock_guard lock(mu);
      seen = ctx;
    }
    // An ok status means the wait ran out without a cancel; it becomes a third failure and breaks
    // the expected message.
    return WaitForCancel(ctx).ok() ? Status(Error::New("not cancelled")) : Ok();
  });
  group.Append(fail_together("rule set a failed"));
  group.Append(fail_together("rule set b failed"));
  Status s = group.Run(Context());
  EXPECT_EQ(s.error().message(), "rule set a failed | rule set b failed");
  EXPECT_TRUE(seen.Done());
}

TEST(TaskGroupTest, TasksNotStartedAfterAFailureAreSkipped) {
  TaskGroup group;
  // A single worker fixes the order: the failure has cancelled the context before the next index
  // is claimed.
  group.Concurrency(1);
  std::atomic<int> ran{0};
  group.Append([&](const Context&) -> Status {
    ++ran;
    return Error::New("boom");
  });
  for (int i = 0; i < 5; ++i) {
    group.Append([&](const Context&) {
      ++ran;
      return Ok();
    });
  }
  EXPECT_EQ(group.Run(Context()).error().message(), "boom");
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskGroupTest, CancelledCallerAndThrowingTasks) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  TaskGroup skipped;
  skipped.Append([](const Context&) { return Ok(); });
  // The context was done before `Run`, so the task is skipped and the caller's own error is all
  // there is to report.
  EXPECT_TRUE(skipped.Run(ctx).error().Is(ErrCanceled()));

  TaskGroup throwing;
  throwing.Append([](const Context&) -> Status { throw std::runtime_error("bad"); });
  EXPECT_EQ(throwing.Run(Context()).error().message(), "task threw: bad");
}

}  // namespace
}  // namespace tarvex::common
