#pragma once

// Server TLS for inbounds and server transports: the standard (OpenSSL) server configuration
// with certificates from PEM text or files (followed while it runs), self-signed certificates
// in insecure mode, the handshake with its time limit, and a listener whose connections run
// their handshake on first use.

#include <chrono>
#include <functional>
#include <memory>

#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/tls.h"

namespace tarvex::common::tls {

// Builds the ECH server kind.
using ServerFactory = std::function<Result<ServerConfigPtr>(
    const Context& ctx, std::shared_ptr<log::ContextLogger> logger,
    const option::InboundTLSOptions& options)>;

// Installs (or, with an empty function, removes) the ECH server builder. Thread-safe; meant to
// run before inbounds are built.
void RegisterECHServerFactory(ServerFactory factory);

// nullptr and no error when `enabled` is false; for an enabled `ech` block the ECH server
// ("ECH server is not included in this build" until one is installed); "reality server is not
// included in this build, rebuild with -tags with_reality_server" for an enabled `reality` block;
// else `NewSTDServer`.
Result<ServerConfigPtr> NewServer(const Context& ctx, std::shared_ptr<log::ContextLogger> logger,
                                  const option::InboundTLSOptions& options);

// The standard server. Construction failures: "ACME is not included in this build, rebuild
// with -tags with_acme", "parse min_version: ..." / "parse max_version: ...", "unknown
// cipher_suite: NAME", "read certificate: ...", "read key: ...", "missing certificate",
// "missing key", "parse x509 key pair: ...".
//
// With `insecure` and neither certificate nor key, every handshake presents a fresh
// self-signed certificate for the name the client asked for (empty without SNI), valid from
// one hour before to one hour after the handshake. The RSA key under those certificates is
// made once per configuration, so that clients cannot make the server generate keys.
//
// `Start` watches `certificate_path` and `key_path` (when set) and reloads the pair 100 ms
// after the last change of either file; a reload failure is logged and keeps the pair in use.
// `logger` may be null.
Result<ServerConfigPtr> NewSTDServer(const Context& ctx, std::shared_ptr<log::ContextLogger> logger,
                                     const option::InboundTLSOptions& options);

// Runs the server handshake on `conn` (which the result then owns) within `timeout` and the
// caller's context; on failure `conn` is closed and only the error returned. The connection
// comes out as a read-waiting one when its kind is one, as for `ClientHandshake`.
asio::awaitable<Result<ConnPtr>> ServerHandshake(
    Context ctx, adapter::StreamPtr conn, ServerConfigPtr config,
    std::chrono::milliseconds timeout = kHandshakeTimeout);

// A listener whose accepted connections are server TLS connections of `config` that run
// their handshake on their first read or write (no time limit of their own: a read deadline
// set on the connection also bounds the handshake). `Accept` errors of `inner` pass unchanged.
adapter::ListenerPtr NewListener(adapter::ListenerPtr inner, ServerConfigPtr config);

}  // namespace tarvex::common::tls
