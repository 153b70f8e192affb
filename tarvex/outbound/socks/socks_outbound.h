#pragma once

// The "socks" outbound: routed connections through an upstream SOCKS 4, 4a or 5 proxy (see
// client.h). With version "4" a domain destination is resolved by the engine's DNS (IPv4 only
// for routed connections) and the addresses are tried one after another, since SOCKS 4
// cannot carry names. UDP goes through SOCKS 5 UDP ASSOCIATE.
//
// With `udp_over_tcp` enabled, UDP goes as UDP over TCP (tarvex/common/uot) through CONNECT
// streams to the protocol's pseudo-destination instead; with SOCKS 4 those streams name the
// pseudo-destination in the 4a form, the only one that can carry a name.

#include <memory>
#include <string>

#include "tarvex/common/uot/uot.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/outbound.h"
#include "tarvex/outbound/socks/client.h"

namespace tarvex::outbound::socks {

class Socks final : public OutboundAdapter {
 public:
  // Use `NewSocks`.
  Socks(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
        const option::SocksOutboundOptions& options, std::shared_ptr<socks::Client> client);

  // Dialer implementation. tcp logs "outbound connection to " and udp "outbound packet
  // connection to " (with UDP over TCP: "outbound UoT connect packet connection to ", and the
  // datagram stream of a connected UDP-over-TCP connection) with the destination; other
  // networks fail with "unknown network: " and the name. With SOCKS 4 a domain is resolved with the
  // router's `LookupDefault` (its error unchanged) and the addresses dialed in order; when all
  // fail, their distinct errors joined by " | ".
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  // Logs "outbound packet connection to " (not on the SOCKS 4 resolving path, which fails with
  // "socks4: udp unsupported" for each address). With UDP over TCP: logs "outbound UoT packet
  // connection to " and returns a UDP-over-TCP connection whose packets carry their addresses.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  // With SOCKS 4 the direct-style forwarding with the ipv4_only strategy, else the common one.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  bool resolve() const { return resolve_; }

 private:
  friend Result<std::shared_ptr<Socks>> NewSocks(adapter::Router*,
                                                 std::shared_ptr<log::ContextLogger>, std::string,
                                                 const option::SocksOutboundOptions&);
  std::shared_ptr<socks::Client> client_;
  bool resolve_ = false;
  // The SOCKS client of the UDP-over-TCP streams (a 4a twin of a SOCKS 4 client) and the
  // UDP-over-TCP client over it; null without UDP over TCP.
  std::shared_ptr<socks::Client> uot_socks_;
  std::unique_ptr<common::uot::Client> uot_client_;
};

// Builds the outbound. Failures in order: "unknown socks version: " and the text, the dialer
// chain's.
Result<std::shared_ptr<Socks>> NewSocks(adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::SocksOutboundOptions& options);

// Registers the "socks" constructor with the outbound registry.
void RegisterSocks();

}  // namespace tarvex::outbound::socks
