#pragma once

// Key material of the local gRPC bridge: an in-memory CA with a server and a client leaf, made
// once per process and never written anywhere; the mutual-TLS servers' TLS policy as an
// OpenSSL server context; the client half as JSON for the application. Also the self-signed RSA web
// certificate written to files, and the loopback port probe.
//
//   auto json = GetGrpcClientCredentialsJSON();   // {"ca_certificate":…, …}
//   auto ctx = LocalMTLSServerConfig();           // TLS 1.3 only, client certificate required
//
// Thread safety: every function may be called from any thread; the bundle is made once.

#include <cstdint>
#include <memory>
#include <string>

#include "tarvex/common/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace core::v2::qcore {

// PEM texts; keys are PKCS #8 "PRIVATE KEY" blocks. The CA key is dropped once both leaves are
// signed.
struct LocalMTLSBundle {
  std::string ca_certificate;
  std::string server_certificate;
  std::string server_private_key;
  std::string client_certificate;
  std::string client_private_key;
};

// A new CA (P-256, path length 0) with the server leaf (localhost, 127.0.0.1, ::1; server
// authentication) and the client leaf (client authentication), valid from 60 s ago for 397
// days. Failures start with "mtls: ".
tarvex::Result<LocalMTLSBundle> GenerateLocalMTLSBundle();

// The process bundle, made on first use; a failed making is tried again by the next call.
tarvex::Result<std::shared_ptr<const LocalMTLSBundle>> EnsureLocalMTLSBundle();

// The mutual-TLS servers' policy as an OpenSSL server context, for TLS servers of our own: the
// server leaf, client certificates required and verified against the bundle's CA alone (never
// the system roots), TLS 1.3 only, ALPN h2. The gRPC mode servers hold gRPC's own listener to
// the same policy (grpc_tls_credentials.h).
tarvex::Result<std::shared_ptr<SSL_CTX>> LocalMTLSServerConfig();

struct GrpcClientCredentials {
  std::string ca_certificate;
  std::string client_certificate;
  std::string client_private_key;
};
tarvex::Result<GrpcClientCredentials> GetGrpcClientCredentials();
// Compact JSON with exactly the keys ca_certificate, client_certificate, client_private_key.
tarvex::Result<std::string> GetGrpcClientCredentialsJSON();

// A self-signed RSA 2048 certificate (O "QuarnVPN, Inc.", CN "QuarnVPN", serial 1, 365 days,
// server and client authentication) and its PKCS #1 "RSA PRIVATE KEY".
struct CertificatePair {
  std::string certificate;
  std::string private_key;
};
tarvex::Result<CertificatePair> GenerateCertificatePair();

// Writes a new pair to the two paths (the key owner-only), after creating "data/cert" below
// the current directory; with `keep_existing` and both files present nothing is touched.
tarvex::Status GenerateCertificateFile(const std::string& cert_path, const std::string& key_path,
                                       bool keep_existing);

// Whether a TCP listener on 127.0.0.1:port cannot be opened now.
bool IsPortInUse(uint16_t port);

}  // namespace core::v2::qcore
