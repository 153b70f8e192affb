#pragma once

// The handler contracts through which inbounds, protocol libraries and the router hand
// connections to each other, and the three adapters that turn a protocol library's hand-over
// (connection metadata) into a call that carries an `InboundContext`.
//
// Each accepted connection is served on its own task, so implementations are called from many
// tasks at once and must be safe for that. Connection hand-overs are coroutines that return
// after the connection has been carried or refused, or, along a chain of steps that pass a
// relay hand-off on, once its relay runs on a task of its own (relay_hand_off.h).

#include <functional>
#include <memory>
#include <span>

#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::adapter {

// Takes each connection through routing to an outbound (the router).
class ConnectionRouter {
 public:
  virtual ~ConnectionRouter() = default;

  // Both take ownership of the connection and return once it has been carried or refused.
  virtual asio::awaitable<Status> RouteConnection(Context ctx, StreamPtr conn,
                                                  InboundContext metadata) = 0;
  virtual asio::awaitable<Status> RoutePacketConnection(Context ctx, PacketConnPtr conn,
                                                        InboundContext metadata) = 0;
};

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // Takes ownership of the connection.
  virtual asio::awaitable<Status> NewConnection(Context ctx, StreamPtr conn,
                                                InboundContext metadata) = 0;
};

// One received packet with its connection. The packet's bytes are valid for the call only; a
// handler that keeps the packet copies it. Must not wait.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;

  virtual Status NewPacket(const Context& ctx, PacketConnPtr conn, std::span<const uint8_t> packet,
                           const InboundContext& metadata) = 0;
};

// As `PacketHandler`, with the packet's control data.
class OOBPacketHandler {
 public:
  virtual ~OOBPacketHandler() = default;

  virtual Status NewPacket(const Context& ctx, PacketConnPtr conn, std::span<const uint8_t> packet,
                           std::span<const uint8_t> oob, const InboundContext& metadata) = 0;
};

// The entry through which protocol libraries hand over accepted connections.
class UpstreamHandlerAdapter {
 public:
  virtual ~UpstreamHandlerAdapter() = default;

  // Takes ownership of the connection.
  virtual asio::awaitable<Status> NewConnection(Context ctx, StreamPtr conn,
                                                ConnectionMetadata metadata) = 0;
  // A failure of the library outside any one hand-over (a bad handshake, say).
  virtual void NewError(const Context& ctx, const Error& error) = 0;
  // Takes ownership of the connection.
  virtual asio::awaitable<Status> NewPacketConnection(Context ctx, PacketConnPtr conn,
                                                      ConnectionMetadata metadata) = 0;
};

using StreamHandlerFunc =
    std::function<asio::awaitable<Status>(Context, StreamPtr, InboundContext)>;
using PacketConnHandlerFunc =
    std::function<asio::awaitable<Status>(Context, PacketConnPtr, InboundContext)>;
using ErrorHandlerFunc = std::function<void(const Context&, const Error&)>;

// Every adapter takes a hand-over's metadata into a record by `ApplyUpstreamMetadata`: a valid
// source replaces `source`, a valid destination replaces `destination`, nothing else changes.
// Adapters must outlive the hand-overs they are serving; a handler function left empty refuses
// the hand-over with a failure, and an empty error handler drops errors.

// Over the fixed record `metadata`: each hand-over gets a copy of it (the stored record never
// changes, so one adapter serves any number of connections).
std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamHandler(InboundContext metadata,
                                                           StreamHandlerFunc connection_handler,
                                                           PacketConnHandlerFunc packet_handler,
                                                           ErrorHandlerFunc error_handler);

// Over the record that each hand-over's context holds (`ContextFrom`): the adapter writes the
// held record itself, then passes a copy on. A context that holds none is served with a fresh
// empty record.
std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamContextHandler(
    StreamHandlerFunc connection_handler, PacketConnHandlerFunc packet_handler,
    ErrorHandlerFunc error_handler);

// As `NewUpstreamContextHandler`, handing the copy to `router`; `NewError` logs the error at
// error level with the call's context. `router` must outlive the adapter; `logger` may be null.
std::shared_ptr<UpstreamHandlerAdapter> NewRouteContextHandler(
    ConnectionRouter* router, std::shared_ptr<log::ContextLogger> logger);

}  // namespace tarvex::adapter
