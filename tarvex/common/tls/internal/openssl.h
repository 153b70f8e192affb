#pragma once

// OpenSSL helpers shared by the client and server configurations.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/option/codec.h"

namespace tarvex::common::tls::internal {

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// A new context of `method` with the settings every configuration shares (no renegotiation,
// no compression); a failure carries OpenSSL's reason.
Result<SslCtxPtr> NewSslCtx(const SSL_METHOD* method);

// "prefix: reason" of the oldest error in OpenSSL's queue (or `fallback`), clearing the queue.
Error TakeOpenSSLError(std::string_view prefix, std::string_view fallback = "unknown error");

// A cipher suite the standard kind accepts by name.
struct CipherSuite {
  const char* name;     // IANA name
  uint16_t id;          // IANA number
  const char* openssl;  // OpenSSL's name
  bool tls13;
};

// The secure suite called exactly `name`, or nullptr.
const CipherSuite* FindSecureCipherSuite(std::string_view name);

// Restricts `ctx` to the named suites in their order: the TLS 1.2 ones when any is named, the
// TLS 1.3 ones when any is named. "unknown cipher_suite: NAME" for a name that is not secure.
Status ApplyCipherSuites(SSL_CTX* ctx, const std::vector<std::string>& names);

// Parses `min_version` and `max_version` (when not empty) and applies them.
Status ApplyVersions(SSL_CTX* ctx, std::string_view min_version, std::string_view max_version);

// Every "CERTIFICATE" block of `pem` that parses (others are skipped).
std::vector<std::shared_ptr<X509>> ParsePEMCertificates(std::string_view pem);

// The items joined with a line feed.
std::string JoinLines(const option::Listable<std::string>& items);

// The content of a file of at most 16 MiB; failures read "open PATH: reason" or
// "read PATH: reason".
Result<std::string> ReadSmallFile(const std::string& path);

// ALPN wire form (length-prefixed names); "invalid ALPN protocol: NAME" for an empty name or
// one longer than 255 bytes.
Result<std::string> AlpnWire(const std::vector<std::string>& protos);

// True when `text` is an IPv4 or IPv6 literal.
bool IsIPLiteral(std::string_view text);

}  // namespace tarvex::common::tls::internal
