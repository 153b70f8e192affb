#pragma once

// The state of a user action that runs in the background, and `Mutation`, the screens' holder
// of it (`useMutation`): it follows the current task and calls the failure or success reaction
// once the state changes, after the current frame (on the next turn of the event loop).

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "tarvex/common/error.h"

namespace app::utils {

class AsyncMutation {
 public:
  enum class Kind { kIdle, kInProgress, kFail, kSuccess };

  static AsyncMutation Idle() { return AsyncMutation(Kind::kIdle); }
  static AsyncMutation InProgress() { return AsyncMutation(Kind::kInProgress); }
  static AsyncMutation Fail(tarvex::Error error, std::string stack_trace = {}) {
    AsyncMutation m(Kind::kFail);
    m.error_ = std::move(error);
    m.stack_trace_ = std::move(stack_trace);
    return m;
  }
  static AsyncMutation Success() { return AsyncMutation(Kind::kSuccess); }

  Kind kind() const { return kind_; }
  const tarvex::Error& error() const { return error_; }
  const std::string& stack_trace() const { return stack_trace_; }

  // "AsyncMutation.idle()", "AsyncMutation.inProgress()",
  // "AsyncMutation.fail(error: <error>, stackTrace: <trace>)", "AsyncMutation.success()".
  std::string ToString() const;

  // Same case; failures also need equal error texts and stack traces.
  friend bool operator==(const AsyncMutation& a, const AsyncMutation& b);

 private:
  explicit AsyncMutation(Kind kind) : kind_(kind) {}
  Kind kind_;
  tarvex::Error error_;
  std::string stack_trace_;
};

class Mutation : public QObject {
  Q_OBJECT

 public:
  using FailureReaction = std::function<void(const tarvex::Error&)>;
  using SuccessReaction = std::function<void()>;

  explicit Mutation(FailureReaction on_failure = {}, SuccessReaction on_success = {},
                    QObject* parent = nullptr);

  // Makes `task` the current one (the state becomes in progress; a task made current before it
  // no longer counts).
  ~Mutation() override;

  void Run(QCoro::Task<tarvex::Status> task);
  // Replaces the failure reaction; in the failed state the new one is called (after the frame).
  void SetOnFailure(FailureReaction on_failure);

  const AsyncMutation& state() const { return state_; }

 signals:
  void stateChanged();

 private:
  QCoro::Task<void> Follow(QCoro::Task<tarvex::Status> task, uint64_t generation);
  void SetState(AsyncMutation state);
  void ReactAfterFrame();

  FailureReaction on_failure_;
  SuccessReaction on_success_;
  AsyncMutation state_ = AsyncMutation::Idle();
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::utils
