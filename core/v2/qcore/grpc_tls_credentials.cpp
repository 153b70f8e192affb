#include "core/v2/qcore/grpc_tls_credentials.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>

#include <string>

#include "core/v2/qcore/mtls.h"

// libgrpc's TLS server credentials take a minimum TLS version, but only through a member of
// their C++ class, which libgrpc exports and its public headers do not declare (the public
// options have no such field). This is that one member, declared as libgrpc defines it: it is
// non-virtual, so a call binds to the exported symbol by name, and a libgrpc without it fails
// the link instead of giving a server that quietly accepts TLS 1.2. Only objects made by
// grpc_ssl_server_credentials_create_with_options are ever cast to it.
class grpc_ssl_server_credentials {
 public:
  void set_min_tls_version(grpc_tls_version min_tls_version);
};

namespace core::v2::qcore {
namespace {

using tarvex::Error;
using tarvex::Result;

// The C credentials behind the C++ interface the server builder takes.
class MutualTLSServerCredentials final : public grpc::ServerCredentials {
 public:
  // The base has set up the gRPC library by now, which the C calls need.
  explicit MutualTLSServerCredentials(const LocalMTLSBundle& bundle) {
    grpc_ssl_pem_key_cert_pair pair{bundle.server_private_key.c_str(),
                                    bundle.server_certificate.c_str()};
    grpc_ssl_server_certificate_config* config =
        grpc_ssl_server_certificate_config_create(bundle.ca_certificate.c_str(), &pair, 1);
    grpc_ssl_server_credentials_options* options =
        grpc_ssl_server_credentials_create_options_using_config(
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY, config);
    creds_ = grpc_ssl_server_credentials_create_with_options(options);  // frees the options
    if (creds_ != nullptr) {
      reinterpret_cast<grpc_ssl_server_credentials*>(creds_)->set_min_tls_version(TLS1_3);
    }
  }
  ~MutualTLSServerCredentials() override {
    if (creds_ != nullptr) grpc_server_credentials_release(creds_);
  }

  bool ok() const { return creds_ != nullptr; }

  // The handshake does every check; these servers take no per-call metadata check.
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), creds_);
  }

  grpc_server_credentials* creds_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<grpc::ServerCredentials>> LocalMTLSServerCredentials() {
  TVX_ASSIGN_OR_RETURN(auto bundle, EnsureLocalMTLSBundle());
  auto creds = std::make_shared<MutualTLSServerCredentials>(*bundle);
  if (!creds->ok()) return Error::New("mtls: gRPC refused the server credentials");
  return std::shared_ptr<grpc::ServerCredentials>(std::move(creds));
}

}  // namespace core::v2::qcore
