#pragma once

// DNS over QUIC (RFC 9250): "quic://host[:port]", port 853.
//
// One QUIC connection (ALPN "doq") is opened through the server's dialer and kept; each query
// goes on a stream of its own as a two-byte length and the message with id 0, the stream's end
// follows it, and the answer comes back the same way. The certificate is verified against the
// system's roots (SSL_CERT_FILE is honoured) for the address's host; there is no way to skip
// verification. A kept connection that has ended is replaced by a new one; `Reset` and `Close`
// close it (`Close` for good).

#include <memory>

#include "tarvex/common/error.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns::quic {

inline constexpr uint16_t kDefaultPort = 853;

// Builds the server for a "quic://" address. Fails with "invalid server address" for a bad
// host or port and with "missing dialer" when the options carry none.
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options);

// Registers the "quic" scheme with `dns::RegisterTransport`.
void RegisterTransport();

}  // namespace tarvex::dns::quic
