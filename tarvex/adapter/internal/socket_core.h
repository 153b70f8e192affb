#pragma once

// The shared part of the kernel-socket connections: every call on the Asio socket is made under
// one mutex, so `Close` and `SetReadDeadline` may come from any thread while a read and a write
// are pending; reads keep a deadline by cancelling just the pending read (the kernel keeps the
// bytes, so none are lost) and starting it again when the deadline moved.
//
// The socket's executor must be a strand or a single-threaded context: the deadline timer and
// the read's cancellation signal are touched from handlers on it.

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter::internal {

using ErrorCode = boost::system::error_code;

template <class Socket>
class SocketCore {
 public:
  explicit SocketCore(Socket socket)
      : socket_(std::move(socket)),
        fd_(socket_.is_open() ? static_cast<int>(socket_.native_handle()) : -1),
        read_timer_(socket_.get_executor()) {}

  Executor GetExecutor() { return socket_.get_executor(); }
  int NativeHandle() const { return fd_.load(std::memory_order_acquire); }

  // One read, started by `start(socket, handler)` under the lock. `keep` keeps the owner alive
  // while a deadline handler may still run. Maps the outcome: end of stream -> ErrEOF(), a
  // local close -> ErrClosed(), the deadline -> ErrTimeout().
  template <class Start>
  asio::awaitable<Result<size_t>> Read(std::shared_ptr<void> keep, Start start) {
    for (;;) {
      Deadline deadline;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return ErrClosed();
        deadline = deadline_;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return ErrTimeout();
        read_pending_ = true;
      }
      if (deadline) {
        read_timer_.expires_at(*deadline);
        read_timer_.async_wait([this, keep](const ErrorCode& ec) {
          if (!ec) CancelPendingRead();
        });
      }
      auto token =
          asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await asio::async_initiate<decltype(token), void(ErrorCode, size_t)>(
          [this, &start](auto handler) {
            std::lock_guard lock(mu_);
            start(socket_, std::move(handler));
          },
          token);
      bool closed;
      {
        std::lock_guard lock(mu_);
        read_pending_ = false;
        closed = closed_;
      }
      if (deadline) read_timer_.cancel();
      if (!ec) co_return n;
      if (closed) co_return ErrClosed();
      // Cancelled by the deadline, or because the deadline changed: look at it again.
      if (ec == asio::error::operation_aborted) continue;
      if (ec == asio::error::eof) co_return ErrEOF();
      co_return Error::FromCode(ec);
    }
  }

  // A read or write that the kernel completes at once: `call(fd)` runs under the lock (a
  // non-blocking recv(2) or send(2) returning what they return); nullopt when it would block,
  // and the caller then starts the asynchronous operation. The outcome maps as `Read` and
  // `Write` map theirs; for a read, nothing is tried once the read deadline has passed.
  template <class Call>
  std::optional<Result<size_t>> TryNow(bool read, Call call) {
    std::lock_guard lock(mu_);
    if (closed_) return Result<size_t>(ErrClosed());
    if (read && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      return Result<size_t>(ErrTimeout());
    }
    ssize_t n = call(static_cast<int>(socket_.native_handle()));
    if (n > 0) return Result<size_t>(static_cast<size_t>(n));
    if (n == 0) return read ? Result<size_t>(ErrEOF()) : Result<size_t>(size_t{0});
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return Result<size_t>(Error::FromCode(ErrorCode(errno, boost::system::system_category())));
  }

  // A wait for readability without a coroutine: `done(status)` runs once, on the socket's
  // executor, with success once the socket is readable (or at its end), ErrClosed() after a
  // close, or the error. Only while no read deadline is set: returns false, starting nothing,
  // otherwise. A deadline set while it waits does not apply to it. `keep` keeps the owner
  // alive while the wait is pending.
  template <class Done>
  bool WaitReadThen(std::shared_ptr<void> keep, Done done) {
    std::lock_guard lock(mu_);
    if (deadline_) return false;
    if (closed_) {
      asio::post(socket_.get_executor(),
                 [done = std::move(done)]() mutable { std::move(done)(Status(ErrClosed())); });
      return true;
    }
    socket_.async_wait(Socket::wait_read, [this, keep = std::move(keep), done = std::move(done)](
                                              const ErrorCode& ec) mutable {
      Status status = Ok();
      if (ec) {
        std::unique_lock lock(mu_);
        status = closed_ ? Status(ErrClosed()) : Status(Error::FromCode(ec));
      }
      std::move(done)(std::move(status));
    });
    return true;
  }

  // One write, started by `start(socket, handler)` under the lock.
  template <class Start>
  asio::awaitable<Result<size_t>> Write(Start start) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return ErrClosed();
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(ErrorCode, size_t)>(
        [this, &start](auto handler) {
          std::lock_guard lock(mu_);
          start(socket_, std::move(handler));
        },
        token);
    if (ec) {
      std::lock_guard lock(mu_);
      if (closed_) co_return ErrClosed();
      co_return Error::FromCode(ec);
    }
    co_return n;
  }

  // Runs `f(socket)` under the lock (for synchronous calls such as shutdown).
  template <class F>
  auto With(F f) {
    std::lock_guard lock(mu_);
    return f(socket_);
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Closes the socket once; later calls do nothing. Pending operations end with ErrClosed().
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fd_.store(-1, std::memory_order_release);
    ErrorCode ignored;
    socket_.close(ignored);
  }

  void SetReadDeadline(std::shared_ptr<void> keep, Deadline deadline) {
    bool pending;
    {
      std::lock_guard lock(mu_);
      deadline_ = deadline;
      pending = read_pending_;
    }
    // A pending read started with the old deadline; restart it with the new one.
    if (pending) asio::post(read_timer_.get_executor(), [this, keep] { CancelPendingRead(); });
  }

 private:
  // On the executor.
  void CancelPendingRead() {
    std::lock_guard lock(mu_);
    if (read_pending_ && !closed_) read_cancel_.emit(asio::cancellation_type::terminal);
  }

  std::mutex mu_;
  Socket socket_;  // guarded by mu_
  bool closed_ = false;
  bool read_pending_ = false;
  Deadline deadline_;
  std::atomic<int> fd_;
  asio::steady_timer read_timer_;          // used by the reader only
  asio::cancellation_signal read_cancel_;  // emitted under mu_
};

}  // namespace tarvex::adapter::internal
