#pragma once

// The VMess outbound: routed connections to a VMess server, one fresh server connection each
// (TLS when the `tls` block is enabled). The request header is the AEAD one, or the legacy one
// authenticated by an alter id when `alter_id` is above 0. An empty `security` means "auto",
// which becomes "zero" over enabled TLS. The sealed kinds mask their chunk lengths;
// `global_padding` adds padding to every chunk and `authenticated_length` seals the lengths.
// "aes-128-cfb" is the legacy body: FNV-1a checked chunks inside one AES-128-CFB stream each
// way, lengths masked (and padded with `global_padding`); `authenticated_length` does not apply
// to it.
// Datagram dials travel as plain VMess UDP to their destination. Datagram connections
// (`ListenPacket`) take `packet_encoding`: plain UDP (the empty text), XUDP ("xudp": a stream
// of the multiplex command whose frames name each datagram's peer) or the packet-address
// encoding ("packetaddr": plain UDP to the marker destination, each datagram naming its IP
// peer; a domain destination fails).

#include <memory>
#include <string>

#include "tarvex/common/packetencoding/packetencoding.h"
#include "tarvex/outbound/proxy/proxy_outbound.h"
#include "tarvex/outbound/vmess/client.h"

namespace tarvex::outbound::vmess {

class VMess final : public proxy::ProxyOutbound {
 public:
  VMess(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
        const option::VMessOutboundOptions& options);

  vmess::Security security() const { return options_->security; }
  const vmess::ClientOptions& client_options() const { return *options_; }

 private:
  friend Result<std::shared_ptr<VMess>> NewVMess(const Context&, adapter::Router*,
                                                 std::shared_ptr<log::ContextLogger>, std::string,
                                                 const option::VMessOutboundOptions&);
  Result<adapter::StreamPtr> OpenStream(adapter::StreamPtr conn,
                                        const Destination& destination) override;
  Result<adapter::PacketConnPtr> OpenPacket(adapter::StreamPtr conn,
                                            const Destination& destination) override;
  Result<adapter::PacketConnPtr> OpenListenPacket(adapter::StreamPtr conn,
                                                  const Destination& destination) override;

  std::shared_ptr<vmess::ClientOptions> options_;
  common::packetencoding::Encoding encoding_ = common::packetencoding::Encoding::kNone;
};

// Builds a VMess outbound. Failures in order: the dialer chain's, the TLS configuration's,
// "unknown packet encoding: " and the value, "invalid uuid: " and the text, the security
// name's, and the lines above.
Result<std::shared_ptr<VMess>> NewVMess(const Context& ctx, adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::VMessOutboundOptions& options);

// Registers the "vmess" constructor with the outbound registry.
void RegisterVMess();

}  // namespace tarvex::outbound::vmess
