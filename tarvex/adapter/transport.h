#pragma once

// Stream-transport contracts (WebSocket, gRPC, HTTP, QUIC and the like), implemented by the
// transports and used by the inbounds and outbounds.

#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::adapter {

class V2RayClientTransport {
 public:
  virtual ~V2RayClientTransport() = default;

  virtual Status Close() = 0;
  // A new stream over the transport; the caller owns it.
  virtual asio::awaitable<Result<StreamPtr>> DialContext(Context ctx) = 0;
};

class V2RayServerTransport {
 public:
  virtual ~V2RayServerTransport() = default;

  // Ends `Serve` and `ServePacket`.
  virtual Status Close() = 0;
  virtual std::vector<std::string> Network() const = 0;
  // Serves the connections of `listener` until it fails or the transport is closed.
  virtual asio::awaitable<Status> Serve(ListenerPtr listener) = 0;
  // Serves a packet socket (the QUIC transport) until it fails or the transport is closed.
  virtual asio::awaitable<Status> ServePacket(PacketConnPtr socket) = 0;
};

// Where a server transport hands its accepted streams.
class V2RayServerTransportHandler {
 public:
  virtual ~V2RayServerTransportHandler() = default;

  // Takes ownership of the connection.
  virtual asio::awaitable<Status> NewConnection(Context ctx, StreamPtr conn,
                                                ConnectionMetadata metadata) = 0;
  virtual void NewError(const Context& ctx, const Error& error) = 0;
};

}  // namespace tarvex::adapter
