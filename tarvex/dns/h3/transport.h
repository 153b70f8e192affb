#pragma once

// DNS over HTTPS over HTTP/3: "h3://host[:port]/path", port 443; the request URL is the address
// with the scheme "https".
//
// One QUIC connection (ALPN "h3") is opened through the server's dialer and kept, with HTTP/3
// on top. Each query is a POST of the message (id 0) with `Content-Type` and `Accept` set to
// "application/dns-message". The certificate is verified against the system's roots
// (SSL_CERT_FILE is honoured) for the address's host; there is no way to skip verification. A
// status other than 200 fails with "unexpected status: " and the code and reason
// ("unexpected status: 404 Not Found"). A kept connection that has ended is replaced by a new
// one; `Reset` and `Close` close it (`Close` for good).

#include <memory>

#include "tarvex/common/error.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns::h3 {

inline constexpr uint16_t kDefaultPort = 443;

// Builds the server for an "h3://" address. Fails with "invalid server address" for a bad host
// or port and with "missing dialer" when the options carry none.
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options);

// Registers the "h3" scheme with `dns::RegisterTransport`.
void RegisterTransport();

}  // namespace tarvex::dns::h3
