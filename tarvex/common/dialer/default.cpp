// The socket-level dialer and its construction from the options.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/dialer/internal/fragment.h"
#include "tarvex/common/dialer/internal/slow_open.h"
#include "tarvex/common/dialer/internal/socket.h"

namespace tarvex::common::dialer {

namespace {

constexpr std::chrono::seconds kDefaultConnectTimeout{5};
constexpr std::chrono::minutes kKeepAlivePeriod{10};
constexpr uint64_t kMaxFragmentSleep = 1000;
constexpr uint64_t kMaxFragmentSize = 256;

// "tcp", "udp" or "ip" for a network text that begins with one of them, else the text.
std::string_view NetworkFamily(std::string_view network) {
  // The result views a string literal and so does not depend on the lifetime of `network`. "tcp4"
  // gives "tcp"; a text shorter than a prefix simply fails to match.
  for (std::string_view base : {"tcp", "udp", "ip"}) {
    if (network.substr(0, base.size()) == base) return base;
  }
  return network;
}

// 4 or 6 for a network name with a family suffix, else 0.
int NetworkIPVersion(std::string_view network) {
  // `back` on an empty view is undefined, so this test has to come first.
  if (network.empty()) return 0;
  if (network.back() == '4') return 4;
  if (network.back() == '6') return 6;
  return 0;
}

}  // namespace

DefaultDialer::DefaultDialer(Parts parts) : parts_(std::move(parts)) {}

asio::awaitable<Result<adapter::StreamPtr>> DefaultDialer::DialContext(Context ctx,
                                                                       std::string_view network,
                                                                       Destination destination) {
  if (!destination.IsValid()) co_return Error::New("invalid address");
  // An IPv4-mapped address is dialed as IPv4, with the IPv4 settings.
  if (destination.IsIP()) destination.addr = destination.addr.Unmap();
  auto executor = co_await asio::this_coro::executor;
  std::string_view family = NetworkFamily(network);
  // Settings are picked once, before any lookup, so all addresses of a domain name are dialed with
  // the same set whatever their family.
  const bool v6 = destination.addr.Is6();
  if (family == "udp") {
    const SocketSettings& settings = v6 ? parts_.udp_dialer6 : parts_.udp_dialer4;
    if (destination.IsIP()) co_return internal::DialUdp(executor, settings, destination);
    auto addresses =
        co_await internal::SystemLookup(executor, destination.fqdn, NetworkIPVersion(network));
    if (!addresses.ok())
      co_return Error::Wrap("dial udp " + destination.ToString(), addresses.error());
    // Addresses are tried in lookup order and the first success wins. Errors surface only if every
    // address fails, and then all of them are joined.
    std::vector<Error> errors;
    for (const auto& address : *addresses) {
      auto conn = internal::DialUdp(executor, settings, Destination(address, destination.port));
      if (conn.ok()) co_return conn;
      errors.push_back(conn.error());
    }
    co_return Error::Join(errors);
  }
  // "ip" networks end here too, although `NetworkFamily` recognises them. The message keeps the
  // full text, such as "ip4".
  if (family != "tcp") co_return Error::New("unknown network " + std::string(network));
  // Passes `network` and not `family`, because `DialStream` still needs the 4 or 6 suffix to limit
  // its lookup.
  co_return co_await DialStream(ctx, v6 ? parts_.dialer6 : parts_.dialer4, network, destination);
}

asio::awaitable<Result<adapter::StreamPtr>> DefaultDialer::DialStream(
    const Context& ctx, const StreamDialerSettings& dialer, std::string_view network,
    const Destination& destination) {
  auto executor = co_await asio::this_coro::executor;
  // Fast open returns a stream without resolving or connecting, so lookup and connect errors
  // cannot be reported by this call. Fragmentation wraps a connected stream and therefore takes
  // the path below.
  if (!dialer.disable_tfo && !dialer.fragment.enabled) {
    co_return internal::NewSlowOpenConn(ctx, executor, dialer.settings, destination);
  }
  std::vector<IPAddr> addresses;
  if (destination.IsIP()) {
    addresses.push_back(destination.addr);
  } else {
    // A suffix on the network takes precedence over the local address: "tcp4" stays 4 even with an
    // IPv6 address bound, while plain "tcp" then becomes 6.
    int version = NetworkIPVersion(network);
    // A bound local address limits the dial to its own family.
    if (version == 0 && dialer.settings.local_address) {
      version = dialer.settings.local_address->addr.Is6() ? 6 : 4;
    }
    auto looked_up = co_await internal::SystemLookup(executor, destination.fqdn, version);
    if (!looked_up.ok()) {
      co_return Error::Wrap("dial tcp " + destination.ToString(), looked_up.error());
    }
    addresses = std::move(*looked_up);
  }
  std::vector<Error> errors;
  for (const auto& address : addresses) {
    auto conn = co_await internal::DialTcp(ctx, executor, dialer.settings,
                                           Destination(address, destination.port));
    if (!conn.ok()) {
      errors.push_back(conn.error());
      // Once the context has ended there is no point in trying further addresses. The attempt's
      // error was stored first, so it is still part of the joined result.
      if (ctx.Done()) break;
      continue;
    }
    adapter::StreamPtr stream = *conn;
    if (dialer.fragment.enabled)
      stream = internal::NewFragmentConn(std::move(stream), dialer.fragment);
    co_return stream;
  }
  co_return Error::Join(errors);
}

asio::awaitable<Result<adapter::PacketConnPtr>> DefaultDialer::ListenPacket(
    Context ctx, Destination destination) {
  auto executor = co_await asio::this_coro::executor;
  const IPAddr& addr = destination.addr;
  // An IPv4-mapped address is excluded so that it falls through to the IPv4 cases, matching how
  // `DialContext` unmaps it.
  if (addr.Is6() && !addr.Is4In6()) {
    co_return internal::ListenUdp(executor, parts_.udp_listener, "udp", parts_.udp_addr6);
  }
  if (addr.IsValid() && !addr.IsUnspecified()) {
    co_return internal::ListenUdp(executor, parts_.udp_listener, "udp4", parts_.udp_addr4);
  }
  co_return internal::ListenUdp(executor, parts_.udp_listener, "udp", parts_.udp_addr4);
}

Result<adapter::PacketConnPtr> DefaultDialer::ListenPacketCompat(adapter::Executor executor,
                                                                 std::string_view network,
                                                                 std::string_view address) {
  // Matches whole names, unlike the prefix test in `DialContext`: "udp5" is refused here.
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Error::New("unknown network " + std::string(network));
  }
  std::optional<Destination> local;
  if (!address.empty()) {
    // A `Result` needs some content to start with; both branches below replace this error before
    // it is read.
    Result<Destination> parsed = Error::New("");
    if (address.front() == ':') {
      // A port alone: any address of the network's family.
      auto port = ParseDestination("0.0.0.0" + std::string(address));
      if (!port.ok()) return port.error();
      // The IPv4 host was prepended just to make the text parseable, and only the port is kept.
      // ":53" becomes the IPv4 any address with port 53 for "udp4", and the IPv6 any address with
      // port 53 for "udp" and "udp6".
      IPAddr any = network == "udp4" ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6({});
      parsed = Destination(any, port->port);
    } else {
      parsed = ParseDestination(address);
    }
    if (!parsed.ok()) return parsed.error();
    // A host name can parse successfully but is not an address that a socket can bind to.
    if (!parsed->IsIP()) return Error::New("listen " + std::string(network) + ": invalid address");
    local = *parsed;
  }
  return internal::ListenUdp(std::move(executor), parts_.udp_listener, network, local);
}

Result<std::shared_ptr<DefaultDialer>> NewDefault(adapter::Router* router,
                                                  const option::DialerOptions& options) {
  // `dialer_control` is for sockets that connect, `listener_control` for unconnected UDP sockets.
  // Both are copied into the settings further down, so a new hook must be pushed before its list
  // is copied or it has no effect.
  std::vector<adapter::SocketControlFunc> dialer_control, listener_control;

  // Interface binding: the first of the explicit interface, the router's automatic detection
  // and the router's default interface.
  adapter::SocketControlFunc bind;
  if (!options.bind_interface.empty()) {
    bind = internal::BindToInterface(options.bind_interface);
  } else if (router != nullptr && router->AutoDetectInterface()) {
    bind = router->AutoDetectInterfaceFunc();
  } else if (router != nullptr && !router->DefaultInterface().empty()) {
    bind = internal::BindToInterface(router->DefaultInterface());
  }
  // `bind` stays empty when none of the three sources applies, and an empty function must not
  // enter the lists because calling it would throw.
  if (bind) {
    dialer_control.push_back(bind);
    listener_control.push_back(bind);
  }

  // Marks change no socket here; they only take part in these checks.
  uint32_t auto_redirect_mark = router != nullptr ? router->AutoRedirectOutputMark() : 0;
  // Zero stands for "not set" in all of these marks, so a conflict needs both sides to be nonzero.
  if (options.routing_mark != 0 && auto_redirect_mark != 0) {
    return Error::New(
        "`auto_redirect` with `route_[_exclude]_address_set is conflict with `routing_mark`");
  }
  // The router's default mark counts only when the options set no mark of their own.
  if (options.routing_mark == 0 && router != nullptr && router->DefaultMark() != 0 &&
      auto_redirect_mark != 0) {
    return Error::New(
        "`auto_redirect` with `route_[_exclude]_address_set is conflict with `default_mark`");
  }

  if (options.reuse_addr) listener_control.push_back(internal::ReuseAddr());

  std::chrono::nanoseconds connect_timeout = options.connect_timeout.chrono();
  // Negative values are replaced as well as zero, so the timeout stored in the settings is
  // positive.
  if (connect_timeout <= std::chrono::nanoseconds::zero()) connect_timeout = kDefaultConnectTimeout;

  // `DialStream` can do only one of the two: fast open returns before a connection exists, while
  // the fragmenting wrapper needs a connected stream.
  if (options.tls_fragment.enabled && options.tcp_fast_open) {
    return Error::New(
        "TLS Fragmentation is not compatible with TCP Fast Open, set `tcp_fast_open` to `false` "
        "in your outbound if you intend to enable TLS fragmentation.");
  }
  tls::TLSFragment fragment;
  // With fragmentation off, `sleep` and `size` are not parsed, so malformed values in them cause
  // no failure.
  if (options.tls_fragment.enabled) {
    fragment.enabled = true;
    auto sleep = option::Parse2IntRange(options.tls_fragment.sleep);
    if (!sleep.ok()) {
      return Error::Wrap("missing or invalid value supplied as TLS fragment `sleep` option",
                         sleep.error());
    }
    // Only the upper end needs a limit, since 0 is a valid sleep. A maximum of 1000 passes and
    // 1001 is refused.
    if (sleep->max > kMaxFragmentSleep) {
      return Error::New(
          "invalid range supplied as TLS fragment `sleep` option! set to '0' to disable sleeps or "
          "set to range [0,1000]");
    }
    auto size = option::Parse2IntRange(options.tls_fragment.size);
    if (!size.ok()) {
      return Error::Wrap("missing or invalid value supplied as TLS fragment `size` option",
                         size.error());
    }
    // The lower end is checked too, because a piece of zero bytes would make no progress. A range
    // of 1 to 256 passes; a minimum of 0 or a maximum of 257 is refused.
    if (size->min == 0 || size->max > kMaxFragmentSize) {
      return Error::New(
          "invalid range supplied as TLS fragment `size` option! valid range: [1,256]");
    }
    fragment.sleep = *sleep;
    fragment.size = *size;
  }

  // An explicit `udp_fragment`, even false, overrides `udp_fragment_default`.
  bool allow_fragmentation = options.udp_fragment.value_or(options.udp_fragment_default);
  if (!allow_fragmentation) {
    dialer_control.push_back(internal::DontFragment());
    listener_control.push_back(internal::DontFragment());
  }

  SocketSettings base;
  base.connect_timeout = connect_timeout;
  base.keep_alive = kKeepAlivePeriod;
  // From here on `dialer_control` is finished: the four settings below copy `base`, so later
  // pushes to the list or edits to `base` would not reach them.
  base.control = dialer_control;
  DefaultDialer::Parts parts;
  SocketSettings tcp4 = base, udp4 = base, tcp6 = base, udp6 = base;
  if (options.inet4_bind_address) {
    // Port 0 lets the system choose a free local port for each socket. The one address serves TCP
    // dials, connected UDP and unconnected UDP of this family.
    Destination local(options.inet4_bind_address->addr(), 0);
    tcp4.local_address = udp4.local_address = parts.udp_addr4 = local;
  }
  if (options.inet6_bind_address) {
    Destination local(options.inet6_bind_address->addr(), 0);
    tcp6.local_address = udp6.local_address = parts.udp_addr6 = local;
  }
  // Multipath on the IPv4 stream dialer only, as the option has always meant.
  tcp4.multipath = options.tcp_multi_path;

  // Applies to unconnected sockets only, so it has to come before `udp_listener` is filled from
  // this list.
  if (options.is_wireguard_listener) listener_control.push_back(internal::WireGuardBuffers());

  // The option is inverted here because the field says "disable": `tcp_fast_open` true is stored
  // as `disable_tfo` false. Both families get the same fragment settings and differ in their
  // socket settings.
  parts.dialer4 = {tcp4, !options.tcp_fast_open, fragment};
  parts.dialer6 = {tcp6, !options.tcp_fast_open, fragment};
  parts.udp_dialer4 = udp4;
  parts.udp_dialer6 = udp6;
  parts.udp_listener = listener_control;
  parts.is_wireguard_listener = options.is_wireguard_listener;
  return std::make_shared<DefaultDialer>(std::move(parts));
}

}  // namespace tarvex::common::dialer
