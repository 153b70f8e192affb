/*
 * Tries a host's addresses until one yields a connection or a packet socket. The serial functions
 * go through their list in order and join the failures when none works. The parallel dial splits
 * the list by address family and runs a serial dial for each, giving the preferred family a head
 * start. Its two attempts and the waiting caller share one state object and run on one strand, so
 * they need no lock. An attempt stores its result there and wakes the caller, which picks the
 * result.
 */
#include "tarvex/common/bufio/dial.h"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::common::bufio {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The two attempts of a parallel dial and the wait of the caller; used on one strand only.
struct ParallelState {
  explicit ParallelState(const Strand& strand)
      : wake(strand, asio::steady_timer::time_point::max()), fallback_timer(strand) {}

  asio::steady_timer wake;            // cancelled whenever an attempt ends
  asio::steady_timer fallback_timer;  // the second family's head-start delay
  // Empty while that attempt is still running; afterwards it holds a stream or the attempt's
  // joined error.
  std::optional<Result<adapter::StreamPtr>> primary;
  std::optional<Result<adapter::StreamPtr>> fallback;
  bool returned = false;
};

// Cancelling a timer ends only waits already pending, so a preferred failure that came before this
// wait began must be read from `primary`; otherwise the second family would sit out the whole
// delay.
asio::awaitable<void> Attempt(std::shared_ptr<ParallelState> state,
                              std::shared_ptr<adapter::Dialer> dialer, Context ctx,
                              std::string network, uint16_t port, std::vector<IPAddr> addresses,
                              bool is_primary) {
  // The head start ends early when the preferred family has already failed.
  if (!is_primary && !(state->primary && !state->primary->ok())) {
    (void)co_await state->fallback_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The wait also ends when the caller has finished, and then nothing should be dialed.
  if (state->returned) co_return;
  auto result = co_await DialSerial(ctx, *dialer, network, port, std::move(addresses));
  if (state->returned) {
    // The other family won meanwhile.
    if (result.ok()) (*result)->Close();
    co_return;
  }
  if (is_primary) {
    // Read before the move below, which leaves `result` unfit for the test.
    bool failed = !result.ok();
    state->primary = std::move(result);
    // A failed preferred family lets the other one start at once.
    if (failed) state->fallback_timer.cancel();
  } else {
    state->fallback = std::move(result);
  }
  state->wake.cancel();
}

asio::awaitable<Result<adapter::StreamPtr>> RunParallel(Context ctx, Strand strand,
                                                        std::shared_ptr<adapter::Dialer> dialer,
                                                        std::string network, uint16_t port,
                                                        std::vector<IPAddr> preferred,
                                                        std::vector<IPAddr> other,
                                                        std::chrono::nanoseconds delay) {
  auto state = std::make_shared<ParallelState>(strand);
  // A child context lets the losing attempt be cancelled without touching the caller's own.
  auto [attempt_ctx, cancel] = WithCancel(ctx);
  state->fallback_timer.expires_after(delay);
  // Detached attempts can outlive this coroutine, so each shares ownership of the state and the
  // dialer.
  asio::co_spawn(strand,
                 Attempt(state, dialer, attempt_ctx, network, port, std::move(preferred), true),
                 asio::detached);
  asio::co_spawn(strand,
                 Attempt(state, dialer, attempt_ctx, network, port, std::move(other), false),
                 asio::detached);
  std::optional<Result<adapter::StreamPtr>> out;
  // Results are checked before each wait, and nothing else runs on the strand between the check
  // and the wait, so a wake sent earlier is not lost. One failure alone keeps the loop waiting; if
  // both fail, the preferred family's error is returned.
  for (;;) {
    if (state->primary && state->primary->ok()) {
      out = std::move(*state->primary);
    } else if (state->fallback && state->fallback->ok()) {
      out = std::move(*state->fallback);
    } else if (state->primary && state->fallback) {
      out = std::move(*state->primary);
    }
    if (out) break;
    state->wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Set before the cancellations, so an attempt resumed by them stops, or closes a stream it still
  // obtained.
  state->returned = true;
  state->fallback_timer.cancel();
  cancel();
  co_return std::move(*out);
}

}  // namespace

// `dialer` is held by reference and must outlive the call. The context is checked before each
// address: if the first of three fails and the context is then done, the joined error holds that
// failure and the context's error, and the other two are not tried.
asio::awaitable<Result<adapter::StreamPtr>> DialSerial(Context ctx, adapter::Dialer& dialer,
                                                       std::string_view network, uint16_t port,
                                                       std::vector<IPAddr> addresses) {
  if (addresses.empty()) co_return Error::New("no addresses to dial");
  std::string net(network);
  std::vector<Error> errors;
  for (const auto& address : addresses) {
    if (ctx.Done()) {
      errors.push_back(ctx.Err());
      break;
    }
    auto conn = co_await dialer.DialContext(ctx, net, Destination(address, port));
    if (conn.ok()) co_return conn;
    errors.push_back(conn.error());
  }
  co_return Error::Join(errors);
}

// Works like `DialSerial`, but also returns the address that succeeded, since the caller cannot
// tell it from the list.
asio::awaitable<Result<std::pair<adapter::PacketConnPtr, IPAddr>>> ListenSerial(
    Context ctx, adapter::Dialer& dialer, uint16_t port, std::vector<IPAddr> addresses) {
  if (addresses.empty()) co_return Error::New("no addresses to dial");
  std::vector<Error> errors;
  for (const auto& address : addresses) {
    if (ctx.Done()) {
      errors.push_back(ctx.Err());
      break;
    }
    auto conn = co_await dialer.ListenPacket(ctx, Destination(address, port));
    if (conn.ok()) co_return std::pair<adapter::PacketConnPtr, IPAddr>(*conn, address);
    errors.push_back(conn.error());
  }
  co_return Error::Join(errors);
}

// Order is kept within each family, and IPv4-mapped addresses count as IPv4. With `prefer_ipv6`,
// the list v6a, v4a, v6b gives v6a, v6b first and v4a as the fallback. A single family, or an
// empty list, goes straight to `DialSerial` with no delay.
asio::awaitable<Result<adapter::StreamPtr>> DialParallel(
    Context ctx, std::shared_ptr<adapter::Dialer> dialer, std::string_view network, uint16_t port,
    std::vector<IPAddr> addresses, bool prefer_ipv6, std::chrono::nanoseconds fallback_delay) {
  std::vector<IPAddr> v4, v6;
  for (const auto& address : addresses) {
    if (address.Is4() || address.Is4In6()) {
      v4.push_back(address);
    } else {
      v6.push_back(address);
    }
  }
  if (v4.empty() || v6.empty()) {
    co_return co_await DialSerial(ctx, *dialer, network, port, std::move(addresses));
  }
  if (fallback_delay <= std::chrono::nanoseconds::zero()) fallback_delay = kDefaultFallbackDelay;
  auto& preferred = prefer_ipv6 ? v6 : v4;
  auto& other = prefer_ipv6 ? v4 : v6;
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      RunParallel(ctx, strand, std::move(dialer), std::string(network), port, std::move(preferred),
                  std::move(other), fallback_delay),
      asio::use_awaitable);
}

}  // namespace tarvex::common::bufio
