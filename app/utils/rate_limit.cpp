/*
 * Throttling drops calls and counts from when the last action returned; debouncing keeps just one
 * timer and replaces it.
 */
#include "app/utils/rate_limit.h"

namespace app::utils {

bool Throttler::Call(const std::function<void()>& action) {
  if (last_run_ && clock_.Now() - *last_run_ <= interval_) return false;
  action();
  last_run_ = clock_.Now();
  return true;
}

void CallbackDebouncer::Call(std::function<void()> action) {
  pending_.reset();
  pending_ = clock_.Start(delay_, std::move(action));
}

}  // namespace app::utils
