/*
 * Follows one background task at a time and publishes its state. Run numbers the task and moves to
 * in progress, Follow awaits it and stores the outcome, and SetState signals the change and queues
 * the reaction. The generation number ties these steps together: a result or queued reaction that
 * carries an older number is dropped.
 */
#include "app/utils/async_mutation.h"

#include <QTimer>

namespace app::utils {

std::string AsyncMutation::ToString() const {
  switch (kind_) {
    case Kind::kIdle:
      return "AsyncMutation.idle()";
    case Kind::kInProgress:
      return "AsyncMutation.inProgress()";
    case Kind::kFail:
      return "AsyncMutation.fail(error: " + error_.message() + ", stackTrace: " + stack_trace_ +
             ")";
    case Kind::kSuccess:
      return "AsyncMutation.success()";
  }
  return {};
}

bool operator==(const AsyncMutation& a, const AsyncMutation& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ != AsyncMutation::Kind::kFail) return true;
  return a.error_.message() == b.error_.message() && a.stack_trace_ == b.stack_trace_;
}

Mutation::Mutation(FailureReaction on_failure, SuccessReaction on_success, QObject* parent)
    : QObject(parent), on_failure_(std::move(on_failure)), on_success_(std::move(on_success)) {}

Mutation::~Mutation() { *alive_ = false; }

void Mutation::Run(QCoro::Task<tarvex::Status> task) {
  const uint64_t generation = ++generation_;
  SetState(AsyncMutation::InProgress());
  Follow(std::move(task), generation);
}

QCoro::Task<void> Mutation::Follow(QCoro::Task<tarvex::Status> task, uint64_t generation) {
  // This copy lives in the coroutine frame, so the flag can be read after the await even when the
  // Mutation is gone.
  std::shared_ptr<bool> alive = alive_;
  tarvex::Status status = co_await std::move(task);
  // The flag comes first, since generation_ belongs to the object that may be destroyed.
  if (!*alive || generation != generation_) co_return;
  SetState(status.ok() ? AsyncMutation::Success() : AsyncMutation::Fail(status.error()));
}

void Mutation::SetOnFailure(FailureReaction on_failure) {
  on_failure_ = std::move(on_failure);
  if (state_.kind() == AsyncMutation::Kind::kFail) ReactAfterFrame();
}

void Mutation::SetState(AsyncMutation state) {
  // A second Run while in progress changes nothing visible, so it emits no signal.
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
  ReactAfterFrame();
}

void Mutation::ReactAfterFrame() {
  if (state_.kind() != AsyncMutation::Kind::kFail && state_.kind() != AsyncMutation::Kind::kSuccess) {
    return;
  }
  // After the frame in which the change happened; a newer task voids it.
  const uint64_t generation = generation_;
  // With `this` as context, the queued call is dropped when the Mutation is destroyed.
  QTimer::singleShot(0, this, [this, generation] {
    if (generation != generation_) return;
    if (state_.kind() == AsyncMutation::Kind::kFail && on_failure_) on_failure_(state_.error());
    if (state_.kind() == AsyncMutation::Kind::kSuccess && on_success_) on_success_();
  });
}

}  // namespace app::utils
