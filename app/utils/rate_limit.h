#pragma once

// Two rate limiters on the application clock. Both run their actions on the clock's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/utils/clock.h"

namespace app::utils {

// Runs an action unless the last run was at most `interval` ago.
class Throttler {
 public:
  explicit Throttler(std::chrono::microseconds interval, Clock& clock = Clock::System())
      : interval_(interval), clock_(clock) {}

  // Runs `action` now, or does nothing when the last run is at most the interval ago; true when
  // it ran.
  bool Call(const std::function<void()>& action);

 private:
  std::chrono::microseconds interval_;
  Clock& clock_;
  std::optional<std::chrono::microseconds> last_run_;
};

// Runs only the last action of a burst, `delay` after the last call.
class CallbackDebouncer {
 public:
  explicit CallbackDebouncer(std::chrono::microseconds delay, Clock& clock = Clock::System())
      : delay_(delay), clock_(clock) {}

  // Cancels the pending action, if any, and schedules `action` one delay from now.
  void Call(std::function<void()> action);
  // Cancels the pending action.
  void Cancel() { pending_.reset(); }

 private:
  std::chrono::microseconds delay_;
  Clock& clock_;
  std::unique_ptr<Clock::Timer> pending_;
};

}  // namespace app::utils
