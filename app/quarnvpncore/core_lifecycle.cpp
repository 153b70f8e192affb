/*
 * Puts the shared stop, and the calls it must cancel, in order. A stop leaves its `SharedStop` in
 * `stop_` for later callers, lets the running start end, cancels and awaits the registered
 * validations, and only then runs the action. Whoever gets a validation has to hand it to
 * `CompleteValidation`, or the next stop waits for it without end.
 */
#include "app/quarnvpncore/core_lifecycle.h"

#include <utility>
#include <vector>

namespace app::quarnvpncore {

tarvex::Status ValidationOperation::Cancel() {
  if (cancelled_) return tarvex::Ok();
  cancel_requested_ = true;
  tarvex::Status status = cancel_ ? cancel_() : tarvex::Ok();
  // Set even when the action failed, so a second call answers Ok without running it again.
  cancelled_ = true;
  return status;
}

QCoro::Task<tarvex::Status> CoreLifecycle::Stop(
    std::function<QCoro::Task<tarvex::Status>()> action) {
  if (auto running = stop_) {
    co_await running->done.Wait();
    // A task moves from a non-const value handed to co_return: a result others read too is
    // handed out as const, so that each reader gets a copy.
    co_return std::as_const(running->result);
  }
  running_ = false;
  ++generation_;
  auto shared = std::make_shared<SharedStop>();
  stop_ = shared;

  if (auto start = start_) co_await start->Wait();
  running_ = false;
  tarvex::Status remembered = tarvex::Ok();
  // Copied because `CompleteValidation` erases from `validations_` while this loop is suspended.
  const std::vector<std::shared_ptr<ValidationOperation>> running(validations_.begin(),
                                                                  validations_.end());
  for (const auto& validation : running) {
    tarvex::Status cancelled = validation->Cancel();
    if (!cancelled.ok() && remembered.ok()) remembered = cancelled;
    co_await validation->Completion();
  }
  tarvex::Status result = co_await action();
  if (!remembered.ok()) result = remembered;

  shared->result = result;
  // Cleared before the waiters resume, so one that starts the core next is not refused as busy.
  if (stop_ == shared) stop_.reset();
  shared->done.Set();
  co_return result;
}

QCoro::Task<tarvex::Status> CoreLifecycle::WaitStopInFlight() {
  auto running = stop_;
  if (!running) co_return tarvex::Ok();
  co_await running->done.Wait();
  co_return std::as_const(running->result);
}

std::shared_ptr<ValidationOperation> CoreLifecycle::Validation(
    ValidationOperation::CancelAction cancel) {
  if (stop_ || !running_) return nullptr;
  auto validation = std::make_shared<ValidationOperation>(std::move(cancel));
  validations_.insert(validation);
  return validation;
}

void CoreLifecycle::CompleteValidation(const std::shared_ptr<ValidationOperation>& validation) {
  if (!validation) return;
  validations_.erase(validation);
  validation->Complete();
}

}  // namespace app::quarnvpncore
