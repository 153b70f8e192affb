#pragma once

// The trojan outbound: routed connections to a trojan server over a fresh server connection
// each (TLS when the `tls` block is enabled). Only the key of `password` is kept. Streams send
// the connect request with their first write; datagrams use the associate command and the
// packet framing, the request going out with the first packet and that packet's destination.

#include <memory>
#include <string>

#include "tarvex/outbound/trojan/proxy_outbound.h"

namespace tarvex::outbound {

class Trojan final : public ProxyOutbound {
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

// Builds a trojan outbound: the dialer chain's failure, then the TLS configuration's, as they
// come (see proxy_outbound.h for transports and multiplexing).
Result<std::shared_ptr<Trojan>> NewTrojan(const Context& ctx, adapter::Router* router,
                                          std::shared_ptr<log::ContextLogger> logger,
                                          std::string tag,
                                          const option::TrojanOutboundOptions& options);

// Registers the "trojan" constructor with the outbound registry.
void RegisterTrojan();

}  // namespace tarvex::outbound
