/*
 * Counts listeners and lets the one timer run only while the count is zero, ignoring surplus
 * removals.
 */
#include "app/utils/dispose_delay.h"

namespace app::utils {

void DisposeDelay::ListenerAdded() {
  ++listeners_;
  timer_.reset();
}

void DisposeDelay::ListenerRemoved() {
  if (listeners_ == 0) return;
  if (--listeners_ > 0) return;
  timer_ = clock_.Start(duration_, [this] {
    timer_.reset();
    if (release_) release_();
  });
}

}  // namespace app::utils
