#include "tarvex/adapter/pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::adapter {

namespace {

// A parked operation: its completion handler and the executor it resumes on.
struct Waiter {
  Executor executor;
  asio::any_completion_handler<void()> handler;
};

// Resumes a parked coroutine on its own executor. Called without the channel's lock held, so
// that the woken side may take it at once.
void Wake(std::optional<Waiter>& waiter) {
  if (!waiter) return;
  Waiter w = std::move(*waiter);
  waiter.reset();
  asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}

// One direction of the pipe: a ring buffer and at most one parked reader and one parked writer
// (the stream contract allows one of each). Everything is guarded by `mu`; a side that finds
// nothing to do parks its handler under the same lock hold in which it looked, so a wake-up
// cannot slip in between.
struct Channel {
  explicit Channel(size_t capacity) : cap(std::max<size_t>(capacity, 1)) {}

  std::mutex mu;
  const size_t cap;
  std::vector<uint8_t> ring;  // sized `cap` at the first write
  size_t head = 0;            // first buffered byte
  size_t size = 0;            // buffered bytes
  bool write_closed = false;  // the writer half-closed or closed: EOF after the buffered bytes
  bool reader_gone = false;   // the reading end closed: nothing more is delivered or taken
  std::optional<Waiter> reader;
  std::optional<Waiter> writer;
  uint64_t reader_seq = 0;  // counts parkings, so that a late deadline timer wakes no one

  // Copies up to `out.size()` buffered bytes out; returns how many.
  size_t Take(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size);
    size_t first = std::min(n, cap - head);
    std::memcpy(out.data(), ring.data() + head, first);
    std::memcpy(out.data() + first, ring.data(), n - first);
    head = (head + n) % cap;
    size -= n;
    if (size == 0) head = 0;
    return n;
  }

  // Copies as much of `in` as there is room for; returns how many.
  size_t Put(std::span<const uint8_t> in) {
    if (ring.empty()) ring.resize(cap);
    size_t n = std::min(in.size(), cap - size);
    size_t tail = (head + size) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(ring.data() + tail, in.data(), first);
    std::memcpy(ring.data(), in.data() + first, n - first);
    size += n;
    return n;
  }
};

// Parks the calling coroutine on `slot`: `park` runs under the lock and returns false when the
// condition it waited for already holds, in which case the coroutine goes on at once.
template <class Park>
asio::awaitable<void> ParkOn(Channel& c, std::optional<Waiter> Channel::*slot, Park park) {
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(
      [&c, slot, &park](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(c.mu);
        if (!park()) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        (c.*slot).emplace(Waiter{ex, std::move(handler)});
      },
      token);
}

class PipeEnd : public Stream, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(Executor ex, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, Destination local,
          Destination remote)
      : ex_(ex),
        in_(std::move(in)),
        out_(std::move(out)),
        deadline_timer_(ex),
        local_(local),
        remote_(remote) {}
  ~PipeEnd() override { Close(); }

  Executor GetExecutor() override { return ex_; }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    Channel& c = *in_;
    // A timer armed for this read does not outlive it (it would hold its executor's work).
    struct Disarm {
      asio::steady_timer& timer;
      bool armed = false;
      ~Disarm() {
        if (armed) timer.cancel();
      }
    } disarm{deadline_timer_};
    for (;;) {
      Deadline deadline;
      uint64_t seq = 0;
      std::optional<Waiter> writer;
      size_t n = 0;
      {
        std::lock_guard lock(c.mu);
        if (c.reader_gone) co_return ErrClosed();
        if (c.size > 0) {
          n = c.Take(buf);
          writer = std::move(c.writer);
          c.writer.reset();
        } else {
          if (c.write_closed) co_return ErrEOF();
          deadline = deadline_;
          if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return ErrTimeout();
          seq = ++c.reader_seq;
        }
      }
      if (n > 0) {
        Wake(writer);
        co_return n;
      }
      if (deadline) {
        ArmDeadline(*deadline, seq);
        disarm.armed = true;
      }
      co_await ParkOn(c, &Channel::reader, [&c, &deadline, seq, this] {
        // Parks unless something changed since the look above (a deadline timer that fired
        // in between found no one to wake, hence the clock).
        return !c.reader_gone && c.size == 0 && !c.write_closed && deadline_ == deadline &&
               c.reader_seq == seq && (!deadline || std::chrono::steady_clock::now() < *deadline);
      });
    }
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    Channel& c = *out_;
    while (!buf.empty()) {
      std::optional<Waiter> reader;
      {
        std::lock_guard lock(c.mu);
        if (c.reader_gone || c.write_closed) co_return ErrClosed();
        size_t n = c.Put(buf);
        buf = buf.subspan(n);
        if (n > 0) {
          reader = std::move(c.reader);
          c.reader.reset();
        }
      }
      Wake(reader);
      if (buf.empty()) break;
      co_await ParkOn(c, &Channel::writer,
                      [&c] { return !c.reader_gone && !c.write_closed && c.size == c.cap; });
    }
    co_return Ok();
  }

  asio::awaitable<Status> CloseWrite() override {
    std::optional<Waiter> reader;
    {
      std::lock_guard lock(out_->mu);
      if (out_->write_closed) co_return Ok();
      out_->write_closed = true;
      reader = std::move(out_->reader);
      out_->reader.reset();
    }
    Wake(reader);
    co_return Ok();
  }

  // Like a socket's close: what this end wrote and the peer has not read yet is still
  // delivered, then the peer reads EOF; what the peer sends from now on is refused.
  void Close() override {
    std::optional<Waiter> a, b, c, d;
    {
      std::lock_guard lock(out_->mu);
      out_->write_closed = true;
      a = std::move(out_->reader);
      b = std::move(out_->writer);
      out_->reader.reset();
      out_->writer.reset();
    }
    {
      std::lock_guard lock(in_->mu);
      in_->reader_gone = true;
      in_->size = 0;
      in_->ring = {};
      c = std::move(in_->reader);
      d = std::move(in_->writer);
      in_->reader.reset();
      in_->writer.reset();
    }
    Wake(a);
    Wake(b);
    Wake(c);
    Wake(d);
  }

  Destination LocalAddr() const override { return local_; }
  Destination RemoteAddr() const override { return remote_; }

  bool SetReadDeadline(Deadline deadline) override {
    std::optional<Waiter> reader;
    {
      std::lock_guard lock(in_->mu);
      deadline_ = deadline;
      reader = std::move(in_->reader);
      in_->reader.reset();
    }
    // The reader looks at the new deadline.
    Wake(reader);
    return true;
  }

 private:
  // Wakes the reader parked as `seq` at `at`. The timer is only touched by the reading
  // coroutine (one at a time); its handler only takes the lock.
  void ArmDeadline(std::chrono::steady_clock::time_point at, uint64_t seq) {
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait(
        [weak = std::weak_ptr<Channel>(in_), seq](const boost::system::error_code& ec) {
          if (ec) return;
          auto c = weak.lock();
          if (!c) return;
          std::optional<Waiter> reader;
          {
            std::lock_guard lock(c->mu);
            if (c->reader_seq != seq) return;
            reader = std::move(c->reader);
            c->reader.reset();
          }
          Wake(reader);
        });
  }

  Executor ex_;
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
  asio::steady_timer deadline_timer_;
  Destination local_, remote_;
  Deadline deadline_;  // guarded by in_->mu
};

// An end whose counted calls fail from number `fail_at` on (see `PipeFault`).
class FaultyPipeEnd final : public PipeEnd {
 public:
  FaultyPipeEnd(Executor ex, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out,
                Destination local, Destination remote, size_t fail_at,
                std::shared_ptr<std::atomic<size_t>> failed)
      : PipeEnd(ex, std::move(in), std::move(out), local, remote),
        fail_at_(fail_at),
        failed_(std::move(failed)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (Fails()) co_return ErrPipeFault();
    co_return co_await PipeEnd::ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (Fails()) co_return ErrPipeFault();
    co_return co_await PipeEnd::Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override {
    if (Fails()) co_return ErrPipeFault();
    co_return co_await PipeEnd::CloseWrite();
  }

 private:
  // Counts the call that begins; true when it is to fail.
  bool Fails() {
    if (calls_.fetch_add(1, std::memory_order_relaxed) < fail_at_) return false;
    if (failed_) failed_->fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  const size_t fail_at_;
  std::shared_ptr<std::atomic<size_t>> failed_;
  std::atomic<size_t> calls_{0};
};

// One end: faulty when `fail_at` is set.
StreamPtr MakeEnd(Executor ex, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out,
                  Destination local, Destination remote, std::optional<size_t> fail_at,
                  const std::shared_ptr<std::atomic<size_t>>& failed) {
  if (fail_at) {
    return std::make_shared<FaultyPipeEnd>(ex, std::move(in), std::move(out), local, remote,
                                           *fail_at, failed);
  }
  return std::make_shared<PipeEnd>(ex, std::move(in), std::move(out), local, remote);
}

}  // namespace

std::pair<StreamPtr, StreamPtr> MakePipe(Executor executor, size_t capacity, Destination a_addr,
                                         Destination b_addr) {
  auto ab = std::make_shared<Channel>(capacity);
  auto ba = std::make_shared<Channel>(capacity);
  auto a = std::make_shared<PipeEnd>(executor, ba, ab, a_addr, b_addr);
  auto b = std::make_shared<PipeEnd>(executor, ab, ba, b_addr, a_addr);
  return {a, b};
}

std::pair<StreamPtr, StreamPtr> MakePipe(Executor executor, const PipeFault& fault, size_t capacity,
                                         Destination a_addr, Destination b_addr) {
  auto ab = std::make_shared<Channel>(capacity);
  auto ba = std::make_shared<Channel>(capacity);
  auto a = MakeEnd(executor, ba, ab, a_addr, b_addr, fault.a_fails_at, fault.failed);
  auto b = MakeEnd(executor, ab, ba, b_addr, a_addr, fault.b_fails_at, fault.failed);
  return {a, b};
}

}  // namespace tarvex::adapter
