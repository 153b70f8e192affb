#pragma once

// Key and certificate making, shared by GenerateKeyPair and the server's insecure mode.

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "tarvex/common/tls/certificate.h"

namespace tarvex::common::tls::internal {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

// A new 2048-bit RSA key from the system's secure random source.
Result<KeyPtr> NewRSAKey();

// A self-signed server certificate over `key` (see GenerateKeyPair for its fields).
Result<X509Ptr> SelfSigned(EVP_PKEY* key, std::string_view server_name,
                           std::chrono::system_clock::time_point now,
                           std::chrono::system_clock::time_point expiry);

}  // namespace tarvex::common::tls::internal
