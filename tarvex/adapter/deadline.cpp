#include "tarvex/adapter/deadline.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/passthrough.h"

namespace tarvex::adapter {

namespace {

// The largest inner read; a bigger caller buffer is filled over several reads.
constexpr size_t kMaxPumpRead = 64 * 1024;

// Shared by the wrapper, its readers and the pump, so a pump still waiting on the inner read
// does not keep the wrapper (whose destruction closes the inner stream) alive.
struct State {
  explicit State(StreamPtr s) : inner(std::move(s)), wake(inner->GetExecutor()) {}

  StreamPtr inner;
  std::mutex mu;
  Deadline deadline;           // guarded by mu
  bool closed = false;         // guarded by mu
  bool pumping = false;        // guarded by mu: an inner read is pending
  std::vector<uint8_t> ready;  // guarded by mu: bytes read and not yet returned
  size_t ready_offset = 0;     // guarded by mu
  Error failure;               // guarded by mu: the inner read's failure, once it failed
  asio::steady_timer wake;     // on the executor only
};

void Wake(const std::shared_ptr<State>& s) {
  asio::post(s->wake.get_executor(), [s] { s->wake.cancel(); });
}

asio::awaitable<void> Pump(std::shared_ptr<State> s, size_t size) {
  std::vector<uint8_t> buf(size);
  auto r = co_await s->inner->ReadSome(buf);
  {
    std::lock_guard lock(s->mu);
    s->pumping = false;
    if (r.ok()) {
      s->ready.erase(s->ready.begin(), s->ready.begin() + static_cast<ptrdiff_t>(s->ready_offset));
      s->ready_offset = 0;
      s->ready.insert(s->ready.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    } else {
      s->failure = r.error();
    }
  }
  s->wake.cancel();
}

class DeadlineStream final : public OpaqueStream {
 public:
  explicit DeadlineStream(StreamPtr inner)
      : OpaqueStream(std::move(inner)), state_(std::make_shared<State>(lower_)) {}
  ~DeadlineStream() override { Close(); }

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto s = state_;
    bool start_pump = false;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return ErrClosed();
        if (s->ready_offset < s->ready.size()) {
          size_t n = std::min(buf.size(), s->ready.size() - s->ready_offset);
          std::copy_n(s->ready.begin() + static_cast<ptrdiff_t>(s->ready_offset), n, buf.begin());
          s->ready_offset += n;
          if (s->ready_offset == s->ready.size()) {
            s->ready.clear();
            s->ready_offset = 0;
          }
          co_return n;
        }
        if (s->failure) co_return s->failure;
        if (s->deadline && std::chrono::steady_clock::now() >= *s->deadline) {
          co_return ErrTimeout();
        }
        if (!s->pumping) {
          s->pumping = true;
          start_pump = true;
        } else {
          s->wake.expires_at(s->deadline ? *s->deadline
                                         : std::chrono::steady_clock::time_point::max());
        }
      }
      if (start_pump) {
        // Outside the lock: the pump may run inline and finish at once. Then look again.
        start_pump = false;
        asio::co_spawn(s->wake.get_executor(),
                       Pump(s, std::clamp<size_t>(buf.size(), 1, kMaxPumpRead)), asio::detached);
        continue;
      }
      // Woken by the pump, a new deadline, a close, or the deadline itself; look again.
      co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void Close() override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
    }
    lower_->Close();
    Wake(state_);
  }

  bool SetReadDeadline(Deadline deadline) override {
    {
      std::lock_guard lock(state_->mu);
      state_->deadline = deadline;
    }
    Wake(state_);
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

StreamPtr NewDeadlineStream(StreamPtr inner) {
  return std::make_shared<DeadlineStream>(std::move(inner));
}

StreamPtr WithReadDeadline(StreamPtr stream) {
  if (stream->SetReadDeadline(std::nullopt)) return stream;
  return NewDeadlineStream(std::move(stream));
}

}  // namespace tarvex::adapter
