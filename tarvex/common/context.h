#pragma once

// The context passed down every call chain: cancellation, a deadline and typed values.
//
// A `Context` is a cheap, copyable handle to an immutable chain of nodes, each made from its
// parent by `WithCancel`, `WithDeadline`, `WithTimeout` or `WithValue`. The default-constructed
// context is the background context: never done, no deadline, no values.
//
// Cancelling a context cancels every context derived from it; derived contexts never cancel
// their parent. A context is done once it is cancelled or its deadline has passed; from then on
// `Err` returns `ErrCanceled()` or `ErrDeadlineExceeded()` (or the error the parent was done
// with) and never changes again.
//
// Deadlines fire without anyone polling: one process-wide timer thread cancels contexts whose
// deadline has passed, and `Done` also checks the clock itself, so it is exact even when that
// thread runs late. The timer thread starts with the first deadline and lives until the process
// ends.
//
// Thread safety: every operation may be called from any thread at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex {

namespace common::internal {
struct Access;
struct CancelState;
struct Node;
class Registration;
}  // namespace common::internal

class CancelFunc;

// A context's errors are ErrCanceled() and ErrDeadlineExceeded() of tarvex/common/errors.h.

// Keeps an `OnDone` callback registered; destroying (or `Reset`) unregisters it. When the
// callback is running on another thread at that moment, unregistering waits for it to return;
// a callback may destroy its own registration. Move-only.
class DoneRegistration {
 public:
  DoneRegistration();
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();

  // Unregisters now; afterwards the callback neither runs nor is running (unless the caller is
  // the callback itself).
  void Reset();

 private:
  friend class Context;
  explicit DoneRegistration(std::unique_ptr<common::internal::Registration> r);
  std::unique_ptr<common::internal::Registration> registration_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context.
  Context() = default;
  static Context Background() { return Context(); }

  // Whether the context is cancelled or past its deadline.
  bool Done() const;
  // The reason the context is done, or the empty error while it is not.
  Error Err() const;
  // The nearest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `callback` once when the context becomes done: at once, on the calling thread, when it
  // is done already; otherwise on the thread that cancels it (the caller of a `CancelFunc`, the
  // timer thread, or a thread calling `Done`). The callback must be short, must not block and
  // must not throw; to cancel Asio work it should post to that work's executor. Never runs for
  // a context that cannot become done (the background context and its value children).
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> callback) const;

  // The value of type `T` stored by the nearest `WithValue<T>` in the chain, or nullptr. The
  // pointer stays valid as long as any context of that chain is alive.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(FindValue(typeid(T)));
  }

 private:
  friend struct common::internal::Access;
  template <class T>
  friend Context WithValue(const Context& parent, T value);

  explicit Context(std::shared_ptr<const common::internal::Node> node) : node_(std::move(node)) {}
  static Context AddValue(const Context& parent, const std::type_info& type,
                          std::shared_ptr<const void> value);
  const void* FindValue(const std::type_info& type) const;

  std::shared_ptr<const common::internal::Node> node_;
};

// Cancels the context it came with (and everything derived from it) with `ErrCanceled()`.
// Calling it again, or after the context is done, does nothing. Copyable; a default-constructed
// one does nothing. Thread-safe.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct common::internal::Access;
  explicit CancelFunc(std::shared_ptr<common::internal::CancelState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<common::internal::CancelState> state_;
};

// A child of `parent` that is done when `parent` is, or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// Like `WithCancel`, and also done with `ErrDeadlineExceeded()` at `deadline`. A parent's earlier
// deadline stays in force; a deadline already past gives a context that is done at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                  Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

// A child of `parent` that carries `value`, found by `Value<T>()` on it and its descendants
// (the nearest value of a type wins). Values are immutable once stored; to share mutable state,
// store a (shared) pointer to it.
template <class T>
Context WithValue(const Context& parent, T value) {
  return Context::AddValue(parent, typeid(T), std::make_shared<const T>(std::move(value)));
}

}  // namespace tarvex
