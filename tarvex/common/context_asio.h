#pragma once

// The bridge between the thread-agnostic toolkit types and Asio coroutines: waiting for a
// context, cancelling Asio operations when a context is done, and awaitable forms of the pause
// manager, the channel and the worker pool.
//
// Executors: every awaitable here resumes its coroutine on the coroutine's own executor, never
// inline on the thread that cancelled a context, pushed an entry or finished a job. Wake-ups
// from other threads are posted to that executor.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "tarvex/common/channel.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/pause.h"
#include "tarvex/common/worker_pool.h"

namespace tarvex::common {

namespace asio = boost::asio;

namespace internal {

// A wake-up that any thread may raise and one coroutine awaits. Raising posts to the waiter's
// executor, so the coroutine never resumes inside the raiser's call.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : channel_(std::make_shared<ChannelType>(executor, 1)) {}

  // Callable from any thread, any number of times; extra wake-ups before a wait collapse into
  // one.
  std::function<void()> Waker() const {
    return [channel = channel_] {
      asio::post(channel->get_executor(),
                 [channel] { channel->try_send(boost::system::error_code()); });
    };
  }

  // Like Waker, for callers on other threads that may outlive the waiting coroutine (worker-pool
  // jobs): it holds the channel weakly and hands its only strong reference to the posted
  // handler, so the caller's thread never drops the last reference after the executor's
  // context may be gone.
  std::function<void()> WeakWaker() const {
    return [weak = std::weak_ptr<ChannelType>(channel_)] {
      if (auto channel = weak.lock()) {
        auto executor = channel->get_executor();
        asio::post(executor, [channel = std::move(channel)] {
          channel->try_send(boost::system::error_code());
        });
      }
    };
  }

  // Completes after a wake-up (possibly one raised before the call), or with an error when the
  // coroutine is cancelled.
  asio::awaitable<boost::system::error_code> Wait() {
    auto [ec] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  using ChannelType = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<ChannelType> channel_;
};

}  // namespace internal

// Completes when `ctx` is done, with `ctx.Err()`; with an "operation aborted" failure when the
// coroutine itself is cancelled first. Never completes for the background context unless
// cancelled.
inline asio::awaitable<Status> Wait(Context ctx) {
  if (ctx.Done()) co_return ctx.Err();
  internal::Wakeup wakeup(co_await asio::this_coro::executor);
  auto registration = ctx.OnDone(wakeup.Waker());
  auto ec = co_await wakeup.Wait();
  if (ctx.Done()) co_return ctx.Err();
  co_return Error::FromCode(ec ? ec : asio::error::operation_aborted);
}

// Cancels Asio operations when a context is done:
//
//   ContextCancellation cancel(ctx, co_await asio::this_coro::executor);
//   auto [ec, n] = co_await sock.async_read_some(
//       buf, asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
//
// When `ctx` becomes done, the signal is emitted (type `type`) on `executor`, which must be the
// executor of the coroutine that starts the operations (its strand, when the io_context has
// several threads). An operation bound through `slot()` after the context is done is cancelled
// as soon as it starts. Use one operation at a time per object; create and destroy it on the
// coroutine's executor.
class ContextCancellation {
 public:
  ContextCancellation(const Context& ctx, asio::any_io_executor executor,
                      asio::cancellation_type type = asio::cancellation_type::terminal)
      : state_(std::make_shared<State>(std::move(executor), type)) {
    registration_ = ctx.OnDone([weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) state->Post(/*mark_done=*/true);
    });
  }
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  // The slot for the next operation.
  asio::cancellation_slot slot() {
    // Emitted on the executor, so after the operation about to be bound has started.
    if (state_->done) state_->Post(/*mark_done=*/false);
    return state_->signal.slot();
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor ex, asio::cancellation_type t) : executor(std::move(ex)), type(t) {}
    void Post(bool mark_done) {
      asio::post(executor, [self = shared_from_this(), mark_done] {
        if (mark_done) self->done = true;
        self->signal.emit(self->type);
      });
    }
    asio::any_io_executor executor;
    asio::cancellation_type type;
    asio::cancellation_signal signal;  // used on `executor` only
    bool done = false;                 // used on `executor` only
  };

  std::shared_ptr<State> state_;
  DoneRegistration registration_;  // last: unregistered before the state is released
};

// Completes with success once neither pause flag is set, or with `ctx.Err()` when `ctx` is done
// first.
inline asio::awaitable<Status> AsyncWaitActive(PauseManager& manager, Context ctx) {
  if (!manager.IsPaused()) co_return Ok();
  internal::Wakeup wakeup(co_await asio::this_coro::executor);
  auto waker = wakeup.Waker();
  auto id = manager.RegisterCallback([waker](PauseEvent) { waker(); });
  auto registration = ctx.OnDone(waker);
  Status result;
  for (;;) {
    if (!manager.IsPaused()) break;
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (auto ec = co_await wakeup.Wait()) {
      result = Error::FromCode(ec);
      break;
    }
  }
  manager.UnregisterCallback(id);
  co_return result;
}

// The oldest entry of `channel`, waiting while it is empty and open; nothing when it is closed
// and empty, when `ctx` is done first, or when the coroutine is cancelled. The channel must
// outlive the wait.
template <class T>
asio::awaitable<std::optional<T>> AsyncPop(Channel<T>& channel, Context ctx = Context()) {
  if (auto value = channel.TryPop()) co_return value;
  internal::Wakeup wakeup(co_await asio::this_coro::executor);
  auto waker = wakeup.Waker();
  auto registration = ctx.OnDone(waker);
  for (;;) {
    if (auto value = channel.TryPop()) co_return value;
    if (channel.IsClosed() || ctx.Done()) co_return std::nullopt;
    auto ready = channel.NotifyWhenReady(waker);
    if (co_await wakeup.Wait()) co_return std::nullopt;
  }
}

namespace internal {

template <class R>
struct RunResult {
  using type = Result<R>;
};
template <class X>
struct RunResult<Result<X>> {
  using type = Result<X>;
};
template <>
struct RunResult<void> {
  using type = Status;
};

}  // namespace internal

// Runs `fn` on `pool` and resumes the coroutine on its own executor with what `fn` returned
// (a `Result` or `Status` as it is; any other value wrapped in a `Result`, nothing as success).
// Fails without running `fn` when the pool refuses the job. When `ctx` is done first (or the
// coroutine is cancelled) it returns that failure at once and the result, when the job ends
// later, is dropped: blocking calls cannot be interrupted, only abandoned. `fn` and what it
// captures must therefore stay valid on their own (capture by value). `fn` may be move-only.
template <class F>
auto AsyncRun(WorkerPool& pool, Context ctx, F fn)
    -> asio::awaitable<typename internal::RunResult<std::invoke_result_t<F&>>::type> {
  using R = std::invoke_result_t<F&>;
  using Out = typename internal::RunResult<R>::type;
  struct Shared {
    std::mutex mu;
    std::optional<Out> out;
  };
  auto shared = std::make_shared<Shared>();
  internal::Wakeup wakeup(co_await asio::this_coro::executor);
  auto waker = wakeup.Waker();
  auto job_waker = wakeup.WeakWaker();
  // Shared so that move-only functions fit into the pool's copyable job type.
  auto job = std::make_shared<F>(std::move(fn));
  Status submitted = pool.Submit([shared, waker = job_waker, job] {
    std::optional<Out> out;
    if constexpr (std::is_void_v<R>) {
      (*job)();
      out.emplace();
    } else {
      out.emplace((*job)());
    }
    {
      std::lock_guard lock(shared->mu);
      shared->out = std::move(out);
    }
    waker();
  });
  if (!submitted.ok()) co_return Out(submitted.error());
  auto registration = ctx.OnDone(waker);
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->out) co_return std::move(*shared->out);
    }
    if (ctx.Done()) co_return Out(ctx.Err());
    if (auto ec = co_await wakeup.Wait()) co_return Out(Error::FromCode(ec));
  }
}

template <class F>
auto AsyncRun(WorkerPool& pool, F fn) {
  return AsyncRun(pool, Context(), std::move(fn));
}

}  // namespace tarvex::common
