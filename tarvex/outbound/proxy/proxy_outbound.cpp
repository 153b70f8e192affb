#include "tarvex/outbound/proxy/proxy_outbound.h"

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/io.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/outbound/forward.h"
#include "tarvex/transport/v2ray/v2ray.h"

namespace tarvex::outbound::proxy {

std::string ReduceNetwork(std::string_view network) {
  if (network.starts_with("tcp")) return "tcp";
  if (network.starts_with("udp")) return "udp";
  if (network.starts_with("ip")) return "ip";
  return std::string(network);
}

// The protocol dialer: a fresh server connection and the protocol on it for every dial.
class ProxyOutbound::ProtocolDialer final : public adapter::Dialer {
 public:
  explicit ProtocolDialer(ProxyOutbound* outbound) : outbound_(outbound) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override {
    std::string reduced = ReduceNetwork(network);
    if (reduced != "tcp" && reduced != "udp") {
      co_return Error::New("unknown network: " + std::string(network));
    }
    Log(ctx, reduced, destination);
    auto conn = co_await outbound_->ServerConnection(ctx, destination);
    if (!conn.ok()) co_return conn.error();
    if (reduced == "tcp") co_return outbound_->OpenStream(std::move(conn).value(), destination);
    auto packet = outbound_->OpenPacket(std::move(conn).value(), destination);
    if (!packet.ok()) co_return packet.error();
    co_return adapter::NewBoundPacketStream(std::move(packet).value(), destination);
  }

  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override {
    Log(ctx, "udp", destination);
    auto conn = co_await outbound_->ServerConnection(ctx, destination);
    if (!conn.ok()) co_return conn.error();
    co_return outbound_->OpenListenPacket(std::move(conn).value(), destination);
  }

 private:
  void Log(const Context& ctx, std::string_view network, const Destination& destination) {
    if (!outbound_->ProtocolDialerLogs() || !outbound_->logger()) return;
    outbound_->logger()->InfoContext(
        ctx, network == "tcp" ? "outbound connection to " : "outbound packet connection to ",
        destination);
  }

  ProxyOutbound* outbound_;
};

ProxyOutbound::ProxyOutbound(std::string protocol, adapter::Router* router,
                             std::shared_ptr<log::ContextLogger> logger, std::string tag,
                             const Common& common)
    : OutboundAdapter(std::move(protocol), common.network.Build(), router, std::move(logger),
                      std::move(tag), DetourDependencies(common.dialer.detour)),
      server_addr_(Destination::FromHostPort(common.server.server, common.server.server_port)),
      protocol_dialer_(std::make_unique<ProtocolDialer>(this)) {}

ProxyOutbound::~ProxyOutbound() {
  // The multiplex client dials through the protocol dialer: it goes first.
  if (mux_) (void)mux_->Close();
  mux_.reset();
}

Status ProxyOutbound::Init(const Context& ctx, const Common& common) {
  TVX_ASSIGN_OR_RETURN(dialer_, common::dialer::New(router(), common.dialer));
  if (common.tls) {
    TVX_ASSIGN_OR_RETURN(tls_config_,
                         common::tls::NewClient(ctx, common.server.server, *common.tls));
  }
  if (common.transport) {
    auto transport = transport::v2ray::NewClientTransport(ctx, dialer_, server_addr_,
                                                          *common.transport, tls_config_);
    if (!transport.ok()) {
      return Error::Wrap("create client transport: " + common.transport->type, transport.error());
    }
    transport_ = std::move(transport).value();
  }
  return Ok();
}

Status ProxyOutbound::InitMultiplex(const Common& common) {
  TVX_ASSIGN_OR_RETURN(mux_, common::mux::NewClientWithOptions(
                                 common::mux::DialFuncOf(protocol_dialer_.get()), logger(),
                                 common.multiplex.value_or(option::OutboundMultiplexOptions{})));
  return Ok();
}

Status ProxyOutbound::Close() {
  Status last = Ok();
  if (mux_) {
    auto status = mux_->Close();
    if (!status.ok()) last = status;
  }
  if (transport_) {
    auto status = transport_->Close();
    if (!status.ok()) last = status;
  }
  return last;
}

void ProxyOutbound::InterfaceUpdated() {
  if (transport_) (void)transport_->Close();
  if (mux_) mux_->Reset();
}

asio::awaitable<Result<adapter::StreamPtr>> ProxyOutbound::ServerConnection(
    const Context& ctx, const Destination& destination) {
  auto [extended, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = Tag();
  metadata->destination = destination;
  if (transport_) co_return co_await transport_->DialContext(extended);
  auto conn = co_await dialer_->DialContext(extended, "tcp", server_addr_);
  if (!conn.ok() || !tls_config_) co_return conn;
  auto tls_conn =
      co_await common::tls::ClientHandshake(extended, std::move(conn).value(), tls_config_);
  if (!tls_conn.ok()) co_return tls_conn.error();
  co_return adapter::StreamPtr(std::move(tls_conn).value());
}

asio::awaitable<Result<adapter::StreamPtr>> ProxyOutbound::DialContext(Context ctx,
                                                                       std::string_view network,
                                                                       Destination destination) {
  std::string reduced = ReduceNetwork(network);
  if (logger() && (reduced == "tcp" || reduced == "udp")) {
    const char* line =
        reduced == "tcp" ? (mux_ ? "outbound multiplex connection to " : "outbound connection to ")
                         : (mux_ ? "outbound multiplex packet connection to "
                                 : "outbound packet connection to ");
    logger()->InfoContext(ctx, line, destination);
  }
  if (mux_) co_return co_await mux_->DialContext(std::move(ctx), network, std::move(destination));
  co_return co_await protocol_dialer_->DialContext(std::move(ctx), network, std::move(destination));
}

asio::awaitable<Result<adapter::PacketConnPtr>> ProxyOutbound::ListenPacket(
    Context ctx, Destination destination) {
  if (logger()) {
    logger()->InfoContext(
        ctx, mux_ ? "outbound multiplex packet connection to " : "outbound packet connection to ",
        destination);
  }
  if (mux_) co_return co_await mux_->ListenPacket(std::move(ctx), std::move(destination));
  co_return co_await protocol_dialer_->ListenPacket(std::move(ctx), std::move(destination));
}

asio::awaitable<Status> ProxyOutbound::NewConnection(Context ctx, adapter::StreamPtr conn,
                                                     adapter::InboundContext metadata) {
  return outbound::NewConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

asio::awaitable<Status> ProxyOutbound::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                           adapter::InboundContext metadata) {
  return outbound::NewPacketConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

}  // namespace tarvex::outbound::proxy
