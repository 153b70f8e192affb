#pragma once

// Client TLS: the choice of client kind from an outbound's `tls` options, the standard
// (OpenSSL) kind, the handshake with its time limit, and a dialer that speaks TLS.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/tls.h"

namespace tarvex::common::tls {

// The time limit of `ClientHandshake` and `ServerHandshake`.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};

enum class ClientKind { kStandard, kECH, kReality, kUTLS };

// The kind `NewClient` builds for enabled options: ECH, then Reality, then uTLS (each when its
// block is present and enabled), else the standard kind.
ClientKind SelectClientKind(const option::OutboundTLSOptions& options);

// Builds a client configuration of one kind from the context, the server address text and the
// options.
using ClientFactory =
    std::function<Result<ConfigPtr>(const Context& ctx, std::string_view server_address,
                                    const option::OutboundTLSOptions& options)>;

// Installs (or, with an empty function, removes) the builder of a kind other than the
// standard one. Until a kind is installed, `NewClient` fails for it with "ECH client is not
// included in this build", "reality client is not included in this build" or "uTLS client is
// not included in this build". Thread-safe; meant to run before outbounds are built.
void RegisterClientFactory(ClientKind kind, ClientFactory factory);

// The configuration for an outbound's `tls` block: nullptr and no error when `enabled` is
// false; otherwise the kind of `SelectClientKind`.
Result<ConfigPtr> NewClient(const Context& ctx, std::string_view server_address,
                            const option::OutboundTLSOptions& options);

// The standard kind. Failures: "missing server_name or insecure=true", "parse min_version: ..."
// / "parse max_version: ...", "unknown cipher_suite: NAME", "read certificate: ...",
// "failed to parse certificate:" and the reason (the inline text after two line feeds; for a
// file its path, never its content), "invalid ALPN protocol: NAME".
Result<ConfigPtr> NewSTDClient(const Context& ctx, std::string_view server_address,
                               const option::OutboundTLSOptions& options);

// The server name every client kind derives: `server_name`, else the address when it is not
// empty and not an IP literal, else empty.
std::string DeriveServerName(std::string_view server_address,
                             const option::OutboundTLSOptions& options);

// Runs the client handshake on `conn` (which the result then owns) within `timeout` and the
// caller's context; on failure `conn` is closed and only the error returned (the context's
// error when the limit passed or the caller cancelled). The connection comes out as a
// read-waiting one (badtls::NewReadWaitConn) when its kind is one, as the standard kind is.
asio::awaitable<Result<ConnPtr>> ClientHandshake(
    Context ctx, adapter::StreamPtr conn, ConfigPtr config,
    std::chrono::milliseconds timeout = kHandshakeTimeout);

// A dialer that dials "tcp" through `inner` and returns the TLS connection of `config`'s
// handshake. Other networks and `ListenPacket` fail with `ErrInvalidArgument()`.
class Dialer final : public adapter::Dialer {
 public:
  Dialer(std::shared_ptr<adapter::Dialer> inner, ConfigPtr config);

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

 private:
  std::shared_ptr<adapter::Dialer> inner_;
  ConfigPtr config_;
};

// `inner` itself when TLS is not enabled, else a `Dialer` around it (errors of `NewClient`
// returned as they are).
Result<std::shared_ptr<adapter::Dialer>> NewDialerFromOptions(
    const Context& ctx, std::shared_ptr<adapter::Dialer> inner, std::string_view server_address,
    const option::OutboundTLSOptions& options);

}  // namespace tarvex::common::tls
