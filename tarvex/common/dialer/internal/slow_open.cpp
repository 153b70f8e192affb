/*
 * Puts off a TCP dial until the first write, whose data is handed to `DialFastOpen` along with the
 * dial. Earlier reads wait until that write has finished, the wrapper is closed or the dial
 * context has ended. The outcome, a connection or an error, is stored under `mu_` and announced
 * through `created_`, and then the waiting reads are woken. Until a connection exists, the
 * address, deadline and handle calls give empty results.
 */
#include "tarvex/common/dialer/internal/slow_open.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/conn.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/dialer/internal/socket.h"

namespace tarvex::common::dialer::internal {

namespace {

class SlowOpenConn final : public adapter::Stream, public adapter::EarlyConn {
 public:
  SlowOpenConn(Context ctx, adapter::Executor executor, SocketSettings settings,
               Destination destination)
      : executor_(std::move(executor)),
        settings_(std::move(settings)),
        destination_(std::move(destination)) {
    // The child context lets `Close` stop a dial without cancelling the caller's context, while
    // the end of the caller's still reaches the dial.
    auto [child, cancel] = WithCancel(ctx);
    ctx_ = child;
    cancel_ = cancel;
  }
  ~SlowOpenConn() override { Close(); }

  // Stream implementation.
  adapter::Executor GetExecutor() override { return executor_; }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // Pairs with the release store in `Write`. A null connection after this point means that the
    // dial failed, the wrapper was closed or the context ended.
    if (!created_.load(std::memory_order_acquire)) co_await WaitCreated();
    auto conn = Conn();
    if (!conn) co_return Failure();
    co_return co_await conn->ReadSome(buf);
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (created_.load(std::memory_order_acquire)) {
      auto conn = Conn();
      if (!conn) co_return Failure();
      co_return co_await conn->Write(buf);
    }
    // The data is sent as part of the dial, so on success it is not written again. The dial gets
    // its own copy, which it may have to send to several addresses.
    auto dialed = co_await Dial(std::vector<uint8_t>(buf.begin(), buf.end()));
    std::vector<std::function<void()>> waiters;
    Status out;
    {
      std::lock_guard lock(mu_);
      if (dialed.ok()) {
        conn_ = *dialed;
        // A `Close` during the dial found no connection to close, so it is made up for here.
        if (closed_) conn_->Close();
      } else {
        err_ = Error::Wrap("dial tcp fast open", dialed.error());
        out = dialed.error();
      }
      created_.store(true, std::memory_order_release);
      waiters.swap(waiters_);
    }
    // Woken after the lock is released, because a waiter takes `mu_` to check the outcome.
    for (auto& wake : waiters) wake();
    co_return out;
  }

  asio::awaitable<Status> CloseWrite() override {
    if (auto conn = Conn()) co_return co_await conn->CloseWrite();
    // Without a connection there is no single direction to shut, so the whole wrapper closes and
    // waiting reads are released.
    Close();
    co_return Ok();
  }

  void Close() override {
    adapter::StreamPtr conn;
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      conn = conn_;
      waiters.swap(waiters_);
    }
    cancel_();
    if (conn) conn->Close();
    for (auto& wake : waiters) wake();
  }

  Destination LocalAddr() const override {
    auto conn = Conn();
    return conn ? conn->LocalAddr() : Destination();
  }
  Destination RemoteAddr() const override {
    auto conn = Conn();
    return conn ? conn->RemoteAddr() : Destination();
  }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    auto conn = Conn();
    return conn && conn->SetReadDeadline(deadline);
  }
  adapter::Stream* Lower() override {
    std::lock_guard lock(mu_);
    return conn_.get();
  }
  int NativeHandle() const override {
    auto conn = Conn();
    return conn ? conn->NativeHandle() : -1;
  }
  void AddSplicedBytes(size_t read, size_t written) override {
    if (auto conn = Conn()) conn->AddSplicedBytes(read, written);
  }

  // EarlyConn implementation.
  bool NeedHandshake() const override { return !created_.load(std::memory_order_acquire); }

 private:
  adapter::StreamPtr Conn() const {
    std::lock_guard lock(mu_);
    return conn_;
  }

  Error Failure() {
    std::lock_guard lock(mu_);
    // The dial error comes first, so a read after a failed dial still reports its cause even when
    // the wrapper has been closed since.
    if (err_) return err_;
    if (closed_) return adapter::ErrClosed();
    // Only reads get here before the dial has finished: the dial context ended first.
    return ctx_.Err() ? ctx_.Err() : adapter::ErrClosed();
  }

  // Until the first write has finished, the wrapper is closed or the dial context is done.
  asio::awaitable<void> WaitCreated() {
    common::internal::Wakeup wakeup(co_await asio::this_coro::executor);
    auto waker = wakeup.Waker();
    {
      std::lock_guard lock(mu_);
      // Check and registration share one lock with `Write` and `Close`, which set their flag and
      // take the list under it. So a waker is either on the list or not needed, and no wake is
      // lost.
      if (created_.load() || closed_) co_return;
      waiters_.push_back(waker);
    }
    auto registration = ctx_.OnDone(waker);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (created_.load() || closed_) co_return;
      }
      if (ctx_.Done()) co_return;
      if (co_await wakeup.Wait()) co_return;
    }
  }

  asio::awaitable<Result<std::shared_ptr<adapter::TcpStream>>> Dial(std::vector<uint8_t> data) {
    if (destination_.IsIP()) {
      co_return co_await DialFastOpen(ctx_, executor_, settings_, destination_, std::move(data));
    }
    auto addresses = co_await SystemLookup(executor_, destination_.fqdn, 0);
    if (!addresses.ok()) co_return addresses.error();
    std::vector<Error> errors;
    // If the first of two addresses refuses, the same data goes to the second. When both fail,
    // their errors are joined.
    for (const auto& address : *addresses) {
      auto conn = co_await DialFastOpen(ctx_, executor_, settings_,
                                        Destination(address, destination_.port), data);
      if (conn.ok()) co_return conn;
      errors.push_back(conn.error());
    }
    co_return Error::Join(errors);
  }

  const adapter::Executor executor_;
  const SocketSettings settings_;
  const Destination destination_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  // Set after a failed dial too, so true does not imply that `conn_` is set.
  std::atomic<bool> created_{false};
  adapter::StreamPtr conn_;                     // guarded by mu_
  Error err_;                                   // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::vector<std::function<void()>> waiters_;  // guarded by mu_
};

}  // namespace

adapter::StreamPtr NewSlowOpenConn(Context ctx, adapter::Executor executor, SocketSettings settings,
                                   Destination destination) {
  return std::make_shared<SlowOpenConn>(std::move(ctx), std::move(executor), std::move(settings),
                                        std::move(destination));
}

}  // namespace tarvex::common::dialer::internal
