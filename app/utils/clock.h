#pragma once

// The one clock of the application: every timer of the app is started through it and every
// interval is measured with it, so tests can run time forward by hand.

#include <chrono>
#include <functional>
#include <memory>

namespace app::utils {

class Clock {
 public:
  // A started one-shot timer; destroying it cancels the timer if it has not fired.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~Clock() = default;

  // Monotonic time since an arbitrary start.
  virtual std::chrono::microseconds Now() const = 0;
  // Runs `action` once, `delay` from now, on the thread that started the timer.
  virtual std::unique_ptr<Timer> Start(std::chrono::microseconds delay,
                                       std::function<void()> action) = 0;

  // The clock of the running application: the monotonic system clock and Qt timers on the
  // calling thread's event loop.
  static Clock& System();
};

}  // namespace app::utils
