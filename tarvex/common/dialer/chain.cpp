// The chain around the socket-level dialer: detour, resolving and router dialers.

#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/context.h"
#include "tarvex/common/bufio/dial.h"
#include "tarvex/common/bufio/packet.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/log/context.h"

namespace tarvex::common::dialer {

// DetourDialer

DetourDialer::DetourDialer(adapter::Router* router, std::string detour)
    : router_(router), detour_(std::move(detour)) {}

// Every public method goes through here first. Concurrent first callers block until the lookup is
// finished, so `dialer_` and `init_err_` can be read afterwards without a lock. Exactly one of
// them is set from then on, and a failure is as permanent as a success.
void DetourDialer::Init() {
  std::call_once(init_once_, [this] {
    // Without a router `dialer_` stays null and the call fails with the same error as an unknown
    // tag.
    if (router_ != nullptr) dialer_ = router_->Outbound(detour_);
    if (!dialer_) init_err_ = Error::New("outbound detour not found: " + detour_);
  });
}

Status DetourDialer::Start() {
  Init();
  if (init_err_) return init_err_;
  return Ok();
}

Result<adapter::OutboundPtr> DetourDialer::Dialer() {
  Init();
  if (init_err_) return init_err_;
  return dialer_;
}

// Drops the reason when the lookup failed and returns null; `Dialer` gives the error instead.
adapter::OutboundPtr DetourDialer::Upstream() {
  Init();
  return dialer_;
}

asio::awaitable<Result<adapter::StreamPtr>> DetourDialer::DialContext(Context ctx,
                                                                      std::string_view network,
                                                                      Destination destination) {
  Init();
  // This check is what guarantees that `dialer_` is not null on the next line.
  if (init_err_) co_return init_err_;
  co_return co_await dialer_->DialContext(std::move(ctx), network, std::move(destination));
}

asio::awaitable<Result<adapter::PacketConnPtr>> DetourDialer::ListenPacket(
    Context ctx, Destination destination) {
  Init();
  if (init_err_) co_return init_err_;
  co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(destination));
}

// ResolveDialer

ResolveDialer::ResolveDialer(std::shared_ptr<adapter::Dialer> dialer, bool parallel,
                             adapter::Router* router, uint8_t strategy,
                             std::chrono::nanoseconds fallback_delay)
    : dialer_(std::move(dialer)),
      parallel_(parallel),
      router_(router),
      strategy_(strategy),
      fallback_delay_(fallback_delay) {}

// `ctx` is an in-out parameter: it is replaced by the extended context, so the dials that the
// callers make after the lookup also run with the changed metadata and log level.
asio::awaitable<Result<std::vector<IPAddr>>> ResolveDialer::Lookup(Context& ctx,
                                                                   const Destination& destination) {
  // The lookup sees the destination but not a sniffed domain, and its log lines stay at
  // debug level: they belong to this connection, not to DNS.
  auto [extended, metadata] = adapter::ExtendContext(ctx);
  metadata->destination = destination;
  metadata->domain.clear();
  ctx = log::ContextWithOverrideLevel(extended, log::kLevelDebug);
  // Code 0 means that no strategy was chosen for this dialer, so the router applies its own
  // default.
  if (strategy_ == 0) co_return co_await router_->LookupDefault(ctx, destination.fqdn);
  co_return co_await router_->Lookup(ctx, destination.fqdn, strategy_);
}

asio::awaitable<Result<adapter::StreamPtr>> ResolveDialer::DialContext(Context ctx,
                                                                       std::string_view network,
                                                                       Destination destination) {
  // Anything that is not a domain name skips the lookup, including an invalid destination, which
  // is left for `dialer_` to judge.
  if (!destination.IsFqdn()) {
    co_return co_await dialer_->DialContext(std::move(ctx), network, std::move(destination));
  }
  auto addresses = co_await Lookup(ctx, destination);
  if (!addresses.ok()) co_return addresses.error();
  if (!parallel_) {
    co_return co_await bufio::DialSerial(ctx, *dialer_, network, destination.port,
                                         std::move(*addresses));
  }
  co_return co_await bufio::DialParallel(ctx, dialer_, network, destination.port,
                                         std::move(*addresses), strategy_ == 2, fallback_delay_);
}

asio::awaitable<Result<adapter::PacketConnPtr>> ResolveDialer::ListenPacket(
    Context ctx, Destination destination) {
  if (!destination.IsFqdn()) {
    co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(destination));
  }
  auto addresses = co_await Lookup(ctx, destination);
  if (!addresses.ok()) co_return addresses.error();
  // On success this yields both the socket and the address it was opened for; the wrapper below
  // needs that address to translate between it and the domain name.
  auto conn = co_await bufio::ListenSerial(ctx, *dialer_, destination.port, std::move(*addresses));
  if (!conn.ok()) co_return conn.error();
  co_return bufio::NewNATPacketConn(conn->first, Destination(conn->second, destination.port),
                                    destination);
}

// RouterDialer

asio::awaitable<Result<adapter::StreamPtr>> RouterDialer::DialContext(Context ctx,
                                                                      std::string_view network,
                                                                      Destination destination) {
  // Asked for on each call and not cached, unlike the detour's lookup, so a changed default
  // outbound takes effect with the next dial.
  auto outbound = router_->DefaultOutbound(network);
  if (!outbound.ok()) co_return outbound.error();
  co_return co_await (*outbound)->DialContext(std::move(ctx), network, std::move(destination));
}

asio::awaitable<Result<adapter::PacketConnPtr>> RouterDialer::ListenPacket(
    Context ctx, Destination destination) {
  // `ListenPacket` has no network parameter, and packet connections are UDP, so the name is fixed.
  auto outbound = router_->DefaultOutbound("udp");
  if (!outbound.ok()) co_return outbound.error();
  co_return co_await (*outbound)->ListenPacket(std::move(ctx), std::move(destination));
}

// New

Result<std::shared_ptr<adapter::Dialer>> New(adapter::Router* router,
                                             const option::DialerOptions& options) {
  // Tested before `detour`, so a WireGuard listener gets the socket-level dialer even when a
  // detour is set. Without a router there is nothing a `ResolveDialer` could look names up with.
  if (options.is_wireguard_listener || router == nullptr) {
    TVX_ASSIGN_OR_RETURN(auto dialer, NewDefault(router, options));
    return std::shared_ptr<adapter::Dialer>(std::move(dialer));
  }
  if (!options.detour.empty()) {
    // No lookup happens here, so an unknown tag is not reported by `New` but by `Start` or the
    // first dial.
    return std::shared_ptr<adapter::Dialer>(std::make_shared<DetourDialer>(router, options.detour));
  }
  TVX_ASSIGN_OR_RETURN(auto dialer, NewDefault(router, options));
  // Racing address families needs a connection result to compare. A fast-open stream is handed
  // back before it connects, so with `tcp_fast_open` the addresses are dialed serially.
  return std::shared_ptr<adapter::Dialer>(std::make_shared<ResolveDialer>(
      std::move(dialer), !options.tcp_fast_open, router, options.domain_strategy.code(),
      options.fallback_delay.chrono()));
}

}  // namespace tarvex::common::dialer
