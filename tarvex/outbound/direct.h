#pragma once

// The direct outbound: connections go straight to their destination through its own dialer
// chain, without a proxy protocol. It can replace the destination's host, port or both
// (`override_address`, `override_port`), dials resolved address lists by address family in
// parallel, and refuses connections that come back to it from its own sockets (see
// loopback.h).

#include <memory>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/bufio/dial.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/loopback.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound {

class Direct final : public OutboundAdapter, public common::bufio::ParallelDialer {
 public:
  enum class Override { kNone = 0, kAddressAndPort = 1, kAddress = 2, kPort = 3 };

  // Dialer implementation. The destination is overridden first; "tcp*" dials log at info level
  // "outbound connection to " and "udp*" dials "outbound packet connection to " with the
  // destination dialed. Connections are recorded by the loop detector. A stream to one of
  // the engine's own listeners (adapter/own_listeners.h), by address or by a name that leads
  // there, fails with "reject connection to an own listener at " and the address.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  // With an override, replies from the overriding host show the requested host (ports pass
  // unchanged).
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

  // ParallelDialer implementation: with an address override the list is not used and the
  // override target is dialed once; otherwise the addresses are dialed by family (IPv6 first
  // with prefer_ipv6: this outbound's strategy, or the inbound's when this one is as_is).
  asio::awaitable<Result<adapter::StreamPtr>> DialParallel(Context ctx, std::string_view network,
                                                           Destination destination,
                                                           std::vector<IPAddr> addresses) override;

  // Outbound implementation. A connection that the loop detector recognises as one of this
  // outbound's own is refused with "reject loopback connection to " (packets: "reject loopback
  // packet connection to ") and the destination, without dialing; any other is forwarded
  // (forward.h), its relay detached when a relay hand-off was passed to this outbound
  // (adapter/relay_hand_off.h).
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  Override override_option() const { return override_option_; }
  const Destination& override_destination() const { return override_destination_; }
  LoopBackDetector& loop_detector() { return *loop_back_; }

  // Use `NewDirect`.
  Direct(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
         const option::DirectOutboundOptions& options, std::shared_ptr<adapter::Dialer> dialer);

 private:
  Destination Apply(const Destination& destination) const;
  // A private copy of the record with this outbound's tag and the requested destination.
  std::pair<Context, std::shared_ptr<adapter::InboundContext>> Extend(
      const Context& ctx, const Destination& destination) const;
  void LogDial(const Context& ctx, std::string_view network, const Destination& destination);

  std::shared_ptr<adapter::Dialer> dialer_;
  uint8_t domain_strategy_ = 0;
  std::chrono::nanoseconds fallback_delay_{0};
  Override override_option_ = Override::kNone;
  Destination override_destination_;
  std::shared_ptr<LoopBackDetector> loop_back_;
};

// Builds a direct outbound. `udp_fragment` defaults to true here. Failures: the dialer
// chain's (tarvex/common/dialer), then "Proxy Protocol is deprecated and removed in Tarvex
// 1.6.0" for a `proxy_protocol` other than 0.
Result<std::shared_ptr<Direct>> NewDirect(adapter::Router* router,
                                          std::shared_ptr<log::ContextLogger> logger,
                                          std::string tag, option::DirectOutboundOptions options);

// The "direct" constructor of the registry: the entry's record, or empty options (the
// engine's fallback "direct").
Result<adapter::OutboundPtr> NewDirect(const BuildArgs& args);

// Relays both directions between two streams until both have ended (each end of input is
// passed on as a half-close) or either fails; closes both. Returns the first failure, or
// success for clean ends. (bufio::CopyConn without a context.)
asio::awaitable<Status> RelayStreams(adapter::StreamPtr a, adapter::StreamPtr b);

}  // namespace tarvex::outbound
