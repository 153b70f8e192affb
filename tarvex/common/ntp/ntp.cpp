/*
 * Asks an NTP server for the time over an engine dialer and keeps a clock running from its
 * answers. `Query` dials, sends the packet from `BuildRequest` and hands incoming datagrams to
 * `ParseReply` until one settles the query; `State::Apply` then stores the result as a pair of
 * server time and monotonic time, from which `Now` extrapolates. The queries and the timer run on
 * one strand, while a mutex guards what other threads read. `Start` runs the first query to its
 * end before it spawns the loop, and `Close` sets the closed flag before it cancels anything, so
 * that the woken loop sees the flag and leaves.
 */
#include "tarvex/common/ntp/ntp.h"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <random>

#include "tarvex/common/binary.h"
#include "tarvex/common/domain.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace tarvex::common::ntp {
namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr uint64_t kEpochDelta = 2208988800ull;
constexpr size_t kReadBuffer = 512;
constexpr auto kCloseWait = std::chrono::seconds(10);

// Splits the 32.32 fixed-point stamp. A second count of 0 becomes 4294967296, which less the epoch
// delta is Unix second 2085978496, in February 2036. Counts from 0x80000000 up stay in era 0, so
// the earliest result lies in January 1968 and the subtraction may wrap; the signed cast turns
// that into a negative second.
SystemTime FromNtp(uint64_t stamp) {
  uint64_t seconds = stamp >> 32;
  // Era 1 starts in 2036: small second counts belong to it.
  if (seconds < 0x80000000ull) seconds += 1ull << 32;
  const uint64_t fraction = stamp & 0xffffffffull;
  // The product stays below 2^62, so it cannot overflow. A fraction of 0x80000000 gives 500000000
  // ns, half a second.
  const auto nanos = static_cast<int64_t>((fraction * 1000000000ull) >> 32);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(static_cast<int64_t>(seconds - kEpochDelta)) +
      std::chrono::nanoseconds(nanos)));
}

std::string FormatTime(SystemTime t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buf;
}

uint64_t RandomNonce() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

asio::any_io_executor PoolExecutor(const Context& ctx) {
  if (auto pool = ServiceFromContext<common::IoPool>(ctx)) return pool->executor();
  // Fallback for a context without a pool: one instance shared by the process, made on first use
  // and never deleted, so executors taken from it stay valid during static destruction.
  static auto* pool = new common::IoPool(1);
  return pool->executor();
}

// The order matters: an address is tried before a name, so `::1` becomes an IP destination. A
// configured port is kept even when the host falls back to the default server.
Destination ServerOf(const TimeServiceOptions& options) {
  const uint16_t port = options.port != 0 ? options.port : kDefaultPort;
  if (auto addr = ParseAddr(options.server); addr.ok()) return Destination(*addr, port);
  if (IsValidDomainName(options.server)) return Destination(options.server, port);
  return Destination(std::string(kDefaultServer), port);
}

}  // namespace

std::array<uint8_t, kPacketSize> BuildRequest(uint64_t nonce) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = (4 << 3) | 3;  // no leap warning, version 4, client mode
  // Big-endian, most significant byte at offset 40. The server copies these eight bytes into its
  // reply, where `ParseReply` looks for them at offset 24.
  for (size_t i = 0; i < 8; ++i) p[40 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  return p;
}

// The order of the checks decides which error is reported. The nonce is compared before the
// stratum, so a refusal counts only when it echoes our request, and a datagram that fails an
// earlier check ends the query instead of being skipped as a mismatch.
Result<Answer> ParseReply(std::span<const uint8_t> packet, uint64_t nonce, SystemTime sent,
                          SystemTime received) {
  if (packet.size() < kPacketSize) return Error::New("ntp: short packet");
  // The first byte packs three fields: 0x24 is leap 0, version 4, mode 4.
  const int leap = packet[0] >> 6;
  const int version = (packet[0] >> 3) & 7;
  const int mode = packet[0] & 7;
  if (mode != 4) return Error::New("ntp: not a server reply");
  if (version < 1 || version > 4) return Error::New("ntp: unsupported version");
  if (common::LoadBig64(packet.data() + 24) != nonce) return ErrNtpMismatch();
  const int stratum = packet[1];
  if (stratum == 0) {
    std::string code;
    for (size_t i = 12; i < 16; ++i) {
      char c = static_cast<char>(packet[i]);
      // The code comes from the network and ends up in log lines, so bytes outside printable ASCII
      // become `?`.
      code.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return Error::New("ntp: kiss-o'-death " + code);
  }
  if (stratum > 15) return Error::New("ntp: invalid stratum");
  if (leap == 3) return Error::New("ntp: server not synchronised");
  const uint64_t receive = common::LoadBig64(packet.data() + 32),
                 transmit = common::LoadBig64(packet.data() + 40);
  if (receive == 0 || transmit == 0) return Error::New("ntp: invalid timestamps");

  using std::chrono::nanoseconds;
  const auto t1 = std::chrono::duration_cast<nanoseconds>(sent.time_since_epoch());
  const auto t4 = std::chrono::duration_cast<nanoseconds>(received.time_since_epoch());
  const auto t2 = std::chrono::duration_cast<nanoseconds>(FromNtp(receive).time_since_epoch());
  const auto t3 = std::chrono::duration_cast<nanoseconds>(FromNtp(transmit).time_since_epoch());
  Answer answer;
  // Averaging both directions cancels the travel time when it is equal each way. Sent at 100.0 s,
  // received by the server at 110.1 s, answered at 110.1 s and received here at 100.2 s: (10.1 +
  // 9.9) / 2 gives an offset of 10 s and a time of 110.2 s.
  answer.offset = ((t2 - t1) + (t3 - t4)) / 2;
  answer.time = received + std::chrono::duration_cast<SystemTime::duration>(answer.offset);
  answer.stratum = stratum;
  return answer;
}

// The dialer is held by reference across suspension points, so the caller must keep it alive until
// the coroutine ends. The timeout covers dialing as well as the exchange.
asio::awaitable<Result<Answer>> Query(Context ctx, adapter::Dialer& dialer, Destination server,
                                      std::chrono::milliseconds timeout) {
  auto [query_ctx, cancel] = WithTimeout(ctx, timeout);
  auto conn = co_await dialer.DialContext(query_ctx, "udp", server);
  if (!conn.ok()) {
    cancel();
    co_return Error::Wrap("ntp: dial " + server.ToString(), conn.error());
  }
  adapter::StreamPtr stream = *conn;
  // Closing the stream ends a read that waits past the deadline.
  auto closer = query_ctx.OnDone([stream] { stream->Close(); });
  const uint64_t nonce = RandomNonce();
  const auto request = BuildRequest(nonce);
  // Taken after the dial and just before the write, so that connection setup does not count as
  // network delay in the offset.
  const SystemTime sent = std::chrono::system_clock::now();
  Result<Answer> answer = Error::New("ntp: no reply");
  if (auto w = co_await stream->Write(request); !w.ok()) {
    answer = Error::Wrap("ntp: write", w.error());
  } else {
    std::array<uint8_t, kReadBuffer> buf;
    for (;;) {
      auto n = co_await stream->ReadSome(buf);
      if (!n.ok()) {
        // When the deadline or a cancellation closed the stream, the context's error is reported,
        // since it names the cause better than the read error that the close provoked.
        answer = query_ctx.Done() ? Error::Wrap("ntp: read", query_ctx.Err())
                                  : Error::Wrap("ntp: read", n.error());
        break;
      }
      answer = ParseReply(std::span<const uint8_t>(buf.data(), *n), nonce, sent,
                          std::chrono::system_clock::now());
      // A datagram that answers no request of ours is dropped; keep waiting for ours.
      if (answer.ok() || !answer.error().Is(ErrNtpMismatch())) break;
    }
  }
  stream->Close();
  cancel();
  co_return answer;
}

// ---------------------------------------------------------------------------------------------
// TimeService

struct TimeService::State : std::enable_shared_from_this<State> {
  TimeServiceOptions options;
  Destination server;
  std::chrono::nanoseconds interval{0};
  // Built from `options.ctx` in the constructor's initialiser list, so `options` must stay
  // declared before it.
  asio::strand<asio::any_io_executor> strand;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<asio::steady_timer> timer;  // used on the strand

  mutable std::mutex mu;
  bool synced = false;                         // guarded by mu
  // Server time at the moment `base` was taken. The two are only meaningful as a pair and are
  // replaced together under one lock.
  SystemTime base_time;                        // guarded by mu
  std::chrono::steady_clock::time_point base;  // guarded by mu
  bool started = false;                        // guarded by mu
  bool closed = false;                         // guarded by mu
  std::optional<std::future<void>> loop_done;  // guarded by mu

  explicit State(TimeServiceOptions o)
      : options(std::move(o)), strand(asio::make_strand(PoolExecutor(options.ctx))) {
    server = ServerOf(options);
    interval = options.interval > std::chrono::nanoseconds::zero()
                   ? options.interval
                   : std::chrono::nanoseconds(kDefaultInterval);
    std::tie(ctx, cancel) = WithCancel(options.ctx);
    timer = std::make_shared<asio::steady_timer>(strand);
  }

  bool Closed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  void Apply(const Answer& answer) {
    {
      // The lock is held for the assignments only; logging and setting the system clock happen
      // outside it, so they do not hold up `Now`.
      std::lock_guard lock(mu);
      synced = true;
      base_time = answer.time;
      base = std::chrono::steady_clock::now();
    }
    if (options.logger) options.logger->Info("updated time: ", FormatTime(answer.time));
    if (!options.write_to_system) return;
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(answer.time.time_since_epoch());
    timespec ts{};
    // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0 && options.logger) {
      options.logger->Error("write time to system: ",
                            Error::FromCode(std::error_code(errno, std::system_category())));
    }
  }

  // Takes no reference to the state itself, so the caller has to hold one: `Start` through its
  // local pointer while it waits, `Loop` through `self`. A failure caused by closing is not
  // logged.
  asio::awaitable<void> Update() {
    auto answer = co_await Query(ctx, *options.dialer, server, options.query_timeout);
    if (answer.ok()) {
      Apply(*answer);
    } else if (!Closed() && options.logger) {
      options.logger->Error("update time: ", answer.error());
    }
  }

  asio::awaitable<void> Loop() {
    // Keeps the state alive while the coroutine is suspended, even if the service object is
    // destroyed meanwhile.
    auto self = shared_from_this();
    while (!Closed()) {
      // Armed again after each query has finished, so the interval runs from the end of one query
      // to the start of the next and queries cannot overlap.
      timer->expires_after(interval);
      // With `as_tuple` a cancelled wait returns an error code instead of throwing. The code is
      // ignored because the check below tells a close from an expiry.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (Closed()) break;
      co_await Update();
    }
  }
};

TimeService::TimeService(TimeServiceOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

TimeService::~TimeService() { (void)Close(); }

// Uses the steady clock for the elapsed part, so later jumps of the system clock do not move the
// result. An answer of 12:00:00 taken 15 s ago yields 12:00:15.
SystemTime TimeService::Now() const {
  std::lock_guard lock(state_->mu);
  if (!state_->synced) return std::chrono::system_clock::now();
  return state_->base_time + std::chrono::duration_cast<SystemTime::duration>(
                                 std::chrono::steady_clock::now() - state_->base);
}

bool TimeService::Synced() const {
  std::lock_guard lock(state_->mu);
  return state_->synced;
}

const Destination& TimeService::Server() const { return state_->server; }

Status TimeService::Start() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->started || state_->closed) return Ok();
    state_->started = true;
  }
  if (!state_->options.dialer) return Error::New("ntp: no dialer");
  auto state = state_;
  // The first query runs now; its failure is only logged.
  asio::co_spawn(state->strand, state->Update(), asio::use_future).get();
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(state->mu);
    // Stored before the loop is spawned, so that `Close` finds a future to wait on once `Start`
    // has returned.
    state->loop_done = done->get_future();
  }
  asio::co_spawn(state->strand, state->Loop(), [done](std::exception_ptr) { done->set_value(); });
  return Ok();
}

// Later calls return at once because of the flag, which lets the destructor call this after an
// explicit close.
Status TimeService::Close() {
  std::optional<std::future<void>> loop_done;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Ok();
    state_->closed = true;
    loop_done = std::move(state_->loop_done);
  }
  state_->cancel();  // ends a query in flight
  // Posted because the timer may only be touched on the strand. The loop checks the flag and arms
  // its wait there without a break, so this either cancels a pending wait or the loop sees the
  // flag itself.
  asio::post(state_->strand, [timer = state_->timer] { timer->cancel(); });
  // True at once when no loop was ever spawned; otherwise waits up to `kCloseWait` for the loop to
  // end.
  const bool finished = !loop_done || loop_done->wait_for(kCloseWait) == std::future_status::ready;
  // The context carries the registry, which may hold this service: let go of it so that the
  // two can be freed. Once the loop has ended nothing else reads it.
  auto forget = [state = state_] {
    state->ctx = Context();
    state->options.ctx = Context();
  };
  if (finished) {
    forget();
  } else {
    // The loop may still be running, so the contexts are cleared on its strand, where the two
    // cannot overlap.
    asio::post(state_->strand, std::move(forget));
  }
  return Ok();
}

}  // namespace tarvex::common::ntp
