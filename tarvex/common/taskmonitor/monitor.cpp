#include "tarvex/common/taskmonitor/monitor.h"

#include <utility>

namespace tarvex::common::taskmonitor {

Monitor::Monitor(std::shared_ptr<log::Logger> logger, std::chrono::steady_clock::duration timeout)
    : logger_(std::move(logger)), timeout_(timeout) {}

Monitor::~Monitor() { Finish(); }

void Monitor::Arm(std::string task) {
  Finish();
  auto [ctx, cancel] = WithTimeout(Context(), timeout_);
  cancel_ = cancel;
  // The callback keeps its own copy of the logger, so a warning that races with the monitor's
  // destruction still has one; `Finish` waits for a running callback before it returns.
  // The context has no parent that could cancel it and `Finish` unregisters before it cancels,
  // so the callback only ever runs for the deadline.
  registration_ = ctx.OnDone([logger = logger_, task = std::move(task)] {
    if (logger) logger->Warn(task, " take too much time to finish!");
  });
}

void Monitor::Finish() {
  // Unregister before cancelling, so that the cancellation itself never reads as a timeout.
  registration_.Reset();
  cancel_();
  cancel_ = CancelFunc();
}

}  // namespace tarvex::common::taskmonitor
