/*
 * An event that stays set: Set wakes the current waiters, and later waits return at once.
 */
#include "app/utils/async_event.h"

#include <memory>

#include <qcoro/qcorosignal.h>

namespace app::utils {

void AsyncEvent::Set() {
  if (set_) return;
  set_ = true;
  emit fired();
}

QCoro::Task<void> AsyncEvent::Wait() {
  if (set_) co_return;
  co_await qCoro(this, &AsyncEvent::fired);
}

QCoro::Task<void> SleepFor(Clock& clock, std::chrono::microseconds delay) {
  auto event = std::make_shared<AsyncEvent>();
  // The timer is held across the wait; ManualClock, for one, cancels on its destruction.
  auto timer = clock.Start(delay, [event] { event->Set(); });
  co_await event->Wait();
}

}  // namespace app::utils
