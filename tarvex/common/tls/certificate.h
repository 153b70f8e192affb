#pragma once

// Certificates and keys: PEM key pairs ready for the TLS server, and self-signed certificates
// for servers that run without configured ones.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tarvex/common/error.h"
#include "tarvex/common/tls/config.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
struct stack_st_X509;

namespace tarvex::common::tls {

// A parsed certificate chain with its private key. Immutable; share it freely.
class CertificatePair {
 public:
  CertificatePair(X509* leaf, stack_st_X509* chain, EVP_PKEY* key);  // takes ownership
  CertificatePair(const CertificatePair&) = delete;
  CertificatePair& operator=(const CertificatePair&) = delete;
  ~CertificatePair();

  X509* leaf() const { return leaf_; }
  // The certificates after the leaf (possibly empty, never null).
  stack_st_X509* chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }

 private:
  X509* leaf_;
  stack_st_X509* chain_;
  EVP_PKEY* key_;
};

using CertificatePairPtr = std::shared_ptr<const CertificatePair>;

// Parses a PEM certificate chain (leaf first) and a PEM private key (PKCS #8, PKCS #1 or SEC 1),
// and checks that the key belongs to the leaf. Failures start with "tls: ".
Result<CertificatePairPtr> ParseX509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// A self-signed certificate for `server_name` with a new 2048-bit RSA key: a random 128-bit
// serial, valid from one hour before `now()` until `expiry`, key usage digital signature and
// key encipherment, extended key usage server authentication, not a CA, common name and the
// one DNS name `server_name`. Returns the key as a PKCS #8 "PRIVATE KEY" PEM block, then the
// certificate as a "CERTIFICATE" PEM block. `time` null: the local clock.
Result<std::pair<std::string, std::string>> GenerateKeyPair(
    const TimeService* time, std::string_view server_name,
    std::chrono::system_clock::time_point expiry);

// `GenerateKeyPair` valid until one hour after now, parsed into a pair.
Result<CertificatePairPtr> GenerateCertificate(const TimeService* time,
                                               std::string_view server_name);

}  // namespace tarvex::common::tls
