/*
 * Ties the HTTP proxy client to the outbound interface. Registration stores a constructor that
 * reads the options and calls the builder, which stacks the dialer chain, the TLS dialer and the
 * client in that order. At run time a dial tags the context's metadata, logs, and leaves the
 * exchange to the client; packet calls are refused here without reaching it.
 */
#include "tarvex/outbound/http/http_outbound.h"

#include "tarvex/adapter/context.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/start_up.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/outbound/forward.h"

namespace tarvex::outbound::http {

HTTP::HTTP(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
           const option::HTTPOutboundOptions& options, std::shared_ptr<http::Client> client)
    : OutboundAdapter("http", {"tcp"}, router, std::move(logger), std::move(tag),
                      DetourDependencies(options.dialer.detour)),
      client_(std::move(client)) {}

asio::awaitable<Result<adapter::StreamPtr>> HTTP::DialContext(Context ctx, std::string_view network,
                                                              Destination destination) {
  // The metadata belongs to the extended context, so the log line and the client must both be
  // given that context and not the original one.
  auto [extended, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = Tag();
  metadata->destination = destination;
  // The logger is optional, so it is tested before use.
  if (logger()) logger()->InfoContext(extended, "outbound connection to ", destination);
  co_return co_await client_->DialContext(extended, network, destination);
}

asio::awaitable<Result<adapter::PacketConnPtr>> HTTP::ListenPacket(Context, Destination) {
  co_return common::tls::ErrInvalidArgument();
}

asio::awaitable<Status> HTTP::NewConnection(Context ctx, adapter::StreamPtr conn,
                                            adapter::InboundContext metadata) {
  // This is a plain function that hands on the forwarder's awaitable; this outbound is passed by
  // reference and has to outlive it.
  return outbound::NewConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

asio::awaitable<Status> HTTP::NewPacketConnection(Context, adapter::PacketConnPtr conn,
                                                  adapter::InboundContext) {
  // The connection was handed over with the call, so it is closed before the refusal is returned.
  conn->Close();
  co_return common::tls::ErrInvalidArgument();
}

Result<std::shared_ptr<HTTP>> NewHTTP(const Context& ctx, adapter::Router* router,
                                      std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                      const option::HTTPOutboundOptions& options) {
  TVX_ASSIGN_OR_RETURN(auto chain, common::dialer::New(router, options.dialer));
  // The TLS layer takes over the chain and is built even without a `tls` block, in which case
  // default options are passed. The server name from the options goes along with them.
  TVX_ASSIGN_OR_RETURN(auto dialer, common::tls::NewDialerFromOptions(
                                        ctx, std::move(chain), options.server.server,
                                        options.tls.value_or(option::OutboundTLSOptions{})));
  auto client =
      std::make_shared<http::Client>(std::move(dialer), options.server.Build(), options.username,
                                     options.password, options.path, options.headers.Build());
  return std::make_shared<HTTP>(router, std::move(logger), std::move(tag), options,
                                std::move(client));
}

TVX_START_UP void RegisterHTTP() {
  Register("http", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    // Defaults stay in force when no options are given or when they hold no HTTP record; neither
    // case is an error at this point.
    option::HTTPOutboundOptions options;
    if (args.options != nullptr) {
      if (const auto* record = args.options->Get<option::HTTPOutboundOptions>()) {
        options = *record;
      }
    }
    TVX_ASSIGN_OR_RETURN(auto outbound,
                         NewHTTP(args.ctx, args.router, args.logger, args.tag, options));
    // The result type differs from the builder's, so the pointer is converted to the interface
    // pointer explicitly.
    return adapter::OutboundPtr(std::move(outbound));
  });
}

}  // namespace tarvex::outbound::http
