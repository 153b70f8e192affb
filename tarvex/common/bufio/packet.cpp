/*
 * Wraps packet connections in two ways: one swaps a host for another in packet addresses, the
 * other ends the connection after a quiet period. The idle wrapper is split in two: the connection
 * object forwards packets and notes the time of each success, while a shared state object owns the
 * timer and does the closing. A pending timer keeps that state alive, so the connection's
 * destructor has to stop it.
 */
#include "tarvex/common/bufio/packet.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace tarvex::common::bufio {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool SameHost(const Destination& a, const Destination& b) {
  return a.fqdn == b.fqdn && a.addr.Unmap() == b.addr.Unmap();
}

Destination WithHostOf(const Destination& host, uint16_t port) {
  Destination out = host;
  out.port = port;
  return out;
}

class NATPacketConn final : public adapter::OpaquePacketConn {
 public:
  NATPacketConn(adapter::PacketConnPtr inner, Destination origin, Destination destination,
                bool two_way)
      : OpaquePacketConn(std::move(inner)),
        origin_(std::move(origin)),
        destination_(std::move(destination)),
        two_way_(two_way) {}

  // PacketConn implementation.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await lower_->ReadFrom(buf);
    if (two_way_ && r.ok() && SameHost(r->second, origin_)) {
      r->second = WithHostOf(destination_, r->second.port);
    }
    co_return r;
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    if (SameHost(dest, destination_)) {
      co_return co_await lower_->WriteTo(packet, WithHostOf(origin_, dest.port));
    }
    co_return co_await lower_->WriteTo(packet, dest);
  }

 private:
  // Constant after construction, so a read and a write can run at the same time without a lock.
  const Destination origin_;
  const Destination destination_;
  const bool two_way_;
};

// The timer side of an idle time-out. The timer is used on the strand only.
class IdleState : public std::enable_shared_from_this<IdleState> {
 public:
  IdleState(adapter::Executor executor, adapter::PacketConnPtr inner, CancelFunc cancel,
            std::chrono::nanoseconds timeout)
      : strand_(asio::make_strand(std::move(executor))),
        timer_(strand_),
        inner_(std::move(inner)),
        cancel_(std::move(cancel)),
        timeout_ns_(timeout.count()) {
    // Starts the first quiet period now. With `last_ns_` left at 0 the connection would count as
    // idle since the clock's epoch.
    Touch();
  }

  // Separate from the constructor because `shared_from_this` works only once a `shared_ptr` owns
  // the object.
  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->Arm(); });
  }
  void Touch() { last_ns_.store(Now(), std::memory_order_relaxed); }
  std::chrono::nanoseconds timeout() const {
    return std::chrono::nanoseconds(timeout_ns_.load(std::memory_order_relaxed));
  }
  void SetTimeout(std::chrono::nanoseconds timeout) {
    timeout_ns_.store(timeout.count(), std::memory_order_relaxed);
    // The pending wait was set for the old time-out: wake it to look again.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  // Reached from the timer, from `Close` and from the destructor; the exchange lets only the first
  // call act. Cancelling the timer makes its handler run and drop its reference, which would
  // otherwise hold this state and `inner_` until the old deadline.
  void Stop() {
    if (stopped_.exchange(true)) return;
    inner_->Close();
    cancel_();
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  // Traffic never touches the timer, it only moves `last_ns_`. With a 1500 ms time-out and a
  // packet at 1000 ms, the timer fires at 1500, finds 500 ms of quiet and arms again for 2500.
  void Arm() {
    if (stopped_.load()) return;
    int64_t deadline = last_ns_.load(std::memory_order_relaxed) + timeout_ns_.load();
    timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(deadline)));
    // The error code is ignored on purpose: expiry and a wake-up from `SetTimeout` both lead to
    // the same check against the current values.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      if (self->stopped_.load()) return;
      if (Now() - self->last_ns_.load(std::memory_order_relaxed) >= self->timeout_ns_.load()) {
        self->Stop();
        return;
      }
      self->Arm();
    });
  }

  // Declared before `timer_`, which is built from it.
  asio::strand<adapter::Executor> strand_;
  asio::steady_timer timer_;
  adapter::PacketConnPtr inner_;
  CancelFunc cancel_;
  std::atomic<int64_t> last_ns_{0};
  std::atomic<int64_t> timeout_ns_;
  std::atomic<bool> stopped_{false};
};

class IdleConn final : public IdleTimeoutPacketConn {
 public:
  IdleConn(adapter::PacketConnPtr inner, std::shared_ptr<IdleState> state)
      : IdleTimeoutPacketConn(std::move(inner)), state_(std::move(state)) {}
  ~IdleConn() override { state_->Stop(); }

  // PacketConn implementation.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await lower_->ReadFrom(buf);
    // Only a successful read or write counts as traffic; errors don't prolong the connection's
    // life.
    if (r.ok()) state_->Touch();
    co_return r;
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    auto r = co_await lower_->WriteTo(packet, dest);
    if (r.ok()) state_->Touch();
    co_return r;
  }
  void Close() override { state_->Stop(); }

  // IdleTimeoutPacketConn implementation.
  std::chrono::nanoseconds Timeout() const override { return state_->timeout(); }
  void SetTimeout(std::chrono::nanoseconds timeout) override { state_->SetTimeout(timeout); }

 private:
  std::shared_ptr<IdleState> state_;
};

}  // namespace

adapter::PacketConnPtr NewNATPacketConn(adapter::PacketConnPtr inner, Destination origin,
                                        Destination destination, bool two_way) {
  return std::make_shared<NATPacketConn>(std::move(inner), std::move(origin),
                                         std::move(destination), two_way);
}

std::pair<Context, adapter::PacketConnPtr> NewIdleTimeoutPacketConn(
    const Context& ctx, adapter::PacketConnPtr conn, std::chrono::nanoseconds timeout) {
  // Sees the outermost wrapper only.
  if (auto* existing = dynamic_cast<IdleTimeoutPacketConn*>(conn.get())) {
    if (timeout < existing->Timeout()) existing->SetTimeout(timeout);
    // The context that ends with the connection is the child from the first wrapping; this call
    // makes no new one.
    return {ctx, std::move(conn)};
  }
  auto [child, cancel] = WithCancel(ctx);
  // The state gets its own reference to `conn` before the last line moves it into the wrapper.
  auto state = std::make_shared<IdleState>(conn->GetExecutor(), conn, cancel, timeout);
  state->Start();
  return {child, std::make_shared<IdleConn>(std::move(conn), std::move(state))};
}

}  // namespace tarvex::common::bufio
