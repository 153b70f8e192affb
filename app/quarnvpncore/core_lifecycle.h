#pragma once

// The serialisation of the core's starts and stops: one start or one stop at a time, concurrent
// stops share one run and one result, a stop waits for a running start, every stop advances the
// lifecycle generation (voiding starts prepared before it), and the cancellable calls that must
// not outlive a stop (`ValidationOperation`: URL tests, health-check reads) are cancelled and
// awaited before the stop reaches the core. UI thread only; no locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <qcoro/qcorotask.h>

#include "app/utils/async_event.h"
#include "tarvex/common/error.h"

namespace app::quarnvpncore {

// One cancellable call to the core.
class ValidationOperation {
 public:
  using CancelAction = std::function<tarvex::Status()>;
  explicit ValidationOperation(CancelAction cancel) : cancel_(std::move(cancel)) {}

  // Unless already cancelled: marks the request, runs the cancel action, marks it done. The
  // action's failure is the answer.
  tarvex::Status Cancel();
  // Signals the completion once.
  void Complete() { completed_.Set(); }
  QCoro::Task<void> Completion() { return completed_.Wait(); }

  bool cancel_requested() const { return cancel_requested_; }
  bool cancelled() const { return cancelled_; }

 private:
  CancelAction cancel_;
  utils::AsyncEvent completed_;
  bool cancel_requested_ = false;
  bool cancelled_ = false;
};

class CoreLifecycle {
 public:
  static constexpr char kBusy[] = "Core lifecycle operation is already in progress";

  uint64_t generation() const { return generation_; }
  bool running() const { return running_; }
  void set_running(bool running) { running_ = running; }
  bool start_in_flight() const { return start_ != nullptr; }
  bool stop_in_flight() const { return stop_ != nullptr; }

  // Runs `action` unless a start or a stop is in flight (then kBusy, and nothing runs).
  template <class R>
  QCoro::Task<tarvex::Result<R>> Start(std::function<QCoro::Task<tarvex::Result<R>>()> action);

  // Runs `action` once for every caller that arrives while it is in flight, after the running
  // start and the cancellation of every validation; a cancellation's failure wins over the
  // action's result.
  QCoro::Task<tarvex::Status> Stop(std::function<QCoro::Task<tarvex::Status>()> action);
  // The result of the stop in flight; success at once when there is none.
  QCoro::Task<tarvex::Status> WaitStopInFlight();

  // A new validation, or none while a stop is in flight or the core is not running.
  std::shared_ptr<ValidationOperation> Validation(ValidationOperation::CancelAction cancel);
  void CompleteValidation(const std::shared_ptr<ValidationOperation>& validation);
  size_t validation_count() const { return validations_.size(); }

 private:
  struct SharedStop {
    utils::AsyncEvent done;
    tarvex::Status result;
  };

  uint64_t generation_ = 0;
  bool running_ = false;
  std::shared_ptr<utils::AsyncEvent> start_;
  std::shared_ptr<SharedStop> stop_;
  std::set<std::shared_ptr<ValidationOperation>> validations_;
};

template <class R>
QCoro::Task<tarvex::Result<R>> CoreLifecycle::Start(
    std::function<QCoro::Task<tarvex::Result<R>>()> action) {
  if (start_ || stop_) co_return tarvex::Error::New(kBusy);
  auto done = std::make_shared<utils::AsyncEvent>();
  start_ = done;
  tarvex::Result<R> result = co_await action();
  if (start_ == done) start_.reset();
  done->Set();
  co_return result;
}

}  // namespace app::quarnvpncore
