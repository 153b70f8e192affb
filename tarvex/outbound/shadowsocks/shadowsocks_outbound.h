#pragma once

// The "shadowsocks" outbound: routed connections to a Shadowsocks server with one of the
// methods of method.h. TCP reaches the server through the SIP003 plug-in when one is
// configured (sip003/plugin.h), else through the dialer chain; UDP always goes straight to
// `server`:`server_port` through the dialer chain. Every dial opens a fresh server connection.
//
// Multiplexing and UDP-over-TCP are not part of this build: an enabled `multiplex` fails
// construction with "multiplex is not included in this build" and an enabled `udp_over_tcp`
// with "udp over tcp is not included in this build".

#include <memory>
#include <string>

#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/outbound.h"
#include "tarvex/outbound/shadowsocks/method.h"
#include "tarvex/transport/sip003/plugin.h"

namespace tarvex::outbound {

class Shadowsocks final : public OutboundAdapter {
 public:
  // Use `NewShadowsocks`.
  Shadowsocks(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
              const option::ShadowsocksOutboundOptions& options, shadowsocks::MethodPtr method,
              std::shared_ptr<adapter::Dialer> dialer, std::shared_ptr<sip003::Plugin> plugin);

  // Dialer implementation. tcp logs "outbound connection to " and udp "outbound packet
  // connection to " with the destination; udp gives the method's packet connection bound to
  // the destination. Other networks fail with "unknown network: " and the name, unlogged.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  // Logs "outbound packet connection to "; the packet connection names each destination.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  const shadowsocks::Method& method() const { return *method_; }
  const Destination& server_addr() const { return server_addr_; }
  bool has_plugin() const { return plugin_ != nullptr; }

 private:
  // The protocol dialer: a fresh server connection with the method on it.
  asio::awaitable<Result<adapter::StreamPtr>> ProtocolDial(const Context& ctx,
                                                           std::string_view family,
                                                           std::string_view network,
                                                           const Destination& destination);

  shadowsocks::MethodPtr method_;
  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_addr_;
  std::shared_ptr<sip003::Plugin> plugin_;
};

// Builds the outbound. Failures in order, each unchanged: the method's ("unknown method: "
// and the name, the 2022 key errors), the dialer chain's, the plug-in's ("parse plugin_opts: "
// ..., "plugin not found: " and the name, the plug-ins' own), then the two lines above.
Result<std::shared_ptr<Shadowsocks>> NewShadowsocks(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    std::string tag, const option::ShadowsocksOutboundOptions& options);

// Registers the "shadowsocks" constructor with the outbound registry.
void RegisterShadowsocks();

}  // namespace tarvex::outbound
