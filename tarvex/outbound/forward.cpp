/*
 * Takes a routed connection, opens its other side through the given dialer, reports the outcome to
 * the inbound side and then relays. The four public entry points are thin: they choose whether a
 * domain may be looked up here and pass on to one stream routine or one packet routine. Both
 * routines keep the same order, which is addresses, dial or listen, handshake report, relay, so a
 * client hears of success after the server side exists. The stream path ends in CopyEarlyConn,
 * which may have to fetch the client's first bytes before the relay can start.
 */
#include "tarvex/outbound/forward.h"

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/context.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/bufio/dial.h"
#include "tarvex/common/bufio/packet.h"

namespace tarvex::outbound {

namespace {

using std::chrono::seconds;

// The idle time-out of a packet flow by its sniffed protocol; zero for none.
std::chrono::nanoseconds PacketIdleTimeout(const std::string& protocol) {
  if (protocol == "dns") return seconds(10);
  if (protocol == "quic") return seconds(30);
  if (protocol == "stun") return seconds(15);
  // Zero makes ForwardPackets skip the idle wrapper, so such a flow gets no time-out from here.
  return std::chrono::nanoseconds::zero();
}

// The connection's own context: a private copy of its record.
Context WithRecord(const Context& ctx, const adapter::InboundContext& metadata) {
  // The record is copied into a new shared object, so later changes to the caller's record do not
  // show in this context.
  return adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
}

// The resolved addresses to dial: the router's, or with `resolve` a fresh lookup of a domain.
asio::awaitable<Result<std::vector<IPAddr>>> AddressesToDial(const Context& ctx,
                                                             adapter::Router* router, bool resolve,
                                                             uint8_t strategy,
                                                             const adapter::InboundContext& m) {
  if (!resolve || !m.destination_addresses.empty() || !m.destination.IsFqdn()) {
    co_return m.destination_addresses;
  }
  // The router is needed from here on, so a null one is an error just for a domain that must be
  // looked up.
  if (router == nullptr) co_return Error::New("lookup " + m.destination.fqdn + ": no router");
  co_return co_await router->Lookup(ctx, m.destination.fqdn, strategy);
}

// Opens the server stream and hands both streams to CopyEarlyConn. `dialer` is a reference, so it
// must live until this coroutine has finished with the dial. Failures before the relay leave
// `conn` unclosed.
asio::awaitable<Status> ForwardStream(Context ctx, adapter::Router* router, bool resolve,
                                      uint8_t strategy, adapter::Dialer& dialer,
                                      adapter::StreamPtr conn, adapter::InboundContext metadata,
                                      adapter::RelayHandOff* hand_off) {
  // The record is for the dial; the relay, which may outlive this call, holds the context
  // without it.
  Result<adapter::StreamPtr> remote;
  {
    Context dial_ctx = WithRecord(ctx, metadata);
    auto addresses = co_await AddressesToDial(dial_ctx, router, resolve, strategy, metadata);
    if (!addresses.ok()) {
      // A failed lookup takes the same way out as a failed dial, so the client gets its reply in
      // both cases.
      co_return co_await adapter::ReportHandshakeFailure(conn.get(), addresses.error());
    }
    if (addresses->empty()) {
      // No addresses: the destination goes to the dialer as it is, which for a domain means the
      // name.
      remote = co_await dialer.DialContext(dial_ctx, "tcp", metadata.destination);
    } else if (auto* parallel = dynamic_cast<common::bufio::ParallelDialer*>(&dialer)) {
      remote = co_await parallel->DialParallel(dial_ctx, "tcp", metadata.destination,
                                               std::move(*addresses));
    } else {
      remote = co_await common::bufio::DialSerial(dial_ctx, dialer, "tcp",
                                                  metadata.destination.port, std::move(*addresses));
    }
  }
  if (!remote.ok()) co_return co_await adapter::ReportHandshakeFailure(conn.get(), remote.error());
  auto reported = co_await adapter::ReportHandshakeSuccess(conn.get());
  // The relay that would take over the new stream will not start, so it has to be closed here.
  if (!reported.ok()) {
    (*remote)->Close();
    co_return reported.error();
  }
  co_return co_await CopyEarlyConn(ctx, std::move(conn), std::move(*remote), hand_off);
}

// The packet counterpart of ForwardStream. It awaits the relay itself and has no hand-off, so the
// context with the record can serve for the whole call.
asio::awaitable<Status> ForwardPackets(Context ctx, adapter::Router* router, bool resolve,
                                       uint8_t strategy, adapter::Dialer& dialer,
                                       adapter::PacketConnPtr conn,
                                       adapter::InboundContext metadata) {
  ctx = WithRecord(ctx, metadata);
  auto addresses = co_await AddressesToDial(ctx, router, resolve, strategy, metadata);
  if (!addresses.ok()) {
    co_return co_await adapter::ReportHandshakeFailure(conn.get(), addresses.error());
  }
  adapter::PacketConnPtr remote;
  // Set just by the ListenSerial branch. The validity check further down uses it to tell whether
  // an address was picked from a list.
  IPAddr chosen;
  if (addresses->empty()) {
    auto listened = co_await dialer.ListenPacket(ctx, metadata.destination);
    if (!listened.ok()) {
      co_return co_await adapter::ReportHandshakeFailure(conn.get(), listened.error());
    }
    remote = *listened;
  } else {
    auto listened = co_await common::bufio::ListenSerial(ctx, dialer, metadata.destination.port,
                                                         std::move(*addresses));
    if (!listened.ok()) {
      co_return co_await adapter::ReportHandshakeFailure(conn.get(), listened.error());
    }
    std::tie(remote, chosen) = *listened;
  }
  auto reported = co_await adapter::ReportHandshakeSuccess(conn.get());
  if (!reported.ok()) {
    remote->Close();
    co_return reported.error();
  }
  if (chosen.IsValid()) {
    if (metadata.destination.IsFqdn()) {
      // The direct forms resolved the name themselves, so replies always show it.
      bool two_way = resolve || !metadata.inbound_options.udp_disable_domain_unmapping;
      remote = common::bufio::NewNATPacketConn(std::move(remote),
                                               Destination(chosen, metadata.destination.port),
                                               metadata.destination, two_way);
    }
    // This has to come before the idle wrapper replaces `conn`, or the cast would test the
    // wrapper's type and not the inbound connection's.
    if (auto* updater = dynamic_cast<adapter::DestinationUpdater*>(conn.get())) {
      updater->UpdateDestination(chosen);
    }
  }
  auto timeout = PacketIdleTimeout(metadata.protocol);
  if (timeout.count() > 0) {
    // The wrapper yields a context as well as a connection. Both are replaced together, and the
    // relay below must get the new pair.
    std::tie(ctx, conn) = common::bufio::NewIdleTimeoutPacketConn(ctx, std::move(conn), timeout);
  }
  co_return co_await common::bufio::CopyPacketConn(ctx, std::move(conn), std::move(remote));
}

}  // namespace

asio::awaitable<Status> NewConnection(Context ctx, adapter::Dialer& dialer, adapter::StreamPtr conn,
                                      adapter::InboundContext metadata,
                                      adapter::RelayHandOff* hand_off) {
  // Without `resolve` the router and strategy are not used, hence null and 0.
  return ForwardStream(std::move(ctx), nullptr, false, 0, dialer, std::move(conn),
                       std::move(metadata), hand_off);
}

asio::awaitable<Status> NewDirectConnection(Context ctx, adapter::Router* router,
                                            adapter::Dialer& dialer, adapter::StreamPtr conn,
                                            adapter::InboundContext metadata, uint8_t strategy) {
  // The null hand-off keeps the relay inside this call.
  return ForwardStream(std::move(ctx), router, true, strategy, dialer, std::move(conn),
                       std::move(metadata), nullptr);
}

asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::Dialer& dialer,
                                            adapter::PacketConnPtr conn,
                                            adapter::InboundContext metadata) {
  return ForwardPackets(std::move(ctx), nullptr, false, 0, dialer, std::move(conn),
                        std::move(metadata));
}

asio::awaitable<Status> NewDirectPacketConnection(Context ctx, adapter::Router* router,
                                                  adapter::Dialer& dialer,
                                                  adapter::PacketConnPtr conn,
                                                  adapter::InboundContext metadata,
                                                  uint8_t strategy) {
  return ForwardPackets(std::move(ctx), router, true, strategy, dialer, std::move(conn),
                        std::move(metadata));
}

asio::awaitable<Status> CopyEarlyConn(Context ctx, adapter::StreamPtr conn,
                                      adapter::StreamPtr server, adapter::RelayHandOff* hand_off) {
  if (adapter::NeedHandshake(server.get())) {
    auto buffer = common::GetBuffer(common::kSniffBufferSize);
    // Stays 0 when the wait runs out or the read is skipped, which makes the first write an empty
    // one.
    size_t n = 0;
    // A connection that keeps no deadlines is not read first: a read without a limit could
    // wait for ever on a server-speaks-first protocol.
    if (conn->SetReadDeadline(std::chrono::steady_clock::now() + kFirstPayloadWait)) {
      auto read = co_await conn->ReadSome(buffer.span());
      // The deadline must be lifted before the relay takes over, or its reads from a slow client
      // would fail once the 300 ms had passed.
      conn->SetReadDeadline(std::nullopt);
      if (read.ok()) {
        // A time-out falls through with `n` at 0, since a silent client is normal here. Other read
        // errors end the call.
        n = *read;
      } else if (!read.error().Is(adapter::ErrTimeout())) {
        server->Close();
        co_return Error::Wrap("read payload", read.error());
      }
    }
    // Written even when `n` is 0, because the write itself is what opens the server connection.
    auto written = co_await server->Write(std::span<const uint8_t>(buffer.data(), n));
    // The write has finished with the bytes, so the buffer is given up now and not held for the
    // length of the relay.
    buffer.Reset();
    if (!written.ok()) {
      server->Close();
      co_return co_await adapter::ReportHandshakeFailure(conn.get(), written.error());
    }
  }
  common::bufio::CopyOptions options;
  options.hand_off = hand_off;
  co_return co_await common::bufio::CopyConn(std::move(ctx), std::move(conn), std::move(server),
                                             options);
}

void NewError(log::ContextLogger* logger, const Context& ctx, const Error& error) {
  // An empty error logs nothing, so a caller can pass a result on without checking it first.
  if (logger == nullptr || !error) return;
  if (common::bufio::IsClosedError(error)) {
    logger->DebugContext(ctx, "connection closed: ", error);
  } else {
    logger->ErrorContext(ctx, error);
  }
}

}  // namespace tarvex::outbound
