/*
 * Chooses a V2Ray transport by `options.type` and builds its client or server side from the
 * matching option block. An empty type succeeds with a null pointer, so callers must take null as
 * "no transport"; an unknown type is an error. QUIC is not linked in directly: its constructors
 * come from a process-wide slot, so RegisterQUICConstructor has to run before a "quic" transport
 * is requested. For gRPC, `force_lite` decides between two implementations.
 */
#include "tarvex/transport/v2ray/v2ray.h"

#include <mutex>

#include "tarvex/common/errors.h"
#include "tarvex/transport/v2raygrpc/grpc.h"
#include "tarvex/transport/v2raygrpclite/lite.h"
#include "tarvex/transport/v2rayhttp/http.h"
#include "tarvex/transport/v2rayhttpupgrade/httpupgrade.h"
#include "tarvex/transport/v2raywebsocket/websocket.h"

namespace tarvex::transport::v2ray {

namespace {

// The mutex guards both constructors, so a lookup cannot read one while it is being replaced.
struct QUICSlots {
  std::mutex mu;
  QUICServerConstructor server;
  QUICClientConstructor client;
};

// The static is created on first use, and only once even with several threads. Registration
// therefore works during static initialisation too, whatever the order of source files.
QUICSlots& Slots() {
  static QUICSlots slots;
  return slots;
}

// Returns a copy of the block, or a default T when the options hold none, so naming a type without
// further settings is valid.
template <class T>
T Block(const option::V2RayTransportOptions& options) {
  const T* block = options.Get<T>();
  return block ? *block : T{};
}

}  // namespace

// Both constructors are set under one lock. A later registration replaces the earlier one.
void RegisterQUICConstructor(QUICServerConstructor server, QUICClientConstructor client) {
  std::lock_guard lock(Slots().mu);
  Slots().server = std::move(server);
  Slots().client = std::move(client);
}

Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClientTransport(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    const option::V2RayTransportOptions& options, common::tls::ConfigPtr tls) {
  const std::string& type = options.type;
  if (type.empty()) return std::shared_ptr<adapter::V2RayClientTransport>();
  if (type == "ws") {
    return v2raywebsocket::NewClient(ctx, std::move(dialer), std::move(tls), std::move(server),
                                     Block<option::V2RayWebsocketOptions>(options));
  }
  if (type == "http") {
    return v2rayhttp::NewClient(ctx, std::move(dialer), std::move(server),
                                Block<option::V2RayHTTPOptions>(options), std::move(tls));
  }
  if (type == "grpc") {
    return NewGRPCClient(ctx, std::move(dialer), std::move(server),
                         Block<option::V2RayGRPCOptions>(options), std::move(tls));
  }
  if (type == "quic") {
    // Checked before the slot, so missing TLS gives the same error whether or not QUIC is
    // registered.
    if (!tls) return ErrTLSRequired();
    QUICClientConstructor client;
    {
      // The constructor is copied under the lock and called after its release, so a slow one does
      // not block other lookups, and one that registers again does not deadlock.
      std::lock_guard lock(Slots().mu);
      client = Slots().client;
    }
    // Nothing has been registered, which is reported as an invalid argument and not as an unknown
    // type.
    if (!client) return common::tls::ErrInvalidArgument();
    return client(ctx, std::move(dialer), std::move(server),
                  Block<option::V2RayQUICOptions>(options), std::move(tls));
  }
  if (type == "httpupgrade") {
    return v2rayhttpupgrade::NewClient(ctx, std::move(dialer),
                                       Block<option::V2RayHTTPUpgradeOptions>(options),
                                       std::move(server), std::move(tls));
  }
  return Error::New("unknown transport type: " + type);
}

Result<std::shared_ptr<adapter::V2RayServerTransport>> NewServerTransport(
    const Context& ctx, const option::V2RayTransportOptions& options,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  const std::string& type = options.type;
  if (type.empty()) return std::shared_ptr<adapter::V2RayServerTransport>();
  if (type == "http") {
    return v2rayhttp::NewServer(ctx, std::move(tls), std::move(handler),
                                Block<option::V2RayHTTPOptions>(options));
  }
  if (type == "grpc") {
    return NewGRPCServer(ctx, Block<option::V2RayGRPCOptions>(options), std::move(tls),
                         std::move(handler));
  }
  if (type == "quic") {
    // Same order as on the client side: TLS first, then a copy from the slot, then the call
    // without the lock.
    if (!tls) return ErrTLSRequired();
    QUICServerConstructor server;
    {
      std::lock_guard lock(Slots().mu);
      server = Slots().server;
    }
    if (!server) return common::tls::ErrInvalidArgument();
    return server(ctx, Block<option::V2RayQUICOptions>(options), std::move(tls),
                  std::move(handler));
  }
  if (type == "httpupgrade") {
    return v2rayhttpupgrade::NewServer(ctx, Block<option::V2RayHTTPUpgradeOptions>(options),
                                       std::move(tls), std::move(handler));
  }
  if (type == "ws") {
    return v2raywebsocket::NewServer(ctx, Block<option::V2RayWebsocketOptions>(options),
                                     std::move(tls), std::move(handler));
  }
  return Error::New("unknown transport type: " + type);
}

// Returns a plain pointer, which NewClientTransport turns into a successful Result; this path has
// no error value of its own.
std::shared_ptr<adapter::V2RayClientTransport> NewGRPCClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    const option::V2RayGRPCOptions& options, common::tls::ConfigPtr tls) {
  if (options.force_lite) {
    return v2raygrpclite::NewClient(ctx, std::move(dialer), std::move(tls), std::move(server),
                                    options);
  }
  return v2raygrpc::NewClient(ctx, std::move(dialer), std::move(tls), std::move(server), options);
}

std::shared_ptr<adapter::V2RayServerTransport> NewGRPCServer(
    const Context& ctx, const option::V2RayGRPCOptions& options, common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  if (options.force_lite) {
    // The lite server is given a finished request path, so the service name "demo" becomes
    // "/demo/Tun", while the other server gets the bare name. `ping_timeout` is passed only to the
    // latter and has no effect here.
    return v2raygrpclite::NewServer(ctx, "/" + options.service_name + "/Tun",
                                    options.idle_timeout.chrono(), std::move(tls),
                                    std::move(handler));
  }
  return v2raygrpc::NewServer(ctx, options.service_name, options.idle_timeout.chrono(),
                              options.ping_timeout.chrono(), std::move(tls), std::move(handler));
}

}  // namespace tarvex::transport::v2ray
