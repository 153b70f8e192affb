#pragma once

// The local proxy inbounds: "mixed" (HTTP proxy and SOCKS on one port, told apart by the first
// byte), "http" (HTTP proxy, optionally behind TLS) and "socks" (SOCKS 4, 4a and 5). All listen
// on TCP only, refuse packet connections with ErrInvalidArgument(), and route every proxied
// connection through `NewUserConnection` / `StreamUserPacketConnection` of the listener base.
//
// Handshakes run under a read deadline of kHandshakeTimeout (the TLS handshake of "http" under
// its own 15 s limit).

#include <chrono>
#include <memory>

#include "tarvex/common/tls/config.h"
#include "tarvex/common/uot/uot.h"
#include "tarvex/inbound/auth.h"
#include "tarvex/inbound/inbound_adapter.h"
#include "tarvex/option/inbound_records.h"

namespace tarvex::inbound {

inline constexpr std::chrono::seconds kHandshakeTimeout{30};

class LocalProxy : public InboundAdapter {
 public:
  enum class Kind { kMixed, kHTTP, kSocks };

  // "http" starts its TLS configuration first ("create TLS config: " and the cause).
  Status Start() override;
  // "http" closes its TLS configuration after the base; the results joined.
  Status Close() override;

  // InjectableInbound implementation.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewMixed(const BuildArgs& args);
  friend Result<std::shared_ptr<adapter::Inbound>> NewHTTP(const BuildArgs& args);
  friend Result<std::shared_ptr<adapter::Inbound>> NewSocks(const BuildArgs& args);
  LocalProxy(const BuildArgs& args, Kind kind, option::ListenOptions listen,
             const std::vector<option::AuthUser>& users);

  // Routes through the UDP-over-TCP router around the engine's router, so a client may carry
  // UDP in a stream to the UDP-over-TCP destination.
  void UseUoTRouter(const BuildArgs& args);
  // The handshake of one connection, with the hand-over's handler and first record made.
  asio::awaitable<Status> Serve(Context ctx, adapter::StreamPtr conn,
                                std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                adapter::ConnectionMetadata start);

  const Kind kind_;
  std::shared_ptr<const Authenticator> authenticator_;
  common::tls::ServerConfigPtr tls_config_;
  std::shared_ptr<common::uot::Router> uot_router_;
};

// The constructors of the registry. "mixed" and "socks" never fail; "http" fails only when its
// TLS server configuration cannot be built (that error, unchanged). A "tls" block on "mixed" is
// accepted and has no effect; the inbound logs a warning saying so.
Result<std::shared_ptr<adapter::Inbound>> NewMixed(const BuildArgs& args);
Result<std::shared_ptr<adapter::Inbound>> NewHTTP(const BuildArgs& args);
Result<std::shared_ptr<adapter::Inbound>> NewSocks(const BuildArgs& args);

}  // namespace tarvex::inbound
