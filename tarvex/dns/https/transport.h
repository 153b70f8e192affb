#pragma once

// DNS over HTTPS (RFC 8484): "https://host[:port]/path", port 443; the address is the request
// URL.
//
// Each query is a POST of the message (id 0) with `Content-Type` and `Accept` set to
// "application/dns-message", sent through the server's dialer; HTTP/2 is offered by ALPN and
// HTTP/1.1 used when the server does not take it. The certificate is verified against the
// system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured); there is no way to skip it.
// A status other than 200 fails with "unexpected status: " and the code and reason
// ("unexpected status: 404 Not Found"). Idle connections are kept and used again; `Reset` and
// `Close` drop them.

#include <memory>

#include "tarvex/common/error.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns::https {

inline constexpr uint16_t kDefaultPort = 443;

// Builds the server for an "https://" address. Fails with "invalid server address" for a bad
// host or port and with "missing dialer" when the options carry none.
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options);

// Registers the "https" scheme with `dns::RegisterTransport`.
void RegisterTransport();

}  // namespace tarvex::dns::https
