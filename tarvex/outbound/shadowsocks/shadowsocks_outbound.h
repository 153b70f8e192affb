#pragma once

// The "shadowsocks" outbound: routed connections to a Shadowsocks server with one of the
// methods of method.h. TCP reaches the server through the SIP003 plug-in when one is
// configured (sip003/plugin.h), else through the dialer chain; UDP always goes straight to
// `server`:`server_port` through the dialer chain. Every dial opens a fresh server connection.
//
// On top, either UDP-over-TCP (`udp_over_tcp` enabled: udp goes as streams through the
// protocol dialer, and `multiplex` is ignored) or stream multiplexing (`multiplex` enabled:
// every dial goes through the multiplex client, whose sessions the protocol dialer opens).

#include <memory>
#include <string>

#include "tarvex/adapter/lifecycle.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/common/uot/uot.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/outbound.h"
#include "tarvex/outbound/shadowsocks/method.h"
#include "tarvex/transport/sip003/plugin.h"

namespace tarvex::outbound::shadowsocks {

class Shadowsocks final : public OutboundAdapter,
                          public adapter::Service,
                          public adapter::InterfaceUpdateListener {
 public:
  // Use `NewShadowsocks`.
  Shadowsocks(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
              const option::ShadowsocksOutboundOptions& options, shadowsocks::MethodPtr method,
              std::shared_ptr<adapter::Dialer> dialer,
              std::shared_ptr<transport::sip003::Plugin> plugin);
  ~Shadowsocks() override;

  // Dialer implementation. With a multiplex client: tcp logs "outbound multiplex connection
  // to " and udp "outbound multiplex packet connection to " with the destination, and the
  // client dials. Otherwise tcp logs "outbound connection to " and uses the protocol dialer;
  // udp with UDP-over-TCP logs "outbound UoT connect packet connection to " and gives a
  // datagram stream over it; udp without logs "outbound packet connection to " and gives the
  // method's packet connection bound to the destination. Other networks fail with "unknown
  // network: " and the name, unlogged.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  // Through the multiplex client ("outbound multiplex packet connection to "), else UDP over
  // TCP ("outbound UoT packet connection to "), else the method's packet connection ("outbound
  // packet connection to "); each packet names its destination.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  const shadowsocks::Method& method() const { return *method_; }
  const Destination& server_addr() const { return server_addr_; }
  bool has_plugin() const { return plugin_ != nullptr; }
  common::mux::Client* multiplex_client() const { return mux_.get(); }
  common::uot::Client* uot_client() const { return uot_.get(); }

  // Service: nothing to start; `Close` closes the multiplex client when there is one.
  Status Start() override { return Ok(); }
  Status Close() override;
  // Resets the multiplex client (its sessions are dropped; later dials open new ones).
  void InterfaceUpdated() override;

  // Sets up UDP-over-TCP with `version`, or the multiplex client from `options` (none when
  // they are not enabled). Called once by `NewShadowsocks`.
  void EnableUoT(uint8_t version);
  Status EnableMultiplex(const option::OutboundMultiplexOptions& options);

 private:
  class ProtocolDialer;

  // The protocol dialer: a fresh server connection with the method on it.
  asio::awaitable<Result<adapter::StreamPtr>> ProtocolDial(const Context& ctx,
                                                           std::string_view family,
                                                           std::string_view network,
                                                           const Destination& destination);
  // A fresh "udp" connection to the server with the method's packet connection on it.
  asio::awaitable<Result<adapter::PacketConnPtr>> ProtocolListenPacket(const Context& ctx);

  shadowsocks::MethodPtr method_;
  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_addr_;
  std::shared_ptr<transport::sip003::Plugin> plugin_;
  std::unique_ptr<ProtocolDialer> protocol_dialer_;
  std::shared_ptr<common::mux::Client> mux_;
  std::unique_ptr<common::uot::Client> uot_;
};

// Builds the outbound. Failures in order, each unchanged: the method's ("unknown method: "
// and the name, the 2022 key errors), the dialer chain's, the plug-in's ("parse plugin_opts: "
// ..., "plugin not found: " and the name, the plug-ins' own), then the multiplex client's
// ("brutal: invalid upload speed", "unknown protocol: " ...) when UDP-over-TCP is off.
Result<std::shared_ptr<Shadowsocks>> NewShadowsocks(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    std::string tag, const option::ShadowsocksOutboundOptions& options);

// Registers the "shadowsocks" constructor with the outbound registry.
void RegisterShadowsocks();

}  // namespace tarvex::outbound::shadowsocks
