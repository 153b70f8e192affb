#include "tarvex/adapter/pipe.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::adapter {

namespace {

// One direction of the pipe.
struct Channel {
  explicit Channel(Executor ex) : read_wake(ex), write_wake(ex) {}
  std::mutex mu;
  std::deque<uint8_t> bytes;
  bool write_closed = false;  // the writer sent EOF
  bool closed = false;        // either end closed
  asio::steady_timer read_wake;
  asio::steady_timer write_wake;
};

// Timers are only touched on the executor, so wakes are posted there; the posted handler keeps
// the channel alive.
void WakeReader(Executor ex, const std::shared_ptr<Channel>& c) {
  asio::post(ex, [c] { c->read_wake.cancel(); });
}
void WakeWriter(Executor ex, const std::shared_ptr<Channel>& c) {
  asio::post(ex, [c] { c->write_wake.cancel(); });
}

class PipeEnd final : public Stream, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(Executor ex, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, size_t cap,
          Destination local, Destination remote)
      : ex_(ex),
        in_(std::move(in)),
        out_(std::move(out)),
        cap_(cap),
        local_(local),
        remote_(remote) {}
  ~PipeEnd() override { Close(); }

  Executor GetExecutor() override { return ex_; }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    for (;;) {
      Deadline deadline;
      {
        std::lock_guard lock(in_->mu);
        if (in_->closed) co_return ErrClosed();
        if (!in_->bytes.empty()) {
          size_t n = std::min(buf.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, buf.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<ptrdiff_t>(n));
          WakeWriter(ex_, in_);
          co_return n;
        }
        if (in_->write_closed) co_return ErrEOF();
        deadline = deadline_;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return ErrTimeout();
        in_->read_wake.expires_at(deadline ? *deadline
                                           : std::chrono::steady_clock::time_point::max());
      }
      co_await in_->read_wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    while (!buf.empty()) {
      {
        std::lock_guard lock(out_->mu);
        if (out_->closed || out_->write_closed) co_return ErrClosed();
        size_t room = cap_ > out_->bytes.size() ? cap_ - out_->bytes.size() : 0;
        if (room > 0) {
          size_t n = std::min(room, buf.size());
          out_->bytes.insert(out_->bytes.end(), buf.begin(),
                             buf.begin() + static_cast<ptrdiff_t>(n));
          buf = buf.subspan(n);
          WakeReader(ex_, out_);
          continue;
        }
        out_->write_wake.expires_at(std::chrono::steady_clock::time_point::max());
      }
      co_await out_->write_wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Ok();
  }

  asio::awaitable<Status> CloseWrite() override {
    {
      std::lock_guard lock(out_->mu);
      out_->write_closed = true;
    }
    WakeReader(ex_, out_);
    co_return Ok();
  }

  void Close() override {
    for (const auto& c : {in_, out_}) {
      {
        std::lock_guard lock(c->mu);
        if (c->closed) continue;
        c->closed = true;
      }
      WakeReader(ex_, c);
      WakeWriter(ex_, c);
    }
  }

  Destination LocalAddr() const override { return local_; }
  Destination RemoteAddr() const override { return remote_; }

  bool SetReadDeadline(Deadline deadline) override {
    {
      std::lock_guard lock(in_->mu);
      deadline_ = deadline;
    }
    WakeReader(ex_, in_);
    return true;
  }

 private:
  Executor ex_;
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
  size_t cap_;
  Destination local_, remote_;
  Deadline deadline_;  // guarded by in_->mu
};

}  // namespace

std::pair<StreamPtr, StreamPtr> MakePipe(Executor executor, size_t capacity, Destination a_addr,
                                         Destination b_addr) {
  auto ab = std::make_shared<Channel>(executor);
  auto ba = std::make_shared<Channel>(executor);
  auto a = std::make_shared<PipeEnd>(executor, ba, ab, capacity, a_addr, b_addr);
  auto b = std::make_shared<PipeEnd>(executor, ab, ba, capacity, b_addr, a_addr);
  return {a, b};
}

}  // namespace tarvex::adapter
