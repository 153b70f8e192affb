/*
 * Turns configured options into a VMess outbound and wraps each server connection in the client
 * type that fits the request. NewVMess validates the options and fills one ClientOptions object,
 * which every stream and packet connection opened later shares by pointer. Streams and plain
 * datagrams carry the caller's destination in the request header, while the packet encodings put a
 * marker destination there and name the real peer inside the body.
 */
#include "tarvex/outbound/vmess/vmess.h"

#include "tarvex/common/muxcool/muxcool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/start_up.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/outbound/vless/protocol.h"
#include "tarvex/outbound/vmess/client.h"

namespace tarvex::outbound::vmess {

namespace {

// The list is positional, so its order has to follow the fields of Common.
proxy::ProxyOutbound::Common CommonOf(const option::VMessOutboundOptions& options) {
  return {options.dialer, options.server,    options.network,
          options.tls,    options.multiplex, options.transport};
}

}  // namespace

// `options_` starts with defaults only; NewVMess fills it in before it hands the outbound out.
VMess::VMess(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
             const option::VMessOutboundOptions& options)
    : ProxyOutbound("vmess", router, std::move(logger), std::move(tag), CommonOf(options)),
      options_(std::make_shared<vmess::ClientOptions>()) {}

Result<adapter::StreamPtr> VMess::OpenStream(adapter::StreamPtr conn,
                                             const Destination& destination) {
  return adapter::StreamPtr(
      std::make_shared<vmess::ClientConn>(std::move(conn), options_, destination));
}

Result<adapter::PacketConnPtr> VMess::OpenPacket(adapter::StreamPtr conn,
                                                 const Destination& destination) {
  return adapter::PacketConnPtr(
      std::make_shared<vmess::ClientPacketConn>(std::move(conn), options_, destination));
}

Result<adapter::PacketConnPtr> VMess::OpenListenPacket(adapter::StreamPtr conn,
                                                       const Destination& destination) {
  namespace packetencoding = common::packetencoding;
  switch (encoding_) {
    case packetencoding::Encoding::kNone:
      break;
    case packetencoding::Encoding::kPacketAddr:
      // The refusal comes before a packet connection has taken `conn` over, so it is closed here.
      if (auto status = packetencoding::CheckPacketAddr(destination); !status.ok()) {
        conn->Close();
        return status.error();
      }
      // The header names only the marker; `destination` has served its purpose once it is checked,
      // as each datagram carries its own address.
      return packetencoding::NewPacketAddrConn(std::make_shared<vmess::ClientPacketConn>(
          std::move(conn), options_, packetencoding::PacketAddrDestination()));
    case packetencoding::Encoding::kXUDP:
      // XUDP frames need a byte stream, hence ClientConn and not ClientPacketConn. The real
      // destination goes to the framing layer.
      return packetencoding::NewXUDPConn(
          std::make_shared<vmess::ClientConn>(
              std::move(conn), options_,
              Destination(std::string(common::muxcool::kMarkerDomain),
                          common::muxcool::kMarkerPort),
              vmess::kCommandMux),
          destination);
  }
  return OpenPacket(std::move(conn), destination);
}

Result<std::shared_ptr<VMess>> NewVMess(const Context& ctx, adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::VMessOutboundOptions& options) {
  auto outbound = std::make_shared<VMess>(router, std::move(logger), std::move(tag), options);
  // The order of the steps from here on decides which error is reported when several options are
  // wrong.
  TVX_RETURN_IF_ERROR(outbound->Init(ctx, CommonOf(options)));
  TVX_RETURN_IF_ERROR(outbound->InitMultiplex(CommonOf(options)));
  TVX_ASSIGN_OR_RETURN(outbound->encoding_,
                       common::packetencoding::ParseEncoding(options.packet_encoding));
  auto& client = *outbound->options_;
  if (auto time = ServiceFromContext<common::tls::TimeService>(ctx)) {
    client.clock = [time] {
      return std::chrono::duration_cast<std::chrono::seconds>(time->Now().time_since_epoch())
          .count();
    };
  }
  client.global_padding = options.global_padding;
  client.authenticated_length = options.authenticated_length;
  std::string security = options.security.empty() ? "auto" : options.security;
  // Only "auto" gives way to TLS; a security named outright is kept. Empty over TLS becomes
  // "auto", then "zero"; empty without TLS reaches ParseSecurity as "auto" and gives AES-128-GCM.
  if (security == "auto" && outbound->has_tls()) security = "zero";
  TVX_ASSIGN_OR_RETURN(client.security, vmess::ParseSecurity(security));
  TVX_ASSIGN_OR_RETURN(auto user, vless::ParseUUID(options.uuid));
  client.cmd_key = vmess::CommandKey(user);
  if (options.alter_id > 0) {
    // AlterIDs takes 16 bits, so 65536 would be cut to 0 by the cast below. At 0 or less the list
    // stays as it was and no alter id is derived.
    if (options.alter_id > 0xFFFF) return Error::New("vmess: alter_id out of range");
    client.alter_ids = vmess::AlterIDs(user, static_cast<uint16_t>(options.alter_id));
  }
  return outbound;
}

TVX_START_UP void RegisterVMess() {
  Register("vmess", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::VMessOutboundOptions options;
    // Options that are absent or of another type leave the defaults, which NewVMess then judges
    // like any other configuration.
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

}  // namespace tarvex::outbound::vmess
