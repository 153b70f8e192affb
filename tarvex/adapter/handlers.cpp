/*
 * Turns a protocol library's hand-over into a call of a handler function that takes an
 * `InboundContext`. One class serves all three factories: `Record` merges the library's addresses
 * into a record, and a copy goes to the stream or packet handler. The router variant is the
 * context variant with handlers that forward to a `ConnectionRouter`. The adapter's fields are
 * const, so hand-overs running at once read them without a lock.
 */
#include "tarvex/adapter/handlers.h"

#include <optional>

#include "tarvex/adapter/context.h"
#include "tarvex/common/errors.h"
#include "tarvex/log/logger.h"

namespace tarvex::adapter {

namespace {

// Both adapters of the Upstream* family: over a fixed record when `fixed` is set, else over the
// record each hand-over's context holds.
class HandlerAdapter final : public UpstreamHandlerAdapter,
                             public std::enable_shared_from_this<HandlerAdapter> {
 public:
  HandlerAdapter(std::optional<InboundContext> fixed, StreamHandlerFunc connection_handler,
                 PacketConnHandlerFunc packet_handler, ErrorHandlerFunc error_handler)
      : fixed_(std::move(fixed)),
        connection_handler_(std::move(connection_handler)),
        packet_handler_(std::move(packet_handler)),
        error_handler_(std::move(error_handler)) {}

  // UpstreamHandlerAdapter implementation.
  // Handed straight on: no frame of the adapter stays while the handler works.
  asio::awaitable<Status> NewConnection(Context ctx, StreamPtr conn,
                                        ConnectionMetadata upstream) override {
    // Returning the awaitable of `Refuse` keeps this method an ordinary function; a co_return here
    // would make it a coroutine with a frame of its own.
    if (!connection_handler_) return Refuse();
    // Must come before `ctx` is moved away, since the held record is looked up through it.
    InboundContext metadata = Record(ctx, upstream);
    return connection_handler_(std::move(ctx), std::move(conn), std::move(metadata));
  }

  void NewError(const Context& ctx, const Error& error) override {
    if (error_handler_) error_handler_(ctx, error);
  }

  asio::awaitable<Status> NewPacketConnection(Context ctx, PacketConnPtr conn,
                                              ConnectionMetadata upstream) override {
    // This method is a coroutine, suspended while the handler works, so `self` keeps
    // `packet_handler_` alive for that time. It needs an adapter owned by a shared_ptr, as the
    // factories make it.
    auto self = shared_from_this();
    if (!packet_handler_) co_return ErrNoHandler();
    InboundContext metadata = Record(ctx, upstream);
    co_return co_await packet_handler_(std::move(ctx), std::move(conn), std::move(metadata));
  }

 private:
  static asio::awaitable<Status> Refuse() { co_return ErrNoHandler(); }

  // The record to hand on. The context's record is written in place before it is copied, so
  // that the parts that hold the same context see the addresses too.
  InboundContext Record(const Context& ctx, const ConnectionMetadata& upstream) const {
    // A fixed record wins: the context is then not consulted and its held record stays untouched.
    std::shared_ptr<InboundContext> held = fixed_ ? nullptr : ContextFrom(ctx);
    if (held) {
      // With held source A and destination B, and an upstream with only a valid destination C, the
      // held record and the returned copy both end as A and C.
      ApplyUpstreamMetadata(*held, upstream);
      return *held;
    }
    InboundContext copy = fixed_.value_or(InboundContext());
    ApplyUpstreamMetadata(copy, upstream);
    return copy;
  }

  const std::optional<InboundContext> fixed_;
  const StreamHandlerFunc connection_handler_;
  const PacketConnHandlerFunc packet_handler_;
  const ErrorHandlerFunc error_handler_;
};

}  // namespace

std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamHandler(InboundContext metadata,
                                                           StreamHandlerFunc connection_handler,
                                                           PacketConnHandlerFunc packet_handler,
                                                           ErrorHandlerFunc error_handler) {
  // Even a default-constructed `metadata` sets `fixed_`, so this adapter never falls back to the
  // context's record.
  return std::make_shared<HandlerAdapter>(std::move(metadata), std::move(connection_handler),
                                          std::move(packet_handler), std::move(error_handler));
}

std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamContextHandler(
    StreamHandlerFunc connection_handler, PacketConnHandlerFunc packet_handler,
    ErrorHandlerFunc error_handler) {
  return std::make_shared<HandlerAdapter>(std::nullopt, std::move(connection_handler),
                                          std::move(packet_handler), std::move(error_handler));
}

std::shared_ptr<UpstreamHandlerAdapter> NewRouteContextHandler(
    ConnectionRouter* router, std::shared_ptr<log::ContextLogger> logger) {
  // The routing lambdas are not coroutines: they return the router's awaitable, so no frame refers
  // back to their captures.
  return NewUpstreamContextHandler(
      [router](Context ctx, StreamPtr conn, InboundContext metadata) {
        return router->RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
      },
      [router](Context ctx, PacketConnPtr conn, InboundContext metadata) {
        return router->RoutePacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
      },
      [logger = std::move(logger)](const Context& ctx, const Error& error) {
        if (logger) logger->ErrorContext(ctx, error);
      });
}

}  // namespace tarvex::adapter
