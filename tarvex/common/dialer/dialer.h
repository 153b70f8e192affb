#pragma once

// The dialer chain of outbounds and of the router's DNS and NTP clients.
//
// `New` chooses the chain for a dialer options block: a `DetourDialer` that dials through
// another outbound, or a socket-level `DefaultDialer` behind a `ResolveDialer` that resolves
// domain names through the router's DNS and dials the addresses one after another or by
// address family in parallel. `RouterDialer` dials through the router's default outbound.
//
// The socket-level dialer applies the options to every socket before it connects or binds, in
// this order: interface binding (SO_BINDTODEVICE), address reuse (SO_REUSEADDR, unconnected UDP
// sockets only), the don't-fragment flag of UDP sockets (IP_MTU_DISCOVER and, on IPv6 sockets,
// IPV6_MTU_DISCOVER set to IP_PMTUDISC_DO) when `udp_fragment` does not allow fragmentation,
// and the 7 MiB socket buffers of WireGuard listeners. Stream sockets get keep-alive probes
// every 10 minutes, a connect time limit (`connect_timeout`, 5 s when zero), Multipath TCP on
// IPv4 when asked (plain TCP where the kernel has none), and either TCP fast open (a
// connection opened by its first write) or TLS ClientHello fragmentation.
//
// Dialers are immutable after construction (the detour's one-time lookup aside) and are used
// from many tasks at once. Every connection a dialer returns belongs to the caller. Sockets
// are made on strands of the calling coroutine's executor.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/tls/fragment.h"
#include "tarvex/option/dialer.h"

namespace tarvex::common::dialer {

namespace asio = boost::asio;

// Opens unconnected UDP sockets for a WireGuard device's bind.
class WireGuardListener {
 public:
  virtual ~WireGuardListener() = default;
  // An unconnected UDP socket on `network` ("udp", "udp4", "udp6") bound to `address`
  // ("host:port"; empty for any), on a strand of `executor`, with the listener's socket
  // options.
  virtual Result<adapter::PacketConnPtr> ListenPacketCompat(adapter::Executor executor,
                                                            std::string_view network,
                                                            std::string_view address) = 0;
};

// The settings of one platform dialer: applied to each socket it makes.
struct SocketSettings {
  std::chrono::nanoseconds connect_timeout{0};
  // Unset: any local address.
  std::optional<Destination> local_address;
  std::chrono::seconds keep_alive{0};
  std::vector<adapter::SocketControlFunc> control;
  bool multipath = false;
};

// A stream dialer: its socket settings and which of fast open and fragmentation it does.
struct StreamDialerSettings {
  SocketSettings settings;
  bool disable_tfo = true;
  tls::TLSFragment fragment;
};

// The socket-level dialer.
class DefaultDialer final : public adapter::Dialer, public WireGuardListener {
 public:
  struct Parts {
    StreamDialerSettings dialer4, dialer6;
    SocketSettings udp_dialer4, udp_dialer6;
    std::vector<adapter::SocketControlFunc> udp_listener;
    std::optional<Destination> udp_addr4, udp_addr6;
    bool is_wireguard_listener = false;
  };
  // The construction steps are in `NewDefault`.
  explicit DefaultDialer(Parts parts);

  // Dialer implementation. `DialContext` dials a stream ("tcp*") or a connected UDP socket
  // ("udp*", returned as a `UdpStream`); a domain name is resolved by the system resolver.
  // Fails with "invalid address" for a destination that is neither an address nor a valid
  // domain name.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  // An unconnected UDP socket: "udp" bound to the IPv6 bind address for an IPv6 destination,
  // "udp4" bound to the IPv4 bind address for any other IPv4 address, "udp" bound to the IPv4
  // bind address for 0.0.0.0, a domain name or no address. "udp" without a bind address is a
  // dual-stack socket.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

  // WireGuardListener implementation.
  Result<adapter::PacketConnPtr> ListenPacketCompat(adapter::Executor executor,
                                                    std::string_view network,
                                                    std::string_view address) override;

  const Parts& parts() const { return parts_; }

 private:
  asio::awaitable<Result<adapter::StreamPtr>> DialStream(const Context& ctx,
                                                         const StreamDialerSettings& dialer,
                                                         std::string_view network,
                                                         const Destination& destination);

  Parts parts_;
};

// Dials through the outbound `detour`, looked up once at the first use. Never wraps
// the destination: domain names reach the outbound unresolved.
class DetourDialer final : public adapter::Dialer {
 public:
  // `router` must outlive the dialer.
  DetourDialer(adapter::Router* router, std::string detour);

  // Dialer implementation: the lookup's failure, or the call handed to the outbound as it is.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

  // Looks the outbound up now (once): "outbound detour not found: " and the tag when there is
  // none. An outbound registered later is not found.
  Status Start();
  Result<adapter::OutboundPtr> Dialer();
  // The outbound, or null.
  adapter::OutboundPtr Upstream();

 private:
  void Init();

  adapter::Router* router_;
  const std::string detour_;
  std::once_flag init_once_;
  adapter::OutboundPtr dialer_;
  Error init_err_;
};

// Resolves domain destinations through the router, then dials the addresses with `dialer`:
// one after another, or by address family in parallel (`parallel`, with `fallback_delay`,
// 300 ms when zero). Address destinations go to `dialer` as they are.
class ResolveDialer final : public adapter::Dialer {
 public:
  // `router` must outlive the dialer. `strategy` is a domain-strategy code.
  ResolveDialer(std::shared_ptr<adapter::Dialer> dialer, bool parallel, adapter::Router* router,
                uint8_t strategy, std::chrono::nanoseconds fallback_delay);

  // Dialer implementation. The lookup runs with a private copy of the context's
  // `InboundContext` (destination set, domain cleared) and logs at debug level at most.
  // Lookup failures are returned unchanged; several failed addresses give their errors joined.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  // Opens the socket for the first address that works, and shows that address as the domain
  // in both directions (ports unchanged).
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

  std::shared_ptr<adapter::Dialer> Upstream() const { return dialer_; }

 private:
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context& ctx, const Destination& destination);

  std::shared_ptr<adapter::Dialer> dialer_;
  const bool parallel_;
  adapter::Router* router_;
  const uint8_t strategy_;
  const std::chrono::nanoseconds fallback_delay_;
};

// Dials through the router's default outbound for the network.
class RouterDialer final : public adapter::Dialer {
 public:
  // `router` must outlive the dialer.
  explicit RouterDialer(adapter::Router* router) : router_(router) {}

  // Dialer implementation: `DialContext` asks for the default outbound of `network` as it is
  // given, `ListenPacket` for that of "udp"; the router's failures are returned unchanged.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

  adapter::Router* Upstream() const { return router_; }

 private:
  adapter::Router* router_;
};

// The dialer for `options`: with `is_wireguard_listener` or without a router the default
// dialer alone; with `detour` a `DetourDialer` (every other key ignored); otherwise the default
// dialer behind a `ResolveDialer` that dials in parallel unless `tcp_fast_open` is set.
// `router` may be null.
Result<std::shared_ptr<adapter::Dialer>> New(adapter::Router* router,
                                             const option::DialerOptions& options);

// The socket-level dialer for `options` (`detour` is not read). Failures, checked in this
// order: the two conflicts of `routing_mark` and `default_mark` with an automatic-redirect
// mark, TLS fragmentation together with fast open, and the TLS fragment `sleep` and `size`
// options. `router` may be null.
Result<std::shared_ptr<DefaultDialer>> NewDefault(adapter::Router* router,
                                                  const option::DialerOptions& options);

}  // namespace tarvex::common::dialer
