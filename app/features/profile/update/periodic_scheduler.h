#pragma once

// A periodic task on the application clock. After `Start` the task runs at once; a run that
// succeeded is followed by the next one once `interval` has passed since it began (checked after
// it ended, every half interval but never more often than `minimum_cycle`); a run that failed or
// outlasted `timeout` (then it is no longer waited for) is retried after `minimum_cycle`. A
// forced run (`RunNow`) starts at once, unless the last run began at most `minimum_cycle` ago
// and has not succeeded (it still runs, failed or timed out): then the request is dropped.
// At most one run is waited for at a time. UI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/utils/clock.h"
#include "tarvex/common/error.h"

namespace app::features::profile::update {

class PeriodicScheduler {
 public:
  struct Settings {
    std::string name;
    std::chrono::seconds interval{900};
    std::chrono::seconds timeout{300};
    std::chrono::seconds minimum_cycle{300};
  };
  using Task = std::function<QCoro::Task<tarvex::Status>()>;

  PeriodicScheduler(Settings settings, Task task, utils::Clock& clock);
  ~PeriodicScheduler();

  void Start();
  // No run starts after it; a run in progress is no longer waited for.
  void Stop();
  // False when the request was dropped.
  bool RunNow();

  bool started() const { return started_; }
  bool running() const { return running_; }

 private:
  enum class Outcome { kNone, kSucceeded, kFailed, kTimedOut };

  void Begin();
  QCoro::Task<void> RunOnce(uint64_t run);
  void Ended(uint64_t run, Outcome outcome);
  void CheckDue();

  Settings settings_;
  Task task_;
  utils::Clock& clock_;
  bool started_ = false;
  bool running_ = false;
  Outcome last_outcome_ = Outcome::kNone;
  std::chrono::microseconds last_begin_{0};
  uint64_t run_ = 0;  // the run that is waited for
  std::unique_ptr<utils::Clock::Timer> next_;
  std::unique_ptr<utils::Clock::Timer> deadline_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::profile::update
