/*
 * Supplies the trojan protocol for the common proxy outbound and makes it available under the type
 * name "trojan". The registered constructor fetches the options record and calls NewTrojan, which
 * constructs the object and then runs its fallible set-up steps. Later dials in the base class
 * come back here through OpenStream and OpenPacket, both of which wrap the server connection with
 * the stored key.
 */
#include "tarvex/outbound/trojan/trojan.h"

#include "tarvex/common/start_up.h"
#include "tarvex/transport/trojan/client.h"

namespace tarvex::outbound::trojan {

namespace {

// The initialiser is positional, so its order must follow the fields of `Common`.
proxy::ProxyOutbound::Common CommonOf(const option::TrojanOutboundOptions& options) {
  return {options.dialer, options.server,    options.network,
          options.tls,    options.multiplex, options.transport};
}

}  // namespace

Trojan::Trojan(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
               const option::TrojanOutboundOptions& options)
    : ProxyOutbound("trojan", router, std::move(logger), std::move(tag), CommonOf(options)),
      key_(transport::trojan::Key(options.password)) {}

Result<adapter::StreamPtr> Trojan::OpenStream(adapter::StreamPtr conn,
                                              const Destination& destination) {
  return adapter::StreamPtr(
      std::make_shared<transport::trojan::ClientConn>(std::move(conn), key_, destination));
}

// The destination is unused because each packet brings its own.
Result<adapter::PacketConnPtr> Trojan::OpenPacket(adapter::StreamPtr conn, const Destination&) {
  return adapter::PacketConnPtr(
      std::make_shared<transport::trojan::ClientPacketConn>(std::move(conn), key_));
}

Result<std::shared_ptr<Trojan>> NewTrojan(const Context& ctx, adapter::Router* router,
                                          std::shared_ptr<log::ContextLogger> logger,
                                          std::string tag,
                                          const option::TrojanOutboundOptions& options) {
  auto outbound = std::make_shared<Trojan>(router, std::move(logger), std::move(tag), options);
  // Either step returns its error at once, and the half-built outbound is then released with its
  // last shared pointer.
  TVX_RETURN_IF_ERROR(outbound->Init(ctx, CommonOf(options)));
  TVX_RETURN_IF_ERROR(outbound->InitMultiplex(CommonOf(options)));
  return outbound;
}

TVX_START_UP void RegisterTrojan() {
  Register("trojan", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::TrojanOutboundOptions options;
    if (args.options != nullptr) {
      // With no record, or one of another type, the default options stay in place and construction
      // still goes ahead.
      if (const auto* record = args.options->Get<option::TrojanOutboundOptions>()) {
        options = *record;
      }
    }
    TVX_ASSIGN_OR_RETURN(auto outbound,
                         NewTrojan(args.ctx, args.router, args.logger, args.tag, options));
    return adapter::OutboundPtr(std::move(outbound));
  });
}

}  // namespace tarvex::outbound::trojan
