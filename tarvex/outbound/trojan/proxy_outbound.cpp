/*
 * Implements the dial path shared by outbounds that speak a protocol over a connection to one
 * server. DialContext and ListenPacket log the request, obtain a new connection from
 * ServerConnection (TCP, then TLS if configured) and let the derived class's OpenStream or
 * OpenPacket put the protocol on it. Init has to succeed before the first dial, because the dialer
 * it builds is used without a null check.
 */
#include "tarvex/outbound/trojan/proxy_outbound.h"

#include "tarvex/adapter/context.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/outbound/forward.h"
#include "tarvex/outbound/socks/io.h"

namespace tarvex::outbound {

// Matches by prefix, so "tcp4" and "tcp6" both give "tcp". An unmatched name comes back whole and
// is then refused by DialContext, as is "ip".
std::string ReduceNetwork(std::string_view network) {
  if (network.starts_with("tcp")) return "tcp";
  if (network.starts_with("udp")) return "udp";
  if (network.starts_with("ip")) return "ip";
  return std::string(network);
}

// Steps that can fail are left to Init, which can return a Status. The detour is passed on as a
// dependency of this outbound.
ProxyOutbound::ProxyOutbound(std::string protocol, adapter::Router* router,
                             std::shared_ptr<log::ContextLogger> logger, std::string tag,
                             const Common& common)
    : OutboundAdapter(std::move(protocol), common.network.Build(), router, std::move(logger),
                      std::move(tag), DetourDependencies(common.dialer.detour)),
      server_addr_(Destination::FromHostPort(common.server.server, common.server.server_port)) {}

Status ProxyOutbound::Init(const Context& ctx, const Common& common) {
  TVX_ASSIGN_OR_RETURN(dialer_, dialer::New(router(), common.dialer));
  if (common.tls) {
    TVX_ASSIGN_OR_RETURN(tls_config_, tls::NewClient(ctx, common.server.server, *common.tls));
  }
  if (common.transport) {
    return Error::Wrap("create client transport: " + common.transport->type,
                       Error::New("transport is not included in this build"));
  }
  if (common.multiplex && common.multiplex->enabled) {
    return Error::New("multiplex is not included in this build");
  }
  return Ok();
}

asio::awaitable<Result<adapter::StreamPtr>> ProxyOutbound::ServerConnection(
    const Context& ctx, const Destination& destination) {
  // The metadata records the proxied destination, while the dial itself goes to `server_addr_`. It
  // is filled in before the dial so that the dialer receives it with the context.
  auto [extended, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = Tag();
  metadata->destination = destination;
  auto conn = co_await dialer_->DialContext(extended, "tcp", server_addr_);
  // One return serves two cases: a failed dial, and a plain connection when no TLS is configured.
  if (!conn.ok() || !tls_config_) co_return conn;
  auto tls_conn = co_await tls::ClientHandshake(extended, std::move(conn).value(), tls_config_);
  if (!tls_conn.ok()) co_return tls_conn.error();
  co_return adapter::StreamPtr(std::move(tls_conn).value());
}

asio::awaitable<Result<adapter::StreamPtr>> ProxyOutbound::DialContext(Context ctx,
                                                                       std::string_view network,
                                                                       Destination destination) {
  std::string reduced = ReduceNetwork(network);
  if (reduced != "tcp" && reduced != "udp") {
    // Quotes the name as the caller gave it, not the reduced form.
    co_return Error::New("unknown network: " + std::string(network));
  }
  if (logger()) {
    logger()->InfoContext(
        ctx, reduced == "tcp" ? "outbound connection to " : "outbound packet connection to ",
        destination);
  }
  auto conn = co_await ServerConnection(ctx, destination);
  if (!conn.ok()) co_return conn.error();
  if (reduced == "tcp") co_return OpenStream(std::move(conn).value(), destination);
  auto packet = OpenPacket(std::move(conn).value(), destination);
  if (!packet.ok()) co_return packet.error();
  // Callers of DialContext expect a stream, so the packet connection is wrapped and tied to the
  // one destination.
  co_return socks::NewBoundPacketStream(std::move(packet).value(), destination);
}

asio::awaitable<Result<adapter::PacketConnPtr>> ProxyOutbound::ListenPacket(
    Context ctx, Destination destination) {
  if (logger()) logger()->InfoContext(ctx, "outbound packet connection to ", destination);
  auto conn = co_await ServerConnection(ctx, destination);
  if (!conn.ok()) co_return conn.error();
  co_return OpenPacket(std::move(conn).value(), destination);
}

asio::awaitable<Status> ProxyOutbound::NewConnection(Context ctx, adapter::StreamPtr conn,
                                                     adapter::InboundContext metadata) {
  // The namespace qualifier is needed: an unqualified name would find this member function instead
  // of the free one.
  return outbound::NewConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

asio::awaitable<Status> ProxyOutbound::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                           adapter::InboundContext metadata) {
  return outbound::NewPacketConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

}  // namespace tarvex::outbound
