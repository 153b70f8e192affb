/*
 * Checks how `CoreLifecycle` interleaves starts, stops and validations without a real core. `Gate`
 * stands in for the core call: its `Run` suspends until the test calls `Release`, so a test can
 * look at the lifecycle while an operation is still in flight. `QCoro::waitFor` then drives the
 * event loop until a task ends and hands back its result.
 */
#include "app/quarnvpncore/core_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace app::quarnvpncore {
namespace {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

// An action that records its run and finishes when the test releases it.
class Gate {
 public:
  // Both arguments are taken by value, so the coroutine's own frame holds them across the wait.
  QCoro::Task<Status> Run(std::string name, Status result) {
    runs.push_back(name);
    co_await release_.Wait();
    ended.push_back(name);
    co_return result;
  }
  void Release() { release_.Set(); }

  std::vector<std::string> runs, ended;

 private:
  utils::AsyncEvent release_;
};

// Turns a `Gate` run into a start with a value: 7 is what the test expects back once the gate is
// released.
QCoro::Task<Result<int>> StartRun(Gate& gate) {
  Status status = co_await gate.Run("start", tarvex::Ok());
  if (!status.ok()) co_return status.error();
  co_return 7;
}

TEST(CoreLifecycleTest, ConcurrentStopsShareOneRunAndOneResult) {
  CoreLifecycle lifecycle;
  Gate gate;
  auto action = [&gate] { return gate.Run("stop", Error::New("stop refused")); };
  auto first = lifecycle.Stop(action);
  auto second = lifecycle.Stop(action);
  auto third = lifecycle.Stop(action);
  // A waiter that brings no action of its own has to read the same failure as the three callers of
  // `Stop`.
  auto waiting = lifecycle.WaitStopInFlight();
  EXPECT_TRUE(lifecycle.stop_in_flight());
  EXPECT_EQ(lifecycle.generation(), 1u);
  gate.Release();
  // One entry for three calls: the later two joined the first run and their actions were not
  // called.
  EXPECT_EQ(gate.runs, std::vector<std::string>{"stop"});
  // Every caller reads the one failure (a reader taking it would leave the others "ok").
  for (auto* task : {&first, &second, &third, &waiting}) {
    Status status = QCoro::waitFor(std::move(*task));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "stop refused");
  }
  EXPECT_FALSE(lifecycle.stop_in_flight());
  EXPECT_EQ(lifecycle.generation(), 1u);
  // With the stop over, its failure is not remembered: a new wait answers success.
  EXPECT_TRUE(QCoro::waitFor(lifecycle.WaitStopInFlight()).ok());
}

TEST(CoreLifecycleTest, AStartIsRefusedWhileAStartOrAStopRuns) {
  CoreLifecycle lifecycle;
  Gate gate;
  std::function<QCoro::Task<Result<int>>()> start = [&gate] { return StartRun(gate); };
  // Counts the runs of an action that should be refused, so the test proves that a busy start has
  // no side effect besides its error.
  int refused_runs = 0;
  std::function<QCoro::Task<Result<int>>()> counted = [&refused_runs]() -> QCoro::Task<Result<int>> {
    ++refused_runs;
    co_return 0;
  };

  auto running = lifecycle.Start<int>(start);
  EXPECT_TRUE(lifecycle.start_in_flight());
  Result<int> during_start = QCoro::waitFor(lifecycle.Start<int>(counted));
  EXPECT_EQ(during_start.error().message(), CoreLifecycle::kBusy);
  gate.Release();
  EXPECT_EQ(*QCoro::waitFor(std::move(running)), 7);
  EXPECT_FALSE(lifecycle.start_in_flight());

  Gate stop_gate;
  auto stop = lifecycle.Stop([&stop_gate] { return stop_gate.Run("stop", tarvex::Ok()); });
  Result<int> during_stop = QCoro::waitFor(lifecycle.Start<int>(counted));
  EXPECT_EQ(during_stop.error().message(), CoreLifecycle::kBusy);
  stop_gate.Release();
  EXPECT_TRUE(QCoro::waitFor(std::move(stop)).ok());
  EXPECT_EQ(refused_runs, 0);
}

TEST(CoreLifecycleTest, AStopWaitsForTheRunningStart) {
  CoreLifecycle lifecycle;
  Gate start_gate, stop_gate;
  lifecycle.set_running(true);
  std::function<QCoro::Task<Result<int>>()> start = [&start_gate] { return StartRun(start_gate); };
  auto starting = lifecycle.Start<int>(start);
  auto stop = lifecycle.Stop([&stop_gate] { return stop_gate.Run("stop", tarvex::Ok()); });
  // At once: a new generation and the running flag off; the action waits for the start.
  EXPECT_EQ(lifecycle.generation(), 1u);
  EXPECT_FALSE(lifecycle.running());
  // The stop is suspended on the start's event here, before it has called its action.
  EXPECT_TRUE(stop_gate.runs.empty());
  start_gate.Release();
  stop_gate.Release();
  EXPECT_TRUE(QCoro::waitFor(std::move(starting)).ok());
  EXPECT_TRUE(QCoro::waitFor(std::move(stop)).ok());
  EXPECT_EQ(stop_gate.runs, std::vector<std::string>{"stop"});
}

TEST(CoreLifecycleTest, AStopCancelsAndAwaitsEveryValidationBeforeItsAction) {
  CoreLifecycle lifecycle;
  // An empty action is enough here, since no validation is created to call it.
  EXPECT_EQ(lifecycle.Validation({}), nullptr);  // not running
  lifecycle.set_running(true);
  std::vector<std::string> events;
  auto quiet = lifecycle.Validation([&events] {
    events.push_back("cancel quiet");
    return tarvex::Ok();
  });
  auto failing = lifecycle.Validation([&events]() -> Status {
    events.push_back("cancel failing");
    return Error::New("cancel failed");
  });
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(failing, nullptr);
  EXPECT_EQ(lifecycle.validation_count(), 2u);

  auto stop = lifecycle.Stop([&events]() -> QCoro::Task<Status> {
    events.push_back("stop");
    co_return tarvex::Ok();
  });
  EXPECT_EQ(lifecycle.Validation({}), nullptr);  // a stop is in flight
  // Only one of the two has been asked so far, as the stop awaits its completion before going on
  // to the next. The set orders them by pointer, so the test cannot say which one it is.
  EXPECT_TRUE(quiet->cancel_requested() || failing->cancel_requested());
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop"), 0);
  // The calls end as cancelled; only then does the stop go on.
  lifecycle.CompleteValidation(quiet);
  // The one not yet cancelled leaves the set here, but the stop's own copy still holds it, so its
  // cancel action runs all the same.
  lifecycle.CompleteValidation(failing);
  Status result = QCoro::waitFor(std::move(stop));
  // The action itself returned Ok; the failure kept from the cancellation replaces that result.
  EXPECT_EQ(result.error().message(), "cancel failed");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), "stop");
  EXPECT_TRUE(quiet->cancelled() && failing->cancelled());
  EXPECT_EQ(lifecycle.validation_count(), 0u);
  // A second cancel does not run the action again.
  EXPECT_TRUE(failing->Cancel().ok());
  EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace app::quarnvpncore
