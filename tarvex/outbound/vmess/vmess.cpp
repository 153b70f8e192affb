#include "tarvex/outbound/vmess/vmess.h"

#include "tarvex/outbound/vless/protocol.h"
#include "tarvex/outbound/vmess/client.h"

namespace tarvex::outbound {

namespace {

ProxyOutbound::Common CommonOf(const option::VMessOutboundOptions& options) {
  return {options.dialer, options.server,    options.network,
          options.tls,    options.multiplex, options.transport};
}

}  // namespace

VMess::VMess(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
             const option::VMessOutboundOptions& options)
    : ProxyOutbound("vmess", router, std::move(logger), std::move(tag), CommonOf(options)),
      packet_encoding_(options.packet_encoding) {}

Result<adapter::StreamPtr> VMess::OpenStream(adapter::StreamPtr conn,
                                             const Destination& destination) {
  return adapter::StreamPtr(
      std::make_shared<vmess::ClientConn>(std::move(conn), cmd_key_, security_, destination));
}

Result<adapter::PacketConnPtr> VMess::OpenPacket(adapter::StreamPtr conn,
                                                 const Destination& destination) {
  return adapter::PacketConnPtr(
      std::make_shared<vmess::ClientPacketConn>(std::move(conn), cmd_key_, security_, destination));
}

Result<std::shared_ptr<VMess>> NewVMess(const Context& ctx, adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::VMessOutboundOptions& options) {
  auto outbound = std::make_shared<VMess>(router, std::move(logger), std::move(tag), options);
  TVX_RETURN_IF_ERROR(outbound->Init(ctx, CommonOf(options)));
  const std::string& encoding = options.packet_encoding;
  if (!encoding.empty() && encoding != "packetaddr" && encoding != "xudp") {
    return Error::New("unknown packet encoding: " + encoding);
  }
  if (options.global_padding) {
    return Error::New("vmess: global_padding is not included in this build");
  }
  if (options.authenticated_length) {
    return Error::New("vmess: authenticated_length is not included in this build");
  }
  std::string security = options.security.empty() ? "auto" : options.security;
  if (security == "auto" && outbound->has_tls()) security = "zero";
  TVX_ASSIGN_OR_RETURN(outbound->security_, vmess::ParseSecurity(security));
  if (options.alter_id > 0) {
    return Error::New("vmess: legacy header (alter_id > 0) is not included in this build");
  }
  TVX_ASSIGN_OR_RETURN(auto user, vless::ParseUUID(options.uuid));
  outbound->cmd_key_ = vmess::CommandKey(user);
  return outbound;
}

void RegisterVMess() {
  Register("vmess", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::VMessOutboundOptions options;
    if (args.options != nullptr) {
      if (const auto* record = args.options->Get<option::VMessOutboundOptions>()) {
        options = *record;
      }
    }
    TVX_ASSIGN_OR_RETURN(auto outbound,
                         NewVMess(args.ctx, args.router, args.logger, args.tag, options));
    return adapter::OutboundPtr(std::move(outbound));
  });
}

}  // namespace tarvex::outbound
