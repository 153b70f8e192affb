#pragma once

// `disposeDelay`: keeps a state holder alive for a while after its last listener has gone.
// When the listener count drops to zero a timer of `duration` starts (replacing any earlier
// one); at its expiry `release` runs, dropping the holder's keep-alive hold. A listener that
// comes back, or disposing the holder, cancels the timer.

#include <chrono>
#include <functional>
#include <memory>

#include "app/utils/clock.h"

namespace app::utils {

class DisposeDelay {
 public:
  DisposeDelay(std::chrono::microseconds duration, std::function<void()> release,
               Clock& clock = Clock::System())
      : duration_(duration), release_(std::move(release)), clock_(clock) {}

  void ListenerAdded();
  void ListenerRemoved();
  // The holder is disposed: no release will come.
  void Dispose() { timer_.reset(); }

  int listeners() const { return listeners_; }

 private:
  std::chrono::microseconds duration_;
  std::function<void()> release_;
  Clock& clock_;
  int listeners_ = 0;
  std::unique_ptr<Clock::Timer> timer_;
};

}  // namespace app::utils
