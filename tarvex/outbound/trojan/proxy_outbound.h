#pragma once

// The common machine of the proxy outbounds that run a protocol over one server connection
// (trojan, VLESS, VMess): the dialer chain, the server address, the optional TLS layer, the
// network-name reduction, the dial log lines and the hand-over to the common forwarding. A
// protocol supplies `Open`, which turns a fresh server connection into the proxied stream or
// datagram connection.
//
// Stream transports and multiplexing are not part of this build: a `transport` block fails
// construction with "create client transport: " and its type, with the cause "transport is not
// included in this build"; an enabled `multiplex` block fails with "multiplex is not included
// in this build".

#include <memory>
#include <optional>
#include <string>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound {

// "tcp..." counts as "tcp", "udp..." as "udp", "ip..." as "ip"; any other name is unchanged.
std::string ReduceNetwork(std::string_view network);

class ProxyOutbound : public OutboundAdapter {
 public:
  struct Common {
    option::DialerOptions dialer;
    option::ServerOptions server;
    option::NetworkList network;
    std::optional<option::OutboundTLSOptions> tls;
    std::optional<option::OutboundMultiplexOptions> multiplex;
    std::optional<option::V2RayTransportOptions> transport;
  };

  // Outer dials: log "outbound connection to " / "outbound packet connection to " and the
  // destination, then open a fresh server connection and the protocol on it. Other networks
  // fail with "unknown network: " and the name given. Dial and TLS failures are unchanged.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  bool has_tls() const { return tls_config_ != nullptr; }
  const Destination& server_addr() const { return server_addr_; }

 protected:
  ProxyOutbound(std::string protocol, adapter::Router* router,
                std::shared_ptr<log::ContextLogger> logger, std::string tag, const Common& common);
  // Builds the dialer chain and the TLS configuration; the first failure is returned.
  Status Init(const Context& ctx, const Common& common);

  // The proxied connection on `conn` for network "tcp" (a stream) or "udp" (a packet
  // connection bound to `destination` for DialContext, unbound for ListenPacket).
  virtual Result<adapter::StreamPtr> OpenStream(adapter::StreamPtr conn,
                                                const Destination& destination) = 0;
  virtual Result<adapter::PacketConnPtr> OpenPacket(adapter::StreamPtr conn,
                                                    const Destination& destination) = 0;

 private:
  asio::awaitable<Result<adapter::StreamPtr>> ServerConnection(const Context& ctx,
                                                               const Destination& destination);

  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_addr_;
  tls::ConfigPtr tls_config_;
};

}  // namespace tarvex::outbound
