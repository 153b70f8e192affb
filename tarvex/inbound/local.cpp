/*
 * Builds the three local proxy inbounds from one class, whose kind decides which handshake a
 * connection gets. A factory reads its options, constructs the proxy and puts the UDP-over-TCP
 * router in front of the engine's router before returning it. For each connection, NewConnection
 * packs the metadata and the routing callbacks into a handler, and Serve then runs TLS if
 * configured, sets the read deadline and passes the buffered stream to the SOCKS or HTTP code.
 * What that code accepts comes back through the handler's callbacks.
 */
#include "tarvex/inbound/local.h"

#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/inbound/errors.h"
#include "tarvex/inbound/http_codec.h"
#include "tarvex/inbound/http_proxy.h"
#include "tarvex/inbound/internal/read_buffer.h"
#include "tarvex/inbound/socks.h"
#include "tarvex/option/types.h"

namespace tarvex::inbound {

namespace {

constexpr size_t kReadBufferSize = 4096;

// Returns a copy, so a factory can move from or outlive `args.options`. A null `options`, or a
// null result from Get, gives a default-constructed T, which spares the factories a null check.
template <class T>
T OptionsOf(const BuildArgs& args) {
  if (args.options != nullptr) {
    if (const T* options = args.options->Get<T>()) return *options;
  }
  return T();
}

}  // namespace

LocalProxy::LocalProxy(const BuildArgs& args, Kind kind, option::ListenOptions listen,
                       const std::vector<option::AuthUser>& users)
    : InboundAdapter(args,
                     kind == Kind::kMixed  ? "mixed"
                     : kind == Kind::kHTTP ? "http"
                                           : "socks",
                     {"tcp"}, std::move(listen)),
      kind_(kind),
      authenticator_(NewAuthenticator(users)) {
  relay_hand_off_ = true;
}

Result<std::shared_ptr<adapter::Inbound>> NewMixed(const BuildArgs& args) {
  // The constructor is private and open to the friend factories only, so the object is made with
  // `new` here; make_shared could not reach it.
  auto options = OptionsOf<option::HTTPMixedInboundOptions>(args);
  std::shared_ptr<LocalProxy> inbound(
      new LocalProxy(args, LocalProxy::Kind::kMixed, options.listen, options.users));
  // The mixed port speaks plain HTTP and SOCKS only.
  if (options.tls && options.tls->enabled && args.logger) {
    args.logger->Warn("tls is not supported on mixed inbounds and is ignored");
  }
  inbound->set_system_proxy_ = options.set_system_proxy;
  inbound->UseUoTRouter(args);
  return std::shared_ptr<adapter::Inbound>(inbound);
}

Result<std::shared_ptr<adapter::Inbound>> NewHTTP(const BuildArgs& args) {
  auto options = OptionsOf<option::HTTPMixedInboundOptions>(args);
  std::shared_ptr<LocalProxy> inbound(
      new LocalProxy(args, LocalProxy::Kind::kHTTP, options.listen, options.users));
  inbound->set_system_proxy_ = options.set_system_proxy;
  inbound->UseUoTRouter(args);
  // Without a tls block `tls_config_` stays null, and Serve, Start and Close then skip their TLS
  // steps. If building fails, the early return drops the only reference and the inbound is
  // destroyed.
  if (options.tls) {
    TVX_ASSIGN_OR_RETURN(inbound->tls_config_,
                         common::tls::NewServer(args.ctx, args.logger, *options.tls));
  }
  return std::shared_ptr<adapter::Inbound>(inbound);
}

Result<std::shared_ptr<adapter::Inbound>> NewSocks(const BuildArgs& args) {
  auto options = OptionsOf<option::SocksInboundOptions>(args);
  std::shared_ptr<LocalProxy> inbound(
      new LocalProxy(args, LocalProxy::Kind::kSocks, options.listen, options.users));
  inbound->UseUoTRouter(args);
  return std::shared_ptr<adapter::Inbound>(inbound);
}

void LocalProxy::UseUoTRouter(const BuildArgs& args) {
  router_ = args.router;
  if (args.router == nullptr) return;
  // The engine's router outlives its inbounds: held without ownership.
  uot_router_ = std::make_shared<common::uot::Router>(
      std::shared_ptr<adapter::ConnectionRouter>(std::shared_ptr<void>(), args.router),
      args.logger);
  // `router_` is a plain pointer into the object `uot_router_` owns, so that member must not be
  // reset while connections are still routed.
  router_ = uot_router_.get();
}

Status LocalProxy::Start() {
  if (tls_config_) {
    if (auto s = tls_config_->Start(); !s.ok()) return Error::Wrap("create TLS config", s.error());
  }
  // A TLS failure has already returned by now, so the base never starts with an unusable
  // configuration.
  TVX_RETURN_IF_ERROR(InboundAdapter::Start());
  // Anyone who can reach an open proxy also reaches this host's loopback services through it.
  IPAddr host = option::Build(listen_.listen).Unmap();
  if (authenticator_ == nullptr && !host.IsLoopback() && logger_) {
    logger_->Warn(protocol_, " inbound listens on ", host.IsUnspecified() ? "all addresses" :
                  host.ToString(), " without users: every host that reaches it can use it");
  }
  return Ok();
}

Status LocalProxy::Close() {
  // The result is kept rather than returned at once, so the TLS configuration is closed even when
  // the base fails.
  Status base = InboundAdapter::Close();
  Status tls_status = tls_config_ ? tls_config_->Close() : Ok();
  return Error::Join(base.error(), tls_status.error());
}

asio::awaitable<Status> LocalProxy::NewConnection(Context ctx, adapter::StreamPtr conn,
                                                  adapter::InboundContext metadata) {
  // The callbacks below capture this reference, which keeps the proxy alive as long as the handler
  // exists.
  auto self = std::static_pointer_cast<LocalProxy>(shared_from_this());
  // The handshakes pass a relay hand-off on where they hand the connection over for good.
  if (auto* hand_off = adapter::TakeRelayHandOff(ctx, static_cast<InboundAdapter*>(this))) {
    hand_off->PassTo(HandshakeStep());
  }
  // Must be taken before `metadata` is moved into the handler.
  adapter::ConnectionMetadata start = adapter::UpstreamMetadata(metadata);
  auto handler = adapter::NewUpstreamHandler(
      std::move(metadata),
      [self](Context c, adapter::StreamPtr s, adapter::InboundContext m) {
        return self->NewUserConnection(std::move(c), std::move(s), std::move(m));
      },
      [self](Context c, adapter::PacketConnPtr p, adapter::InboundContext m) {
        return self->StreamUserPacketConnection(std::move(c), std::move(p), std::move(m));
      },
      [self](const Context& c, const Error& e) { self->NewError(c, e); });
  // The record now lives in the handler: the handshake's frame keeps no copy of it.
  return Serve(std::move(ctx), std::move(conn), std::move(handler), std::move(start));
}

// The parameters are taken by value because the coroutine body runs only once awaited, when
// NewConnection's locals are already gone.
asio::awaitable<Status> LocalProxy::Serve(Context ctx, adapter::StreamPtr conn,
                                          std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                          adapter::ConnectionMetadata start) {
  auto self = shared_from_this();
  if (kind_ == Kind::kHTTP && tls_config_) {
    auto handshaked = co_await common::tls::ServerHandshake(ctx, conn, tls_config_);
    if (!handshaked.ok()) co_return handshaked.error();
    conn = *handshaked;
  }
  conn = adapter::WithReadDeadline(std::move(conn));
  // One fixed point in time for the whole proxy handshake, not a limit per read, so a client
  // sending a byte now and then cannot extend it. It is set after TLS, whose time does not count
  // against it.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);

  // SOCKS stays within the initial 4096 bytes; mixed gets the HTTP limit because its protocol is
  // not known yet.
  internal::ReadBuffer reader(conn, kReadBufferSize,
                              kind_ == Kind::kSocks ? kReadBufferSize : kMaxHeadSize);
  switch (kind_) {
    case Kind::kSocks:
      co_return co_await HandleSocks(ctx, reader, authenticator_.get(), handler, start);
    case Kind::kHTTP:
      co_return co_await HandleHTTP(ctx, reader, authenticator_.get(), handler, start);
    case Kind::kMixed:
      break;
  }
  // The first byte tells the protocols apart: 4 and 5 are the SOCKS versions.
  if (auto s = co_await reader.Fill(); !s.ok()) co_return s.error();
  // The byte is only looked at, not consumed, so the chosen handshake still reads its message from
  // the start. For example, 5 goes to SOCKS, while the 'G' of "GET" (71) goes to HTTP, as does any
  // other value.
  uint8_t first = reader.data()[0];
  if (first == 4 || first == 5) {
    co_return co_await HandleSocks(ctx, reader, authenticator_.get(), handler, start);
  }
  co_return co_await HandleHTTP(ctx, reader, authenticator_.get(), handler, start);
}

}  // namespace tarvex::inbound
