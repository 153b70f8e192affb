#pragma once

// The slow-step monitor of the start and close stages: it warns when a step runs longer than
// its stage allows, and never interrupts the step.
//
//   taskmonitor::Monitor monitor(logger, std::chrono::seconds(10));
//   monitor.Start("initialize outbound/", type, "[", tag, "]");
//   Status s = outbound.Start();
//   monitor.Finish();
//
// When `Finish` has not come `timeout` after `Start`, the monitor logs at warn level the pieces
// joined without separators followed by " take too much time to finish!". The warning comes from
// the process-wide timer thread of tarvex/common/context.h and only logs.
//
// Thread safety: one monitor is used by one thread at a time (the stage's); the warning may be
// logged on the timer thread while the step runs.

#include <chrono>
#include <memory>
#include <string>

#include "tarvex/common/context.h"
#include "tarvex/log/logger.h"
#include "tarvex/log/values.h"

namespace tarvex::common::taskmonitor {

class Monitor {
 public:
  // `logger` may be null: the monitor then warns nobody.
  Monitor(std::shared_ptr<log::Logger> logger, std::chrono::steady_clock::duration timeout);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Finishes a step still running.
  ~Monitor();

  // Arms the timer for a step named by `pieces`; a step still armed is finished first.
  template <class... A>
  void Start(const A&... pieces) {
    Arm(log::JoinValues(pieces...));
  }
  // Disarms the timer; when it returns, the warning of the step is either logged or will never
  // be. Does nothing when no step is armed.
  void Finish();

 private:
  void Arm(std::string task);

  std::shared_ptr<log::Logger> logger_;
  std::chrono::steady_clock::duration timeout_;
  CancelFunc cancel_;
  DoneRegistration registration_;
};

// Runs `step` under `monitor` with the task name `pieces`: Start, the step, Finish.
template <class F, class... A>
auto RunMonitored(Monitor& monitor, F&& step, const A&... pieces) {
  monitor.Start(pieces...);
  auto result = step();
  monitor.Finish();
  return result;
}

}  // namespace tarvex::common::taskmonitor
