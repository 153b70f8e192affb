#pragma once

// DNS over TLS (RFC 7858): "tls://host[:port]", port 853.
//
// Queries travel as over TCP (two-byte length, then the message) inside a TLS connection
// opened through the server's dialer. The certificate is verified against the system's roots
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) for the address's host: its name (also sent as
// SNI) or its IP address. There is no way to skip verification. Answered connections are kept
// and used again; `Reset` and `Close` drop them.

#include <memory>

#include "tarvex/common/error.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns::tls {

inline constexpr uint16_t kDefaultPort = 853;

// Builds the server for a "tls://" address. Fails with "invalid server address" for a bad
// host or port and with "missing dialer" when the options carry none.
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options);

// Registers the "tls" scheme with `dns::RegisterTransport`.
void RegisterTransport();

}  // namespace tarvex::dns::tls
