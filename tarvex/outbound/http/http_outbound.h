#pragma once

// The "http" outbound: routed tcp connections through an HTTP proxy that accepts CONNECT,
// reached over TLS when the `tls` block is enabled (see client.h for the exchange). The
// `Network` list is "tcp" only.

#include <memory>
#include <string>

#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/http/client.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound::http {

class HTTP final : public OutboundAdapter {
 public:
  // Use `NewHTTP`.
  HTTP(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
       const option::HTTPOutboundOptions& options, std::shared_ptr<http::Client> client);

  // Dialer implementation. Logs "outbound connection to " and the destination for every
  // network, then the client's dial (tcp only). `ListenPacket` and `NewPacketConnection` fail
  // at once with `tls::ErrInvalidArgument()`.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

 private:
  std::shared_ptr<http::Client> client_;
};

// Builds the outbound. Failures in order: the dialer chain's, the TLS configuration's.
Result<std::shared_ptr<HTTP>> NewHTTP(const Context& ctx, adapter::Router* router,
                                      std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                      const option::HTTPOutboundOptions& options);

// Registers the "http" constructor with the outbound registry.
void RegisterHTTP();

}  // namespace tarvex::outbound::http
