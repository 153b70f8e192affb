#pragma once

// The VMess outbound: routed connections to a VMess server, one fresh server connection each
// (TLS when the `tls` block is enabled), with the AEAD request header. An empty `security`
// means "auto", which becomes "zero" over enabled TLS. Streams and plain UDP are carried.
// Not included in this build (construction fails with the text given): the legacy header
// (`alter_id` above 0: "vmess: legacy header (alter_id > 0) is not included in this build"),
// the "aes-128-cfb" body ("vmess: unsupported security type: aes-128-cfb"), and
// `global_padding` / `authenticated_length` ("vmess: <key> is not included in this build").
// Datagrams always travel as plain VMess UDP to the one destination: the "xudp" and
// "packetaddr" encodings are accepted as names but not included in this build.

#include <memory>
#include <string>

#include "tarvex/outbound/trojan/proxy_outbound.h"
#include "tarvex/outbound/vmess/protocol.h"

namespace tarvex::outbound {

class VMess final : public ProxyOutbound {
 public:
  VMess(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
        const option::VMessOutboundOptions& options);

  vmess::Security security() const { return security_; }

 private:
  friend Result<std::shared_ptr<VMess>> NewVMess(const Context&, adapter::Router*,
                                                 std::shared_ptr<log::ContextLogger>, std::string,
                                                 const option::VMessOutboundOptions&);
  Result<adapter::StreamPtr> OpenStream(adapter::StreamPtr conn,
                                        const Destination& destination) override;
  Result<adapter::PacketConnPtr> OpenPacket(adapter::StreamPtr conn,
                                            const Destination& destination) override;

  vmess::Bytes16 cmd_key_{};
  vmess::Security security_ = vmess::Security::kAES128GCM;
  std::string packet_encoding_;
};

// Builds a VMess outbound. Failures in order: the dialer chain's, the TLS configuration's,
// "unknown packet encoding: " and the value, "invalid uuid: " and the text, the security
// name's, and the lines above.
Result<std::shared_ptr<VMess>> NewVMess(const Context& ctx, adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::VMessOutboundOptions& options);

// Registers the "vmess" constructor with the outbound registry.
void RegisterVMess();

}  // namespace tarvex::outbound
