/*
 * Carries TCP and UDP through an upstream SOCKS server. NewSocks builds the client from the
 * options and, when asked, a second path that wraps UDP in TCP; RegisterSocks ties it to the
 * "socks" name. NewConnection and NewPacketConnection hand this object to the forwarding helpers
 * as the dialer. DialContext and ListenPacket pick the path, resolve names when resolve_ is set,
 * and pass the work to a client.
 */
#include "tarvex/outbound/socks/socks_outbound.h"

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/io.h"
#include "tarvex/common/bufio/dial.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/start_up.h"
#include "tarvex/outbound/forward.h"

namespace tarvex::outbound::socks {

namespace {

// Reduces names such as "tcp4" to their family. Any other text comes back unchanged, which lets
// DialContext reject it.
std::string_view Family(std::string_view network) {
  if (network.starts_with("tcp")) return "tcp";
  if (network.starts_with("udp")) return "udp";
  return network;
}

// Replaces the caller's ctx in place, so the logging, lookups and dials that follow see the
// outbound tag and destination set here.
std::shared_ptr<adapter::InboundContext> Extend(Context& ctx, const std::string& tag,
                                                const Destination& destination) {
  auto [extended, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag;
  metadata->destination = destination;
  ctx = std::move(extended);
  return metadata;
}

}  // namespace

// client_ is declared before resolve_, so it is already set when the version is read from it; the
// client parameter has been moved from by then. Version 4a does not set resolve_, since it can
// send names itself.
Socks::Socks(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
             const option::SocksOutboundOptions& options, std::shared_ptr<socks::Client> client)
    : OutboundAdapter("socks", options.network.Build(), router, std::move(logger), std::move(tag),
                      DetourDependencies(options.dialer.detour)),
      client_(std::move(client)),
      resolve_(client_->version() == socks::Version::kV4) {}

// The coroutine holds network only as a view, so the caller's text must stay alive until the
// result arrives.
asio::awaitable<Result<adapter::StreamPtr>> Socks::DialContext(Context ctx,
                                                               std::string_view network,
                                                               Destination destination) {
  auto metadata = Extend(ctx, Tag(), destination);
  std::string_view family = Family(network);
  // UDP over TCP returns from its own branch and an unknown network fails, so only tcp and plain
  // udp reach the lookup below.
  if (family == "tcp") {
    if (logger()) logger()->InfoContext(ctx, "outbound connection to ", destination);
  } else if (family == "udp" && uot_client_) {
    if (logger()) {
      logger()->InfoContext(ctx, "outbound UoT connect packet connection to ", destination);
    }
    auto conn = co_await uot_client_->DialPacket(ctx, destination);
    if (!conn.ok()) co_return conn.error();
    // The caller expects a stream, so the packet connection is wrapped together with its one
    // destination.
    co_return adapter::NewBoundPacketStream(std::move(conn).value(), destination);
  } else if (family == "udp") {
    if (logger()) logger()->InfoContext(ctx, "outbound packet connection to ", destination);
  } else {
    co_return Error::New("unknown network: " + std::string(network));
  }
  // BuildSocks4Request refuses names without socks4a, so the name is swapped for its addresses
  // here. The dial gets the full network text, not the family, so "tcp4" stays "tcp4".
  if (resolve_ && destination.IsFqdn()) {
    auto addresses = co_await router()->LookupDefault(ctx, destination.fqdn);
    if (!addresses.ok()) co_return addresses.error();
    co_return co_await common::bufio::DialSerial(ctx, *client_, network, destination.port,
                                                 std::move(*addresses));
  }
  co_return co_await client_->DialContext(ctx, network, destination);
}

asio::awaitable<Result<adapter::PacketConnPtr>> Socks::ListenPacket(Context ctx,
                                                                    Destination destination) {
  auto metadata = Extend(ctx, Tag(), destination);
  // Tested before resolve_, so even with version 4 a domain destination goes to the UDP-over-TCP
  // client unresolved.
  if (uot_client_) {
    if (logger()) logger()->InfoContext(ctx, "outbound UoT packet connection to ", destination);
    co_return co_await uot_client_->ListenPacket(ctx, destination);
  }
  if (resolve_ && destination.IsFqdn()) {
    auto addresses = co_await router()->LookupDefault(ctx, destination.fqdn);
    if (!addresses.ok()) co_return addresses.error();
    auto listened = co_await common::bufio::ListenSerial(ctx, *client_, destination.port,
                                                         std::move(*addresses));
    if (!listened.ok()) co_return listened.error();
    co_return std::move(listened->first);
  }
  if (logger()) logger()->InfoContext(ctx, "outbound packet connection to ", destination);
  co_return co_await client_->ListenPacket(ctx, destination);
}

// This is a plain function that returns the helper's awaitable. The helper receives *this by
// reference, so the outbound must outlive the forwarding.
asio::awaitable<Status> Socks::NewConnection(Context ctx, adapter::StreamPtr conn,
                                             adapter::InboundContext metadata) {
  // A version 4 request has room for four address bytes, so an IPv6 result would be of no use.
  if (resolve_) {
    return outbound::NewDirectConnection(std::move(ctx), router(), *this, std::move(conn),
                                         std::move(metadata), option::DomainStrategy::kIPv4Only);
  }
  return outbound::NewConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

asio::awaitable<Status> Socks::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                   adapter::InboundContext metadata) {
  // resolve_ follows the main client's version, so version 4 takes this path even when UDP over
  // TCP is on.
  if (resolve_) {
    return outbound::NewDirectPacketConnection(std::move(ctx), router(), *this, std::move(conn),
                                               std::move(metadata),
                                               option::DomainStrategy::kIPv4Only);
  }
  return outbound::NewPacketConnection(std::move(ctx), *this, std::move(conn), std::move(metadata));
}

Result<std::shared_ptr<Socks>> NewSocks(adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::SocksOutboundOptions& options) {
  // The version is parsed first, so a bad one is reported before any dialer is built.
  TVX_ASSIGN_OR_RETURN(auto version, socks::ParseVersion(options.version));
  TVX_ASSIGN_OR_RETURN(auto dialer, common::dialer::New(router, options.dialer));
  // The dialer is copied here rather than moved, because the 4a twin below may still need it.
  auto client = std::make_shared<socks::Client>(dialer, options.server.Build(), version,
                                                options.username, options.password);
  auto outbound =
      std::make_shared<Socks>(router, std::move(logger), std::move(tag), options, client);
  // Versions 4a and 5 share the main client. Version 4 gets a 4a twin on the same dialer and
  // server, while client_ stays at version 4 and resolve_ stays true.
  if (options.udp_over_tcp && options.udp_over_tcp->enabled) {
    outbound->uot_socks_ = version == socks::Version::kV4
                               ? std::make_shared<socks::Client>(
                                     std::move(dialer), options.server.Build(),
                                     socks::Version::kV4A, options.username, options.password)
                               : client;
    // The UDP-over-TCP client gets a raw pointer, and uot_socks_ keeps its target alive. That
    // member is declared before uot_client_ and so is destroyed after it; swapping the two would
    // break this.
    outbound->uot_client_ = std::make_unique<common::uot::Client>(outbound->uot_socks_.get(),
                                                                  options.udp_over_tcp->version);
  }
  return outbound;
}

TVX_START_UP void RegisterSocks() {
  Register("socks", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::SocksOutboundOptions options;
    // With null options, or when Get finds no SOCKS record, the default-constructed options are
    // used and building goes on.
    if (args.options != nullptr) {
      if (const auto* record = args.options->Get<option::SocksOutboundOptions>()) {
        options = *record;
      }
    }
    TVX_ASSIGN_OR_RETURN(auto outbound, NewSocks(args.router, args.logger, args.tag, options));
    return adapter::OutboundPtr(std::move(outbound));
  });
}

}  // namespace tarvex::outbound::socks
