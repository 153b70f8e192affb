#pragma once

// The core's local gRPC servers: one per setup mode (mutual TLS for every mode but the two
// plain ones), and stand-alone plain servers that carry `Core` alone.
//
//   InstallLocalGrpcServers();                       // the registry behind grpc_servers.h
//   StartGrpcServerByMode("127.0.0.1:18078", ::qcore::GRPC_NORMAL);
//   CloseGrpcServer(::qcore::GRPC_NORMAL);           // open streams end CANCELLED
//
// No listener sets SO_REUSEPORT, so no other program can share a server's port. Mutual-TLS
// servers listen with gRPC's own TLS (TLS 1.3 only, a client certificate of the local CA
// required: see grpc_tls_credentials.h). Plain servers listen on loopback only, on an accept
// loop of ours that hands gRPC only clients whose socket belongs to this process's user
// (looked up in the kernel's socket table), since they carry every core method without a
// login.
//
// Thread safety: every function may be called from any thread.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tarvex/common/error.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

// The open streaming calls of one server, so that closing the server ends them: handlers that
// watch their call are cancelled; every stream that still ends with success afterwards ends
// CANCELLED instead.
class StreamRegistry {
 public:
  struct Entry {
    grpc::ServerContext* ctx = nullptr;
    bool cancel_on_stop = false;
    std::atomic<bool> stopped{false};
  };

  // One streaming call's stay in the registry (none with a null registry).
  class Scope {
   public:
    Scope(std::shared_ptr<StreamRegistry> registry, std::unique_ptr<Entry> entry);
    Scope(Scope&&) = default;
    ~Scope();

    // The server is closing: loops end.
    bool Stopping() const { return entry_ && entry_->stopped.load(std::memory_order_relaxed); }
    // The call's status: `handler_status` when it is a failure or the server is not closing,
    // else CANCELLED.
    grpc::Status Finish(grpc::Status handler_status) const;

   private:
    std::shared_ptr<StreamRegistry> registry_;
    std::unique_ptr<Entry> entry_;
  };

  static Scope Enter(const std::shared_ptr<StreamRegistry>& registry, grpc::ServerContext* ctx,
                     bool cancel_on_stop);
  // Marks every open stream, and every later one, as stopping; cancels those that watch.
  void StopAll();

 private:
  std::mutex mu_;
  std::set<Entry*> live_;
  bool stopped_ = false;
};

class LocalGrpcServer;

// Installs the mode registry below as the core's gRPC server hooks. Idempotent.
void InstallLocalGrpcServers();

// The registry's operations (what the hooks call).
tarvex::Status StartLocalGrpcServer(const std::string& listen, ::qcore::SetupMode mode);
bool LocalGrpcServerRunning(::qcore::SetupMode mode);
void CloseLocalGrpcServer(::qcore::SetupMode mode);

// A plain server outside the registry, `Core` registered when `services` is "core". It runs
// until the holder drops or stops it.
tarvex::Result<std::shared_ptr<LocalGrpcServer>> StartGrpcServer(const std::string& listen,
                                                                 const std::string& services);
// Graceful: stop accepting, let calls in progress finish.
void StopGrpcServer(const std::shared_ptr<LocalGrpcServer>& server);
// At once: stop accepting and cancel the calls in progress.
void StopGrpcServerNow(const std::shared_ptr<LocalGrpcServer>& server);
// The port a server listens on.
uint16_t GrpcServerPort(const LocalGrpcServer& server);
// A channel that reaches the server's registered methods directly, without its listener.
std::shared_ptr<grpc::Channel> GrpcServerInProcessChannel(LocalGrpcServer& server);

// Whether the client at the other end of the accepted loopback socket `fd` runs as our user:
// its socket is the established one whose local address is our peer address.
bool PeerIsOurUser(int fd);

// The PEM of the local mutual-TLS server certificate, or "" (logged) when the bundle cannot be
// made.
std::string GetGrpcServerPublicKey();

// Checks one PEM "PUBLIC KEY" block (a certificate or a PKIX public key) and keeps it in the
// client key pool. Failures: "failed to decode client public key", "failed to parse client
// public key: ...". No server consults the pool: mutual-TLS servers accept the local CA's
// client certificates only.
tarvex::Status AddGrpcClientPublicKey(std::string_view pem);

}  // namespace core::v2::qcore
