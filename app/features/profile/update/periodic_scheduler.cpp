/*
 * Repeats a task with two clock timers: next_ starts a run or checks whether one is due, and
 * deadline_ limits the wait for the current one. Begin gives each run a fresh number; Ended takes
 * whichever comes first, result or time-out, and sets next_. Ends with an outdated number are
 * ignored.
 */
#include "app/features/profile/update/periodic_scheduler.h"

#include <algorithm>

#include "app/core/logger/logger_controller.h"

namespace app::features::profile::update {

PeriodicScheduler::PeriodicScheduler(Settings settings, Task task, utils::Clock& clock)
    : settings_(std::move(settings)), task_(std::move(task)), clock_(clock) {}

PeriodicScheduler::~PeriodicScheduler() {
  *alive_ = false;
  Stop();
}

void PeriodicScheduler::Start() {
  if (started_) return;
  started_ = true;
  next_ = clock_.Start(std::chrono::microseconds(0), [this] { Begin(); });
}

void PeriodicScheduler::Stop() {
  started_ = false;
  running_ = false;
  ++run_;
  next_.reset();
  deadline_.reset();
}

bool PeriodicScheduler::RunNow() {
  if (!started_) return false;
  // With a 300 s cycle, a request 120 s after a failed run began is dropped; 60 s after a
  // successful one began it goes through.
  const bool recent = last_outcome_ != Outcome::kNone || running_
                          ? clock_.Now() - last_begin_ <= settings_.minimum_cycle
                          : false;
  if (recent && (running_ || last_outcome_ != Outcome::kSucceeded)) return false;
  Begin();
  return true;
}

void PeriodicScheduler::Begin() {
  next_.reset();
  deadline_.reset();
  const uint64_t run = ++run_;
  running_ = true;
  last_begin_ = clock_.Now();
  deadline_ = clock_.Start(settings_.timeout, [this, run] { Ended(run, Outcome::kTimedOut); });
  core::logger::RunDetached(RunOnce(run));
}

QCoro::Task<void> PeriodicScheduler::RunOnce(uint64_t run) {
  std::shared_ptr<bool> alive = alive_;
  const tarvex::Status status = co_await task_();
  // Checked before any member is touched: the scheduler may have been destroyed during the wait.
  if (!*alive) co_return;
  Ended(run, status.ok() ? Outcome::kSucceeded : Outcome::kFailed);
}

void PeriodicScheduler::Ended(uint64_t run, Outcome outcome) {
  if (run != run_ || !running_) return;
  running_ = false;
  last_outcome_ = outcome;
  deadline_.reset();
  if (outcome == Outcome::kTimedOut) ++run_;  // its end no longer counts
  if (!started_) return;
  if (outcome == Outcome::kSucceeded) {
    CheckDue();
  } else {
    next_ = clock_.Start(settings_.minimum_cycle, [this] { Begin(); });
  }
}

void PeriodicScheduler::CheckDue() {
  // With the defaults this is max(450, 300) = 450 s: after a run from minute 0 to 1, the checks
  // fall at 8.5 and 16, and the second begins a run.
  const auto step = std::max<std::chrono::microseconds>(settings_.interval / 2,
                                                        settings_.minimum_cycle);
  next_ = clock_.Start(step, [this] {
    if (clock_.Now() - last_begin_ >= settings_.interval) {
      Begin();
    } else {
      CheckDue();
    }
  });
}

}  // namespace app::features::profile::update
