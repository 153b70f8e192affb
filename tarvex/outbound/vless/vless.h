#pragma once

// The VLESS outbound: routed connections to a VLESS server, one fresh server connection each
// (TLS when the `tls` block is enabled, or a stream transport), or multiplexed sessions.
// Datagrams travel as XUDP (also when `packet_encoding` is absent), in the packet-address
// encoding ("packetaddr", IP destinations only), or as plain VLESS UDP to one destination
// (the empty text). With the flow "xtls-rprx-vision" streams take the Vision flow (vision.h),
// which needs the outbound's own TLS layer: over a transport or without TLS opening a stream
// fails with "initialize vision" (caused by "vision: not a valid supported TLS connection: "
// and the connection's type). XUDP then rides the Vision flow too; plain UDP requests name the
// flow (servers refuse them).

#include <memory>
#include <string>

#include "tarvex/common/packetencoding/packetencoding.h"
#include "tarvex/outbound/proxy/proxy_outbound.h"
#include "tarvex/outbound/vless/protocol.h"

namespace tarvex::outbound::vless {

class VLESS final : public proxy::ProxyOutbound {
 public:
  using PacketEncoding = common::packetencoding::Encoding;

  VLESS(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
        const option::VLESSOutboundOptions& options, vless::UUID user, PacketEncoding encoding);

  PacketEncoding packet_encoding() const { return encoding_; }
  bool vision() const { return vision_; }

 private:
  friend Result<std::shared_ptr<VLESS>> NewVLESS(const Context&, adapter::Router*,
                                                 std::shared_ptr<log::ContextLogger>, std::string,
                                                 const option::VLESSOutboundOptions&);
  Result<adapter::StreamPtr> OpenStream(adapter::StreamPtr conn,
                                        const Destination& destination) override;
  Result<adapter::PacketConnPtr> OpenPacket(adapter::StreamPtr conn,
                                            const Destination& destination) override;
  bool ProtocolDialerLogs() const override { return true; }

  vless::UUID user_;
  PacketEncoding encoding_;
  bool vision_ = false;
};

// Builds a VLESS outbound. Failures in order: the dialer chain's, the TLS configuration's, the
// transport's, "unknown packet encoding: " and the value, "invalid uuid: " and the text,
// "unsupported flow: " and the flow, the multiplex client's.
Result<std::shared_ptr<VLESS>> NewVLESS(const Context& ctx, adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::VLESSOutboundOptions& options);

// Registers the "vless" constructor with the outbound registry.
void RegisterVLESS();

}  // namespace tarvex::outbound::vless
