/*
 * Builds the Shadowsocks outbound and picks the route each connection takes to the server.
 * NewShadowsocks creates the method, the dialer and an optional plugin, then sets up either
 * UDP-over-TCP or multiplexing. DialContext and ListenPacket tag the context, then try the
 * multiplex client, then UDP-over-TCP for packets, and otherwise go direct. The first two routes
 * come back through ProtocolDialer to ProtocolDial and ProtocolListenPacket, where the direct
 * route also ends, so the method is applied to a server connection in just those two places.
 */
#include "tarvex/outbound/shadowsocks/shadowsocks_outbound.h"

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/io.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/start_up.h"
#include "tarvex/outbound/forward.h"

namespace tarvex::outbound::shadowsocks {

namespace {

// Folds variants such as "tcp4" and "udp6" into their family. Other names pass through unchanged,
// and ProtocolDial then rejects them.
std::string_view Family(std::string_view network) {
  if (network.starts_with("tcp")) return "tcp";
  if (network.starts_with("udp")) return "udp";
  return network;
}

}  // namespace

// The dialer that multiplexing and UDP-over-TCP open their server connections through: a fresh
// server connection with the method on it, unlogged.
class Shadowsocks::ProtocolDialer final : public adapter::Dialer {
 public:
  // The pointer is not owning: the outbound owns this dialer, so whatever dials through it must be
  // gone before the outbound is.
  explicit ProtocolDialer(Shadowsocks* outbound) : outbound_(outbound) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override {
    co_return co_await outbound_->ProtocolDial(ctx, Family(network), network, destination);
  }
  // The destination is dropped because each packet written later carries its own address.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx, Destination) override {
    co_return co_await outbound_->ProtocolListenPacket(ctx);
  }

 private:
  Shadowsocks* outbound_;
};

// Passing `this` to ProtocolDialer is fine during construction, since it only stores the pointer.
// mux_ and uot_ are set later by the Enable methods.
Shadowsocks::Shadowsocks(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
                         std::string tag, const option::ShadowsocksOutboundOptions& options,
                         shadowsocks::MethodPtr method, std::shared_ptr<adapter::Dialer> dialer,
                         std::shared_ptr<transport::sip003::Plugin> plugin)
    : OutboundAdapter("shadowsocks", options.network.Build(), router, std::move(logger),
                      std::move(tag), DetourDependencies(options.dialer.detour)),
      method_(std::move(method)),
      dialer_(std::move(dialer)),
      server_addr_(options.server.Build()),
      plugin_(std::move(plugin)),
      protocol_dialer_(std::make_unique<ProtocolDialer>(this)) {}

Shadowsocks::~Shadowsocks() {
  // The multiplex client dials through the protocol dialer: it goes first.
  if (mux_) (void)mux_->Close();
  // Done here in the body because members are destroyed only after it, in the reverse of their
  // declaration order.
  mux_.reset();
}

void Shadowsocks::EnableUoT(uint8_t version) {
  uot_ = std::make_unique<common::uot::Client>(protocol_dialer_.get(), version);
}

// mux_ can still be null after success, which is why its users test it first.
Status Shadowsocks::EnableMultiplex(const option::OutboundMultiplexOptions& options) {
  TVX_ASSIGN_OR_RETURN(
      mux_, common::mux::NewClientWithOptions(common::mux::DialFuncOf(protocol_dialer_.get()),
                                              logger(), options));
  return Ok();
}

// Closes the multiplex client only; connections already returned by the direct route belong to
// their callers. mux_ stays set, so the destructor closes it once more.
Status Shadowsocks::Close() { return mux_ ? mux_->Close() : Ok(); }

void Shadowsocks::InterfaceUpdated() {
  if (mux_) mux_->Reset();
}

// Goes straight to the server's UDP address even when a plugin is set, as plugins carry TCP only
// here.
asio::awaitable<Result<adapter::PacketConnPtr>> Shadowsocks::ProtocolListenPacket(
    const Context& ctx) {
  auto conn = co_await dialer_->DialContext(ctx, "udp", server_addr_);
  if (!conn.ok()) co_return conn.error();
  co_return method_->DialPacketConn(std::move(*conn));
}

// Takes the family for the choice and the full network name for the error text alone.
asio::awaitable<Result<adapter::StreamPtr>> Shadowsocks::ProtocolDial(
    const Context& ctx, std::string_view family, std::string_view network,
    const Destination& destination) {
  if (family == "tcp") {
    // Two statements: g++ 12 mishandles co_await inside the conditional operator.
    Result<adapter::StreamPtr> conn;
    if (plugin_) {
      // No address is passed, because the plugin was given the server when it was created.
      conn = co_await plugin_->DialContext(ctx);
    } else {
      conn = co_await dialer_->DialContext(ctx, "tcp", server_addr_);
    }
    if (!conn.ok()) co_return conn.error();
    // Not awaited: the dial is done once the server connection is up, and the method keeps the
    // destination for the stream it returns.
    co_return method_->DialEarlyConn(std::move(*conn), destination);
  }
  if (family == "udp") {
    auto conn = co_await dialer_->DialContext(ctx, "udp", server_addr_);
    if (!conn.ok()) co_return conn.error();
    // The caller wants a stream, so the packet connection is bound to the one destination.
    co_return adapter::NewBoundPacketStream(method_->DialPacketConn(std::move(*conn)), destination);
  }
  co_return Error::New("unknown network: " + std::string(network));
}

asio::awaitable<Result<adapter::StreamPtr>> Shadowsocks::DialContext(Context ctx,
                                                                     std::string_view network,
                                                                     Destination destination) {
  auto [extended, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = Tag();
  metadata->destination = destination;
  std::string_view family = Family(network);
  // Multiplexing comes first and takes both families. It gets the full network name, and an
  // unknown one is passed on without a log line.
  if (mux_) {
    if (logger() && (family == "tcp" || family == "udp")) {
      logger()->InfoContext(extended,
                            family == "tcp" ? "outbound multiplex connection to "
                                            : "outbound multiplex packet connection to ",
                            destination);
    }
    co_return co_await mux_->DialContext(extended, network, destination);
  }
  // Only UDP takes this route; with UDP-over-TCP on, TCP falls through to the direct dial below.
  if (family == "udp" && uot_) {
    if (logger()) {
      logger()->InfoContext(extended, "outbound UoT connect packet connection to ", destination);
    }
    auto packets = co_await uot_->DialPacket(extended, destination);
    if (!packets.ok()) co_return packets.error();
    co_return adapter::NewBoundPacketStream(std::move(*packets), destination);
  }
  if (logger()) {
    if (family == "tcp") {
      logger()->InfoContext(extended, "outbound connection to ", destination);
    } else if (family == "udp") {
      logger()->InfoContext(extended, "outbound packet connection to ", destination);
    }
  }
  co_return co_await ProtocolDial(extended, family, network, destination);
}

// Follows the same order as DialContext, without a family test. On the direct route the
// destination serves only the metadata and the log.
asio::awaitable<Result<adapter::PacketConnPtr>> Shadowsocks::ListenPacket(Context ctx,
                                                                          Destination destination) {
  auto [extended, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = Tag();
  metadata->destination = destination;
  if (mux_) {
    if (logger()) {
      logger()->InfoContext(extended, "outbound multiplex packet connection to ", destination);
    }
    co_return co_await mux_->ListenPacket(extended, destination);
  }
  if (uot_) {
    if (logger())
      logger()->InfoContext(extended, "outbound UoT packet connection to ", destination);
    co_return co_await uot_->ListenPacket(extended, destination);
  }
  if (logger()) logger()->InfoContext(extended, "outbound packet connection to ", destination);
  co_return co_await ProtocolListenPacket(extended);
}

// Passes this outbound to the shared forwarding code as the one to use for the connection.
asio::awaitable<Status> Shadowsocks::NewConnection(Context ctx, adapter::StreamPtr conn,
                                                   adapter::InboundContext metadata) {
  return outbound::NewConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

asio::awaitable<Status> Shadowsocks::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                         adapter::InboundContext metadata) {
  return outbound::NewPacketConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

// Any failure returns before the outbound is handed out, so a caller never gets one that is partly
// set up.
Result<std::shared_ptr<Shadowsocks>> NewShadowsocks(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    std::string tag, const option::ShadowsocksOutboundOptions& options) {
  TVX_ASSIGN_OR_RETURN(auto method,
                       shadowsocks::CreateMethod(ctx, options.method, options.password));
  TVX_ASSIGN_OR_RETURN(auto dialer, common::dialer::New(router, options.dialer));
  Destination server = options.server.Build();
  std::shared_ptr<transport::sip003::Plugin> plugin;
  if (!options.plugin.empty()) {
    // The plugin gets a copy of the dialer pointer, so this has to run before the dialer is moved
    // into the outbound.
    TVX_ASSIGN_OR_RETURN(
        plugin, transport::sip003::CreatePlugin(ctx, options.plugin, options.plugin_opts, router,
                                                dialer, server));
  }
  auto outbound =
      std::make_shared<Shadowsocks>(router, std::move(logger), std::move(tag), options,
                                    std::move(method), std::move(dialer), std::move(plugin));
  // One or the other, never both: with UDP-over-TCP on, `multiplex` is ignored.
  if (options.udp_over_tcp && options.udp_over_tcp->enabled) {
    outbound->EnableUoT(options.udp_over_tcp->version);
  } else {
    // An absent `multiplex` is passed as default options, leaving the choice to the client
    // factory. It runs after construction because it needs protocol_dialer_.
    TVX_RETURN_IF_ERROR(
        outbound->EnableMultiplex(options.multiplex.value_or(option::OutboundMultiplexOptions{})));
  }
  return outbound;
}

// Makes the type available by name at start-up. With null options, or a record of another type,
// the defaults are used, and CreateMethod then judges the default method name and password.
TVX_START_UP void RegisterShadowsocks() {
  Register("shadowsocks", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::ShadowsocksOutboundOptions options;
    if (args.options != nullptr) {
      if (const auto* record = args.options->Get<option::ShadowsocksOutboundOptions>()) {
        options = *record;
      }
    }
    TVX_ASSIGN_OR_RETURN(auto outbound,
                         NewShadowsocks(args.ctx, args.router, args.logger, args.tag, options));
    return adapter::OutboundPtr(std::move(outbound));
  });
}

}  // namespace tarvex::outbound::shadowsocks
