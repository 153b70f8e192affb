/*
 * Wraps a connection router so that a stream connection addressed to the multiplex destination is
 * unpacked into its inner streams, while other connections pass to the wrapped router unchanged. A
 * matching connection has its session request read first, gains a padding layer if the request
 * asks for one, and then becomes a server session whose streams are accepted in a loop. Each
 * stream runs in its own coroutine, where a second request names its real destination and kind
 * before the handler, built over the same wrapped router, takes it. With multiplexing disabled,
 * the factory returns the given router itself.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/context.h"
#include "tarvex/common/mux/internal/protocol.h"
#include "tarvex/common/mux/internal/session.h"
#include "tarvex/common/mux/internal/streams.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/log/context.h"
#include "tarvex/log/logger.h"

namespace tarvex::common::mux {

namespace {

// Must be owned by a shared_ptr, as the factory ensures: the session and stream coroutines call
// shared_from_this, which throws otherwise.
class Router final : public adapter::ConnectionRouter, public std::enable_shared_from_this<Router> {
 public:
  Router(std::shared_ptr<adapter::ConnectionRouter> router,
         std::shared_ptr<log::ContextLogger> logger, bool padding)
      : router_(std::move(router)),
        logger_(std::move(logger)),
        padding_(padding),
        handler_(adapter::NewRouteContextHandler(router_.get(), logger_)) {}

  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override {
    const Destination& dest = metadata.destination;
    // Domain and port must both match; an IP destination is never taken for a session.
    if (!dest.IsFqdn() || dest.fqdn != kDestinationDomain || dest.port != kDestinationPort) {
      co_return co_await router_->RouteConnection(std::move(ctx), std::move(conn),
                                                  std::move(metadata));
    }
    // Both addresses are copied before metadata is moved into the context. The record stored there
    // is what each stream later copies.
    Destination source = metadata.source;
    Destination destination = metadata.destination;
    ctx = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(std::move(metadata)));
    co_return co_await ServeSession(std::move(ctx), std::move(conn), source, destination);
  }

  asio::awaitable<Status> RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                adapter::InboundContext metadata) override {
    co_return co_await router_->RoutePacketConnection(std::move(ctx), std::move(conn),
                                                      std::move(metadata));
  }

 private:
  asio::awaitable<Status> ServeSession(Context ctx, adapter::StreamPtr conn, Destination source,
                                       Destination destination) {
    // Keeps the router alive while this coroutine is suspended.
    auto self = shared_from_this();
    auto request = co_await internal::ReadSessionRequest(*conn);
    if (!request.ok()) {
      conn->Close();
      co_return Error::Wrap("read multiplex request", request.error());
    }
    // The option makes padding mandatory but does not enable it: with padding_ false, a client
    // that asks for padding still gets it.
    if (padding_ && !request->padding) {
      conn->Close();
      co_return Error::New("non-padded connection rejected");
    }
    // The session request was read from the bare connection, so padding covers only what follows
    // it. The wrapper has to be in place before a session takes the connection over.
    if (request->padding) conn = internal::NewPaddingStream(std::move(conn));
    internal::SessionPtr session;
    switch (request->protocol) {
      case internal::kProtocolSmux:
        session = internal::NewSmuxSession(std::move(conn), false);
        break;
      case internal::kProtocolYamux:
        session = internal::NewYamuxSession(std::move(conn), false);
        break;
      case internal::kProtocolH2Mux: {
        auto h2 = internal::NewH2MuxServerSession(std::move(conn));
        if (!h2.ok()) co_return h2.error();
        session = std::move(h2).value();
        break;
      }
      default:
        conn->Close();
        co_return Error::New("unknown protocol: " + std::to_string(request->protocol));
    }
    // Ending the inbound connection's context ends its session.
    auto registration = ctx.OnDone([session] { session->Close(); });
    for (;;) {
      auto stream = co_await session->Accept();
      if (!stream.ok()) {
        // A session that ends in one of these three ways counts as a normal finish. The last is
        // recognised by its text alone, so rewording that message in a session would turn ordinary
        // closes into reported errors.
        const Error& e = stream.error();
        if (e.Is(adapter::ErrEOF()) || e.Is(adapter::ErrClosed()) ||
            e.message() == "session closed") {
          co_return Ok();
        }
        co_return e;
      }
      auto ex = (*stream)->GetExecutor();
      // Detached, so the loop returns to Accept at once and a long-lived stream does not block new
      // ones.
      asio::co_spawn(ex, ServeStream(ctx, std::move(stream).value(), source), asio::detached);
    }
  }

  asio::awaitable<void> ServeStream(Context session_ctx, adapter::StreamPtr raw,
                                    Destination source) {
    // A detached stream can outlast ServeSession, and handler_ is reached through this object.
    auto self = shared_from_this();
    // Each stream: a new log ID and its own copy of the session's record.
    Context ctx = adapter::OverrideContext(log::ContextWithNewID(session_ctx));
    auto request = co_await internal::ReadStreamRequest(*raw);
    if (!request.ok()) {
      // A bad request ends only this stream. No caller receives a status here, so the error goes
      // to the handler.
      raw->Close();
      handler_->NewError(ctx, Error::Wrap("read multiplex stream request", request.error()));
      co_return;
    }
    // This name marks a control exchange, so it is answered here and never routed. A readable
    // request gets a success status followed by a refusal with rate 0; an unreadable one is closed
    // without an answer.
    if (request->destination.IsFqdn() &&
        request->destination.fqdn == internal::kBrutalExchangeDomain) {
      auto rate = co_await internal::ReadBrutalRequest(*raw);
      if (rate.ok()) {
        std::vector<uint8_t> answer{internal::kStatusSuccess};
        internal::AppendBrutalResponse(answer, false, 0, "brutal is not enabled by the server");
        (void)co_await raw->Write(answer);
      }
      raw->Close();
      co_return;
    }
    adapter::ConnectionMetadata metadata;
    // Every stream reports the session's client as its source; only the destination comes from its
    // own request.
    metadata.source = source;
    metadata.destination = request->destination;
    Status st;
    if (!request->udp) {
      auto conn = internal::NewServerStream(std::move(raw), request->destination);
      // The handler gets a copy of the pointer and is awaited to its end, so the stream can be
      // closed here afterwards.
      st = co_await handler_->NewConnection(ctx, conn, metadata);
      conn->Close();
    } else {
      auto conn =
          internal::NewServerPacketConn(std::move(raw), request->destination, request->packet_addr);
      st = co_await handler_->NewPacketConnection(ctx, conn, metadata);
      conn->Close();
    }
  }

  // Declared before handler_, which is built from the raw pointer to this router and from logger_;
  // members initialise in declaration order.
  std::shared_ptr<adapter::ConnectionRouter> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  bool padding_;
  std::shared_ptr<adapter::UpstreamHandlerAdapter> handler_;
};

}  // namespace

Result<std::shared_ptr<adapter::ConnectionRouter>> NewRouterWithOptions(
    std::shared_ptr<adapter::ConnectionRouter> router, std::shared_ptr<log::ContextLogger> logger,
    const option::InboundMultiplexOptions& options) {
  if (!options.enabled) return router;
  // With brutal enabled no router is made: invalid settings return the error from CheckBrutal,
  // valid ones the platform error.
  if (options.brutal && options.brutal->enabled) {
    TVX_RETURN_IF_ERROR(CheckBrutal(*options.brutal));
    return Error::New("TCP Brutal is only supported on Linux");
  }
  return std::shared_ptr<adapter::ConnectionRouter>(
      std::make_shared<Router>(std::move(router), std::move(logger), options.padding));
}

}  // namespace tarvex::common::mux
