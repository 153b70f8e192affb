/*
 * Connects to destinations through a dialer, after an optional override of address or port. A dial
 * notes the tag and the requested destination in an extended context, applies the override,
 * refuses TCP targets that are the engine's own listeners, and registers the new connection with
 * the loop detector. Incoming connections are checked against that same detector before they are
 * forwarded with this object as the outbound, which is how traffic that has come round in a circle
 * is caught. NewDirect builds the dialer first and then the object that holds it.
 */
#include "tarvex/outbound/direct.h"

#include <utility>
#include <vector>

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/own_listeners.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/bufio/packet.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/outbound/forward.h"
#include "tarvex/outbound/internal/interfaces.h"

namespace tarvex::outbound {

namespace {

// "tcp", "udp" or "ip" for a network text that begins with one of them, else the text.
std::string_view NetworkFamily(std::string_view network) {
  // Compares prefixes, so "tcp4" gives "tcp". A match returns a view of the literal; otherwise the
  // view is the caller's own text and lives no longer than that.
  for (std::string_view base : {"tcp", "udp", "ip"}) {
    if (network.substr(0, base.size()) == base) return base;
  }
  return network;
}

// An IP literal (an IPv6 one may stand in brackets) becomes an address, any other text a
// domain name.
Destination OverrideHost(std::string_view text, uint16_t port) {
  std::string_view host = text;
  // The size test comes first because front() and back() need a text that is not empty. "[::1]"
  // becomes "::1" for the address parser.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto addr = ParseAddr(host); addr.ok()) return Destination(*addr, port);
  return Destination(std::string(text), port);
}

}  // namespace

Direct::Direct(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
               const option::DirectOutboundOptions& options,
               std::shared_ptr<adapter::Dialer> dialer)
    : OutboundAdapter("direct", {"tcp", "udp"}, router, std::move(logger), std::move(tag),
                      DetourDependencies(options.dialer.detour)),
      dialer_(std::move(dialer)),
      domain_strategy_(options.dialer.domain_strategy.code()),
      fallback_delay_(options.dialer.fallback_delay.chrono()),
      loop_back_(LoopBackDetector::Create()) {
  // An empty address and port 0 both mean that nothing is overridden, so port 0 cannot itself be
  // chosen as an override.
  const bool has_address = !options.override_address.empty();
  const bool has_port = options.override_port != 0;
  if (has_address && has_port) {
    override_option_ = Override::kAddressAndPort;
    override_destination_ = OverrideHost(options.override_address, options.override_port);
  } else if (has_address) {
    override_option_ = Override::kAddress;
    // The 0 is a placeholder: Apply puts in the port of the requested destination.
    override_destination_ = OverrideHost(options.override_address, 0);
  } else if (has_port) {
    override_option_ = Override::kPort;
    override_destination_.port = options.override_port;
  }
}

// With an override port of 8443, a request for example.org:443 goes to example.org:8443. With just
// an override address, the host is replaced and 443 stays. The argument is left unchanged, so
// callers can still compare it with the result.
Destination Direct::Apply(const Destination& destination) const {
  switch (override_option_) {
    case Override::kAddressAndPort:
      return override_destination_;
    case Override::kAddress: {
      Destination out = override_destination_;
      out.port = destination.port;
      return out;
    }
    case Override::kPort: {
      Destination out = destination;
      out.port = override_destination_.port;
      return out;
    }
    case Override::kNone:
      break;
  }
  return destination;
}

std::pair<Context, std::shared_ptr<adapter::InboundContext>> Direct::Extend(
    const Context& ctx, const Destination& destination) const {
  // The metadata gets the destination as requested, before any override. The target that is really
  // dialed is passed to the dialer separately.
  auto extended = adapter::ExtendContext(ctx);
  extended.second->outbound = Tag();
  extended.second->destination = destination;
  return extended;
}

namespace {

// Lets NewConnection, which is not a coroutine, return an error as an awaitable. The error is
// taken by value because the body may run after the caller has returned.
asio::awaitable<Status> Refuse(Error error) { co_return error; }

// A stream to one of the engine's own listeners would come back as a new client of the engine:
// refused whatever the destination's name was.
Status RefuseOwnListener(const Destination& target) {
  // A name cannot be compared with listener addresses yet, so it passes here. DialContext checks
  // again once the connection shows its remote address.
  if (!target.IsIP()) return Ok();
  // Turns an IPv4-mapped IPv6 address into plain IPv4, so that both spellings meet the same
  // listener.
  IPAddr addr = target.addr.Unmap();
  switch (adapter::MatchOwnListener(addr, target.port)) {
    case adapter::OwnListenerMatch::kNone:
      return Ok();
    case adapter::OwnListenerMatch::kWildcard:
      // A listener on the wildcard address is reached through addresses of this host. A remote
      // server that happens to use the same port number must still be allowed.
      if (!addr.IsLoopback() && !addr.IsUnspecified() && !internal::IsLocalInterfaceAddr(addr)) {
        return Ok();
      }
      break;
    case adapter::OwnListenerMatch::kExact:
      break;
  }
  return Error::New("reject connection to an own listener at " + target.ToString());
}

}  // namespace

void Direct::LogDial(const Context& ctx, std::string_view network, const Destination& destination) {
  if (!logger()) return;
  // Compares whole words, which works because callers pass the result of NetworkFamily. Other
  // families are dialed without a log line.
  if (network == "tcp") {
    logger()->InfoContext(ctx, "outbound connection to ", destination);
  } else if (network == "udp") {
    logger()->InfoContext(ctx, "outbound packet connection to ", destination);
  }
}

asio::awaitable<Result<adapter::StreamPtr>> Direct::DialContext(Context ctx,
                                                                std::string_view network,
                                                                Destination destination) {
  auto [extended, metadata] = Extend(ctx, destination);
  Destination target = Apply(destination);
  std::string_view family = NetworkFamily(network);
  const bool stream = family == "tcp";
  // Done before the dial, so a refused target causes no connection attempt. Networks other than
  // TCP skip this test.
  if (stream) TVX_CO_RETURN_IF_ERROR(RefuseOwnListener(target));
  LogDial(extended, family, target);
  auto conn = co_await dialer_->DialContext(extended, family, target);
  if (!conn.ok()) co_return conn.error();
  if (stream && !target.IsIP()) {
    // The name resolved inside the dialer: check where it led.
    if (Status own = RefuseOwnListener((*conn)->RemoteAddr()); !own.ok()) {
      (*conn)->Close();
      co_return own.error();
    }
  }
  // Registers the connection so that CheckConn can recognise it if it arrives back at
  // NewConnection.
  co_return loop_back_->NewConn(std::move(*conn));
}

asio::awaitable<Result<adapter::StreamPtr>> Direct::DialParallel(Context ctx,
                                                                 std::string_view network,
                                                                 Destination destination,
                                                                 std::vector<IPAddr> addresses) {
  auto [extended, metadata] = Extend(ctx, destination);
  // The given addresses belong to the requested host and are useless once that host is replaced.
  // DialContext gets the unchanged destination because it applies the override itself.
  if (override_option_ == Override::kAddressAndPort || override_option_ == Override::kAddress) {
    co_return co_await DialContext(extended, network, destination);
  }
  // Extend has already stored the requested port, so this changes the dial and the log line but
  // not the metadata.
  if (override_option_ == Override::kPort) destination.port = override_destination_.port;
  std::string_view family = NetworkFamily(network);
  // Looks at the whole list before the dial starts. One address that leads to an own listener
  // refuses the request, even if others would do.
  if (family == "tcp") {
    for (const IPAddr& addr : addresses) {
      TVX_CO_RETURN_IF_ERROR(RefuseOwnListener(Destination(addr, destination.port)));
    }
  }
  LogDial(extended, family, destination);
  // The strategy of this outbound wins. Zero means that none is set, and then the one from the
  // inbound applies.
  uint8_t strategy =
      domain_strategy_ != 0 ? domain_strategy_ : metadata->inbound_options.domain_strategy;
  auto conn = co_await common::bufio::DialParallel(
      extended, dialer_, family, destination.port, std::move(addresses),
      strategy == option::DomainStrategy::kPreferIPv6, fallback_delay_);
  if (!conn.ok()) co_return conn.error();
  // Recorded like every other connection of this outbound, so that a resolved destination
  // that leads back to the engine is caught as well.
  co_return loop_back_->NewConn(std::move(*conn));
}

asio::awaitable<Result<adapter::PacketConnPtr>> Direct::ListenPacket(Context ctx,
                                                                     Destination destination) {
  auto [extended, metadata] = Extend(ctx, destination);
  Destination target = Apply(destination);
  if (logger()) {
    if (override_option_ != Override::kNone) {
      logger()->InfoContext(extended, "outbound packet connection to ", target);
    } else {
      logger()->InfoContext(extended, "outbound packet connection");
    }
  }
  auto conn = co_await dialer_->ListenPacket(extended, target);
  if (!conn.ok()) co_return conn.error();
  // Registered before the address translation is wrapped around it, under the target that is
  // really used.
  adapter::PacketConnPtr out = loop_back_->NewPacketConn(std::move(*conn), target);
  // After an override the caller still works with the destination it asked for. The wrapper
  // translates both ways: with port 53 overridden to 5353, packets go to 5353 and replies appear
  // to come from 53.
  if (!(target == destination)) {
    out = common::bufio::NewNATPacketConn(std::move(out), target, destination, /*two_way=*/true);
  }
  co_return out;
}

asio::awaitable<Status> Direct::NewConnection(Context ctx, adapter::StreamPtr conn,
                                              adapter::InboundContext metadata) {
  // A redirected connection's far end is its original destination, not the listener's
  // address.
  const Destination& far_end =
      metadata.inbound_type == "redirect" ? metadata.destination : conn->LocalAddr();
  // Must come before conn and metadata are moved into the forwarding call, since both are read
  // here.
  if (loop_back_->CheckConn(metadata.source, far_end)) {
    return Refuse(Error::New("reject loopback connection to " + metadata.destination.ToString()));
  }
  // Taken from ctx while it is still intact; the return below moves it away.
  adapter::RelayHandOff* hand_off =
      adapter::TakeRelayHandOff(ctx, static_cast<adapter::Outbound*>(this));
  // Handed straight on: no frame of this step stays while the connection is forwarded.
  return outbound::NewConnection(std::move(ctx), *this, std::move(conn), std::move(metadata),
                                 hand_off);
}

asio::awaitable<Status> Direct::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                    adapter::InboundContext metadata) {
  // Always compares with the local address of the connection, without the special case for
  // redirect that streams have.
  if (loop_back_->CheckPacketConn(metadata.source, conn->LocalAddr())) {
    co_return Error::New("reject loopback packet connection to " + metadata.destination.ToString());
  }
  co_return co_await outbound::NewPacketConnection(std::move(ctx), *this, std::move(conn),
                                                   std::move(metadata));
}

Result<std::shared_ptr<Direct>> NewDirect(adapter::Router* router,
                                          std::shared_ptr<log::ContextLogger> logger,
                                          std::string tag, option::DirectOutboundOptions options) {
  // An absent `udp_fragment` allows fragmentation on this outbound.
  options.dialer.udp_fragment_default = true;
  // The default above must be set first, because the dialer is built from these options. A fault
  // in the dial options is reported ahead of one in proxy_protocol.
  TVX_ASSIGN_OR_RETURN(auto dialer, common::dialer::New(router, options.dialer));
  if (options.proxy_protocol != 0) {
    return Error::New("Proxy Protocol is deprecated and removed in Tarvex 1.6.0");
  }
  return std::make_shared<Direct>(router, std::move(logger), std::move(tag), options,
                                  std::move(dialer));
}

Result<adapter::OutboundPtr> NewDirect(const BuildArgs& args) {
  option::DirectOutboundOptions options;
  if (args.options != nullptr) {
    // Options that are absent or of another record type leave the defaults in place. The record is
    // copied, so the default set later in NewDirect does not reach the caller's options.
    if (const auto* record = args.options->Get<option::DirectOutboundOptions>()) options = *record;
  }
  TVX_ASSIGN_OR_RETURN(auto direct, NewDirect(args.router, args.logger, args.tag, options));
  return adapter::OutboundPtr(std::move(direct));
}

asio::awaitable<Status> RelayStreams(adapter::StreamPtr a, adapter::StreamPtr b) {
  // Runs under a fresh Context, so nothing from a caller's context carries over. Both streams are
  // handed over to the copy.
  return common::bufio::CopyConn(Context(), std::move(a), std::move(b));
}

}  // namespace tarvex::outbound
