#pragma once

// The common machine of the proxy outbounds that run a protocol over one server connection
// (trojan, VLESS, VMess): the dialer chain, the server address, the optional TLS layer or
// stream transport, the optional multiplex client, the network-name reduction, the dial log
// lines and the hand-over to the common forwarding. A protocol supplies `OpenStream` and
// `OpenPacket`, which turn a fresh server connection into the proxied stream or datagram
// connection.
//
// Dials go through the multiplex client when `multiplex` is enabled (it opens its sessions
// through the protocol dialer, to the multiplex pseudo-destination), else straight to the
// protocol dialer. The protocol dialer opens a fresh server connection each time: through the
// transport when there is one (the transport applies TLS), else a "tcp" dial of the dialer
// chain followed by the TLS handshake when TLS is enabled.

#include <memory>
#include <optional>
#include <string>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound::proxy {

// "tcp..." counts as "tcp", "udp..." as "udp", "ip..." as "ip"; any other name is unchanged.
std::string ReduceNetwork(std::string_view network);

class ProxyOutbound : public OutboundAdapter,
                      public adapter::Service,
                      public adapter::InterfaceUpdateListener {
 public:
  struct Common {
    option::DialerOptions dialer;
    option::ServerOptions server;
    option::NetworkList network;
    std::optional<option::OutboundTLSOptions> tls;
    std::optional<option::OutboundMultiplexOptions> multiplex;
    std::optional<option::V2RayTransportOptions> transport;
  };

  ~ProxyOutbound() override;

  // Outer dials: with multiplexing, log "outbound multiplex connection to " / "outbound
  // multiplex packet connection to " and the destination and dial through the multiplex
  // client; without, log "outbound connection to " / "outbound packet connection to " and use
  // the protocol dialer. Other networks fail with "unknown network: " and the name given.
  // Dial, TLS and transport failures are unchanged.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  // Service: nothing to start; `Close` closes the multiplex client, then the transport,
  // reporting the last failure.
  Status Start() override { return Ok(); }
  Status Close() override;
  // Closes the transport (its pooled connections), then resets the multiplex client.
  void InterfaceUpdated() override;

  bool has_tls() const { return tls_config_ != nullptr; }
  const Destination& server_addr() const { return server_addr_; }
  common::mux::Client* multiplex_client() const { return mux_.get(); }

 protected:
  ProxyOutbound(std::string protocol, adapter::Router* router,
                std::shared_ptr<log::ContextLogger> logger, std::string tag, const Common& common);
  // Builds the dialer chain, the TLS configuration and the transport client; the first failure
  // is returned (a transport's as "create client transport: " and its type, with the cause).
  Status Init(const Context& ctx, const Common& common);
  // Builds the multiplex client (none unless enabled); its failure is returned as it came.
  Status InitMultiplex(const Common& common);

  // The proxied connection on `conn` for network "tcp" (a stream) or "udp" (a packet
  // connection to `destination`; the protocol dialer binds it for DialContext).
  virtual Result<adapter::StreamPtr> OpenStream(adapter::StreamPtr conn,
                                                const Destination& destination) = 0;
  virtual Result<adapter::PacketConnPtr> OpenPacket(adapter::StreamPtr conn,
                                                    const Destination& destination) = 0;
  // The datagram connection of `ListenPacket`: `OpenPacket`'s, unless the protocol's datagram
  // dials and listens differ (VMess dials plain UDP whatever its packet encoding).
  virtual Result<adapter::PacketConnPtr> OpenListenPacket(adapter::StreamPtr conn,
                                                          const Destination& destination) {
    return OpenPacket(std::move(conn), destination);
  }
  // Whether the protocol dialer logs its dials too (VLESS does).
  virtual bool ProtocolDialerLogs() const { return false; }

  // The fresh server connection of one protocol dial.
  asio::awaitable<Result<adapter::StreamPtr>> ServerConnection(const Context& ctx,
                                                               const Destination& destination);

 private:
  class ProtocolDialer;

  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_addr_;
  common::tls::ConfigPtr tls_config_;
  std::shared_ptr<adapter::V2RayClientTransport> transport_;
  std::unique_ptr<ProtocolDialer> protocol_dialer_;
  std::shared_ptr<common::mux::Client> mux_;
};

}  // namespace tarvex::outbound::proxy
