#pragma once

// Keeps one connection (a QUIC connection, or a session on top of one) to a server for the
// protocols that send many requests over it: the first caller dials, callers that come while
// that dial runs wait for it, and later callers share the connection until it ends. `Reset`
// drops it so that the next caller dials again.
//
// `T` needs `bool IsClosed() const` and `void Close()`; dropping the last reference to a `T` must
// close it too (a connection handed to callers while a `Reset` ran is not kept, and ends when they
// let go of it).

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/error.h"

namespace tarvex::common::quic {

template <class T>
class Keeper {
 public:
  using Ptr = std::shared_ptr<T>;
  using DialFunc = std::function<boost::asio::awaitable<Result<Ptr>>(Context)>;

  explicit Keeper(DialFunc dial) : dial_(std::move(dial)) {}
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() { Close(); }

  // The kept connection, or a new one. Fails with the dial's failure (callers that waited for
  // that dial get the same failure) or with ErrClosed() after `Close`.
  boost::asio::awaitable<Result<Ptr>> Get(Context ctx) {
    std::shared_ptr<Pending> pending;
    bool leader = false;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return adapter::ErrClosed();
      if (current_ && !current_->IsClosed()) co_return current_;
      current_.reset();
      if (!pending_) {
        pending_ = std::make_shared<Pending>();
        leader = true;
      }
      pending = pending_;
      generation = generation_;
    }
    if (leader) {
      Result<Ptr> result = co_await dial_(ctx);
      {
        std::lock_guard lock(mu_);
        if (pending_ == pending) pending_.reset();
        // A connection dialled across a `Reset` serves its waiting callers only.
        if (result.ok() && !closed_ && generation_ == generation) current_ = *result;
      }
      std::vector<std::function<void()>> wakers;
      {
        std::lock_guard lock(pending->mu);
        pending->done = true;
        pending->result = result;
        wakers.swap(pending->wakers);
      }
      for (auto& wake : wakers) wake();
      co_return result;
    }

    internal::Wakeup wakeup(co_await boost::asio::this_coro::executor);
    auto registration = ctx.OnDone(wakeup.Waker());
    {
      std::lock_guard lock(pending->mu);
      if (!pending->done) pending->wakers.push_back(wakeup.Waker());
    }
    for (;;) {
      {
        std::lock_guard lock(pending->mu);
        if (pending->done) co_return pending->result;
      }
      if (ctx.Done()) co_return ctx.Err();
      co_await wakeup.Wait();
    }
  }

  // Closes the kept connection; the next `Get` dials again. Any thread; calls may overlap.
  void Reset() {
    Ptr old;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      old = std::move(current_);
      current_.reset();
      pending_.reset();
    }
    if (old) old->Close();
  }

  // Like `Reset`, and `Get` fails from now on.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Reset();
  }

 private:
  struct Pending {
    std::mutex mu;
    bool done = false;                          // guarded by mu
    Result<Ptr> result;                         // guarded by mu
    std::vector<std::function<void()>> wakers;  // guarded by mu
  };

  DialFunc dial_;
  std::mutex mu_;
  Ptr current_;                       // guarded by mu_
  std::shared_ptr<Pending> pending_;  // guarded by mu_
  uint64_t generation_ = 0;           // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace tarvex::common::quic
