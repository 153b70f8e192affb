#pragma once

// The VLESS outbound: routed connections to a VLESS server, one fresh server connection each
// (TLS when the `tls` block is enabled). Streams and plain UDP (`packet_encoding` "") are
// carried. Not included in this build: the "xtls-rprx-vision" flow (construction fails with
// "vless flow xtls-rprx-vision is not included in this build") and the "xudp" and
// "packetaddr" datagram encodings (construction succeeds; datagram dials fail with "packet
// encoding xudp is not included in this build" or the same for packetaddr). As no
// `packet_encoding` means "xudp", UDP needs an explicit empty `packet_encoding` for now.

#include <memory>
#include <string>

#include "tarvex/outbound/trojan/proxy_outbound.h"
#include "tarvex/outbound/vless/protocol.h"

namespace tarvex::outbound {

class VLESS final : public ProxyOutbound {
 public:
  enum class PacketEncoding { kNone, kPacketAddr, kXUDP };

  VLESS(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
        const option::VLESSOutboundOptions& options, vless::UUID user, PacketEncoding encoding);

  PacketEncoding packet_encoding() const { return encoding_; }

 private:
  friend Result<std::shared_ptr<VLESS>> NewVLESS(const Context&, adapter::Router*,
                                                 std::shared_ptr<log::ContextLogger>, std::string,
                                                 const option::VLESSOutboundOptions&);
  Result<adapter::StreamPtr> OpenStream(adapter::StreamPtr conn,
                                        const Destination& destination) override;
  Result<adapter::PacketConnPtr> OpenPacket(adapter::StreamPtr conn,
                                            const Destination& destination) override;

  vless::UUID user_;
  PacketEncoding encoding_;
};

// Builds a VLESS outbound. Failures in order: the dialer chain's, the TLS configuration's,
// "unknown packet encoding: " and the value, "invalid uuid: " and the text, "unsupported
// flow: " and the flow (and the Vision line above).
Result<std::shared_ptr<VLESS>> NewVLESS(const Context& ctx, adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::VLESSOutboundOptions& options);

// Registers the "vless" constructor with the outbound registry.
void RegisterVLESS();

}  // namespace tarvex::outbound
