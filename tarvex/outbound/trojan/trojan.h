#pragma once

// The trojan outbound: routed connections to a trojan server over a fresh server connection
// each (TLS when the `tls` block is enabled, or a stream transport), or over multiplexed
// sessions. Only the key of `password` is kept. Streams send
// the connect request with their first write; datagrams use the associate command and the
// packet framing, the request going out with the first packet and that packet's destination.

#include <memory>
#include <string>

#include "tarvex/outbound/proxy/proxy_outbound.h"

namespace tarvex::outbound::trojan {

class Trojan final : public proxy::ProxyOutbound {
 public:
  Trojan(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
         const option::TrojanOutboundOptions& options);

  const std::string& key() const { return key_; }

 private:
  friend Result<std::shared_ptr<Trojan>> NewTrojan(const Context&, adapter::Router*,
                                                   std::shared_ptr<log::ContextLogger>, std::string,
                                                   const option::TrojanOutboundOptions&);
  Result<adapter::StreamPtr> OpenStream(adapter::StreamPtr conn,
                                        const Destination& destination) override;
  Result<adapter::PacketConnPtr> OpenPacket(adapter::StreamPtr conn,
                                            const Destination& destination) override;

  std::string key_;
};

// Builds a trojan outbound: the failures of the dialer chain, the TLS configuration, the
// transport and the multiplex client, in that order (see proxy_outbound.h).
Result<std::shared_ptr<Trojan>> NewTrojan(const Context& ctx, adapter::Router* router,
                                          std::shared_ptr<log::ContextLogger> logger,
                                          std::string tag,
                                          const option::TrojanOutboundOptions& options);

// Registers the "trojan" constructor with the outbound registry.
void RegisterTrojan();

}  // namespace tarvex::outbound::trojan
