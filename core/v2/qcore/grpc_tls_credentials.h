#pragma once

// gRPC server credentials of the local mutual-TLS servers: gRPC's own TLS listener, held to
// TLS 1.3 only, presenting the local server leaf and requiring a client certificate that the
// local CA alone has signed (never the system roots). gRPC offers ALPN h2 itself.
//
//   TVX_ASSIGN_OR_RETURN(auto creds, LocalMTLSServerCredentials());
//   builder.AddListeningPort("127.0.0.1:18078", creds, &port);
//
// Thread safety: may be called from any thread; each call gives new credentials.

#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "tarvex/common/error.h"

namespace core::v2::qcore {

// Failures start with "mtls: " (the bundle could not be made, or gRPC refused it).
tarvex::Result<std::shared_ptr<grpc::ServerCredentials>> LocalMTLSServerCredentials();

}  // namespace core::v2::qcore
