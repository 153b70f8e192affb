// The two roads of connection routing: streams (`RouteConnection`) and packet connections
// (`RoutePacketConnection`), and the outbound choice (`Match`, `Match0`).

#include <exception>
#include <type_traits>
#include <utility>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/context.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/domain.h"
#include "tarvex/common/sniff/sniff.h"
#include "tarvex/common/worker_pool.h"
#include "tarvex/route/internal/fakeip_nat.h"
#include "tarvex/route/internal/fault.h"
#include "tarvex/route/pseudo_destination.h"
#include "tarvex/route/router.h"

namespace tarvex::route {

namespace {

using namespace std::chrono_literals;  // NOLINT(build/namespaces)

// The wait for a first packet when the inbound's own `sniff_timeout` is zero or negative. It
// serves the packet road alone; the stream road passes `sniff_timeout` to `PeekStream` as it
// stands.
constexpr auto kDefaultPacketSniffTimeout = 300ms;

const common::sniff::StreamSniffer kStreamSniffers[] = {
    common::sniff::TLSClientHello,
    common::sniff::HTTPHost,
    common::sniff::StreamDomainNameQuery,
    common::sniff::SSH,
    common::sniff::BitTorrent,
};
const common::sniff::PacketSniffer kPacketSniffers[] = {
    common::sniff::DomainNameQuery, common::sniff::QUICClientHello,
    common::sniff::STUNMessage,     common::sniff::UTP,
    common::sniff::UDPTracker,      common::sniff::DTLSRecord,
};
// The packet read after a held-back one is tried against this sniffer alone, because it is
// expected to carry the rest of the same client hello and not the start of another protocol.
const common::sniff::PacketSniffer kQUICSniffer[] = {common::sniff::QUICClientHello};

// The names are compared exactly. An empty list carries nothing, so an outbound or a detour
// inbound that reports no networks is refused by the callers.
bool Carries(const std::vector<std::string>& networks, std::string_view network) {
  for (const auto& n : networks) {
    if (n == network) return true;
  }
  return false;
}

// Process lookups read the kernel's tables and may scan /proc: they run here, off the I/O
// threads.
common::WorkerPool& SearchPool() {
  // The pool is made on the first call and never deleted, so no static destructor tears it down at
  // exit while a search may still be running on it.
  static auto* pool = new common::WorkerPool(2, 1024);
  return *pool;
}

// Calls the tracker's `Leave` on every way out of a road, faults included.
class TrackerGuard {
 public:
  TrackerGuard() = default;
  TrackerGuard(const TrackerGuard&) = delete;
  TrackerGuard& operator=(const TrackerGuard&) = delete;
  // The guard is a local of the inner road, so on a fault `Leave` runs while that frame unwinds,
  // before the outer road closes the connection. A guard that was never set does nothing, as when
  // there is no `clash_server_`.
  ~TrackerGuard() {
    if (tracker_) tracker_->Leave();
  }
  void Set(adapter::TrackerPtr tracker) { tracker_ = std::move(tracker); }
  // Passes the duty to call `Leave` to the caller. The moved-from pointer is empty, so the
  // destructor does not leave a second time.
  adapter::TrackerPtr Release() { return std::move(tracker_); }

 private:
  adapter::TrackerPtr tracker_;
};

std::string JoinAddresses(const std::vector<IPAddr>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out.push_back(' ');
    out += address.ToString();
  }
  return out;
}

// Refuses names that stand for a protocol request and not for a host, so they are not resolved or
// dialled as domains. Only the name counts, not the port. The stream road calls this before it
// restores fake addresses or sniffs, so the name is the one the inbound gave; the packet road does
// not call it.
Status CheckPseudoDestination(const Destination& destination) {
  const std::string& domain = destination.fqdn;
  if (domain == kMuxDestination) {
    return Error::New(
        "global multiplex is deprecated since Tarvex v1.7.0, enable multiplex in inbound options "
        "instead.");
  }
  if (domain == kV2RayLegacyMuxDestination) {
    return Error::New("global multiplex (v2ray legacy) not supported since Tarvex v1.7.0.");
  }
  if (domain == kUoTLegacyDestination) {
    return Error::New("global UoT (legacy) not supported since Tarvex v1.7.0.");
  }
  if (domain == kUoTDestination) return Error::New("global UoT not supported since Tarvex v1.7.0.");
  return Ok();
}

void OverrideDestination(adapter::InboundContext& metadata) {
  if (metadata.inbound_options.sniff_override_destination && IsValidDomainName(metadata.domain)) {
    metadata.destination = Destination(metadata.domain, metadata.destination.port);
  }
}

// The outbound's call, made outside the road's frame: the record's copy for the call is the
// outbound's own and is not kept in the road's frame while the outbound works.
asio::awaitable<Status> NewOutboundConnection(adapter::Outbound& outbound, const Context& ctx,
                                              const adapter::StreamPtr& conn,
                                              adapter::InboundContext& metadata) {
  return outbound.NewConnection(ctx, conn, std::move(metadata));
}

// The exception has to be thrown again to reach its text. `fault` must not be null, which holds
// for the callers: they pass a caught exception or one they have just tested.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The fault guard. A fault inside a road (a sniffer, an outbound) is logged as a fault report,
// the connection is closed and the call fails, so that the inbound does not take the connection
// for carried.

asio::awaitable<Status> Router::RouteConnection(Context ctx, adapter::StreamPtr conn,
                                                adapter::InboundContext metadata) {
  adapter::RelayHandOff* hand_off =
      adapter::TakeRelayHandOff(ctx, static_cast<adapter::ConnectionRouter*>(this));
  // The inner road takes `current` and `held` by reference and replaces them as it goes: the
  // context gains the outbound's tag and the stream its wrappers. After a failure they show how
  // far the road came, so the log uses the latest context and the outermost wrapper is closed.
  // `conn` stays the stream the inbound gave and is closed as well.
  Context current = ctx;
  adapter::StreamPtr held = conn;
  std::exception_ptr fault;
  try {
    Status result = co_await RouteConnectionInner(current, held, metadata, hand_off);
    if (hand_off != nullptr && hand_off->Detached()) {
      // The relay goes on: its end is met here as the road's return would have been.
      hand_off->OnEnd([this, current = std::move(current), held = std::move(held),
                       conn = std::move(conn)](adapter::RelayHandOff::End& end) {
        // The fault is turned into a status first and cleared, so the check below closes the
        // connection for faults and plain failures alike, and a handler that runs later finds only
        // the status. A relay that threw "broke" ends with "route tcp: fault: broke".
        if (end.fault) {
          end.status = ReportTCPFault(current, std::exchange(end.fault, nullptr));
        }
        if (!end.status.ok()) {
          held->Close();
          conn->Close();
        }
      });
      // `current`, `held` and `conn` now belong to the handler and are moved from here, so nothing
      // on this path may use them again.
      co_return result;
    }
    if (!result.ok()) {
      held->Close();
      conn->Close();
    }
    co_return result;
  } catch (...) {
    fault = std::current_exception();
  }
  Status failed = ReportTCPFault(current, std::move(fault));
  held->Close();
  conn->Close();
  co_return failed;
}

// Serves both a fault thrown while the road ran and one that a detached relay reports at its end,
// so the two look the same in the log and to the inbound.
Status Router::ReportTCPFault(const Context& ctx, std::exception_ptr fault) const {
  std::string what = FaultText(std::move(fault));
  logger_->ErrorContext(ctx, "PANIC route tcp ", "recover", what, "stack",
                        internal::StackTrace());
  return Error::New("route tcp: fault: " + what);
}

asio::awaitable<Status> Router::RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                      adapter::InboundContext metadata) {
  Context current = ctx;
  adapter::PacketConnPtr held = conn;
  std::exception_ptr fault;
  try {
    // This road takes no relay hand-off: the connection is carried entirely within this await, and
    // a result that is not ok can be answered by closing at once.
    Status result = co_await RoutePacketConnectionInner(current, held, std::move(metadata));
    if (!result.ok()) {
      held->Close();
      conn->Close();
    }
    co_return result;
  } catch (...) {
    fault = std::current_exception();
  }
  std::string what = FaultText(fault);
  logger_->ErrorContext(current, "PANIC route udp", "recover", what, "stack",
                        internal::StackTrace());
  held->Close();
  conn->Close();
  co_return Error::New("route udp: fault: " + what);
}

// ---------------------------------------------------------------------------------------------
// Steps shared by both roads.

template <class Conn>
asio::awaitable<Status> Router::FollowDetour(const Context& ctx, std::shared_ptr<Conn>& conn,
                                             adapter::InboundContext& metadata) {
  constexpr bool kStream = std::is_same_v<Conn, adapter::Stream>;
  const std::string detour = metadata.inbound_detour;
  // `last_inbound` is the inbound the connection was detoured from. If "a" detours to "b" and the
  // detour of "b" is "a", the second visit finds `last_inbound` equal to "a" and stops here.
  if (metadata.last_inbound == detour) co_return Error::New("routing loop on detour: " + detour);
  auto it = inbound_by_tag_.find(detour);
  if (it == inbound_by_tag_.end()) co_return Error::New("inbound detour not found: " + detour);
  auto injectable = std::dynamic_pointer_cast<adapter::InjectableInbound>(it->second);
  if (!injectable) co_return Error::New("inbound detour is not injectable: " + detour);
  if (!Carries(injectable->Network(), kStream ? "tcp" : "udp")) {
    co_return Error::New(kStream ? "inject: TCP unsupported" : "inject: UDP unsupported");
  }
  // The record is changed only after all the checks have passed. The detour is cleared so that the
  // next inbound does not follow it again, and the old inbound is kept for the loop check above.
  metadata.last_inbound = metadata.inbound;
  metadata.inbound = detour;
  metadata.inbound_detour.clear();
  Status injected;
  if constexpr (kStream) {
    injected = co_await injectable->NewConnection(ctx, conn, std::move(metadata));
  } else {
    injected = co_await injectable->NewPacketConnection(ctx, conn, std::move(metadata));
  }
  if (!injected.ok()) co_return Error::Wrap("inject " + injectable->Tag(), injected.error());
  co_return Ok();
}

// An address outside the fake range, or a destination that is already a domain, passes unchanged.
// A fake address with no known domain is an error, because there is no real host behind it to
// connect to.
Status Router::RestoreFakeIP(const Context& ctx, adapter::InboundContext& metadata) {
  if (!fake_ip_store_ || !metadata.destination.IsIP() ||
      !fake_ip_store_->Contains(metadata.destination.addr)) {
    return Ok();
  }
  auto domain = fake_ip_store_->Lookup(metadata.destination.addr);
  if (!domain) return Error::New("missing fakeip context");
  // The fake address is kept for two later readers: `Match0` searches for the process by it, and
  // the packet road needs it as the address that replies come from.
  metadata.origin_destination = metadata.destination;
  metadata.destination = Destination(*domain, metadata.destination.port);
  metadata.fake_ip = true;
  logger_->DebugContext(ctx, "found fakeip domain: ", *domain);
  return Ok();
}

// The reverse mapping, the resolution the inbound asks for, and the IP version.
asio::awaitable<Status> Router::ResolveDestination(const Context& ctx,
                                                   adapter::InboundContext& metadata) {
  // Fills only `metadata.domain` for the rules; the destination stays an address. A domain that
  // sniffing has already found is not replaced, and a failed reverse lookup is not an error.
  if (dns_router_ && dns_router_->HasReverseMapping() && metadata.domain.empty() &&
      metadata.destination.IsIP()) {
    if (auto domain = dns_router_->ReverseLookup(metadata.destination.addr)) {
      metadata.domain = *domain;
      logger_->DebugContext(ctx, "found reserve mapped domain: ", *domain);
    }
  }
  if (metadata.destination.IsFqdn() && IsValidDomainName(metadata.destination.fqdn) &&
      metadata.inbound_options.domain_strategy != 0) {
    // The lookup gets its own copy of the record, taken at this point, so later changes to
    // `metadata` do not reach it.
    auto lookup_ctx =
        adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
    auto addresses = co_await Lookup(lookup_ctx, metadata.destination.fqdn,
                                     metadata.inbound_options.domain_strategy);
    if (!addresses.ok()) co_return addresses.error();
    metadata.destination_addresses = std::move(*addresses);
    dns_logger_->DebugContext(ctx, "resolved [", JoinAddresses(metadata.destination_addresses),
                              "]");
  }
  // A domain destination leaves `ip_version` untouched, even when it has just been resolved, since
  // its addresses may be of both versions.
  if (metadata.destination.IsIP()) metadata.ip_version = metadata.destination.addr.Is4() ? 4 : 6;
  co_return Ok();
}

// ---------------------------------------------------------------------------------------------
// Stream road.

asio::awaitable<Status> Router::RouteConnectionInner(Context& ctx, adapter::StreamPtr& conn,
                                                     adapter::InboundContext& metadata,
                                                     adapter::RelayHandOff* hand_off) {
  if (pause_manager_->IsDevicePaused()) {
    co_return Error::New("reject connection to " + metadata.destination.ToString() +
                         " while device paused");
  }
  if (!metadata.inbound_detour.empty()) co_return co_await FollowDetour(ctx, conn, metadata);
  (void)common::conntrack::KillerCheck();
  metadata.network = "tcp";
  if (Status pseudo = CheckPseudoDestination(metadata.destination); !pseudo.ok()) {
    co_return pseudo;
  }

  // This has to come before sniffing. `OverrideDestination` may replace the address with a domain,
  // after which a fake address could no longer be recognised and its original would be lost.
  if (Status restored = RestoreFakeIP(ctx, metadata); !restored.ok()) co_return restored;

  if (metadata.inbound_options.sniff && !SkipSniff(metadata.destination.port)) {
    // Sniffing waits with a read deadline; a connection that cannot keep one gets a wrapper.
    // Only sniffing needs it, so other connections keep their plain sockets for the relay.
    conn = adapter::WithReadDeadline(conn);
    auto buffer = common::GetBuffer(common::kSniffBufferSize);
    size_t length = 0;
    Status sniffed =
        co_await common::sniff::PeekStream(ctx, metadata, *conn, buffer.span(), length,
                                           metadata.inbound_options.sniff_timeout, kStreamSniffers);
    // A sniffer that recognises nothing is no reason to refuse the connection: the road goes on
    // with the destination it has.
    if (sniffed.ok()) {
      OverrideDestination(metadata);
      if (!metadata.domain.empty()) {
        logger_->DebugContext(ctx, "sniffed protocol: ", metadata.protocol,
                              ", domain: ", metadata.domain);
      } else {
        logger_->DebugContext(ctx, "sniffed protocol: ", metadata.protocol);
      }
    }
    // Whatever was read has to be put back in front of the stream, whether or not a protocol was
    // recognised, or the outbound would miss the first bytes. They are copied because the pooled
    // buffer lasts only as long as this block.
    if (length > 0) {
      conn = adapter::NewBufferedStream(
          conn, std::vector<uint8_t>(buffer.data(), buffer.data() + length));
    }
  }

  if (Status resolved = co_await ResolveDestination(ctx, metadata); !resolved.ok()) {
    co_return resolved;
  }

  auto matched = co_await Match(ctx, metadata, default_outbound_for_connection_);
  if (!matched.ok()) co_return matched.error();
  // `ctx` is a reference to the caller's variable, so a later fault is logged with the context
  // that names the chosen outbound.
  ctx = matched->ctx;
  // The networks are checked after the choice, so a rule that picks an outbound without TCP ends
  // the connection; neither the later rules nor the default are tried.
  if (!Carries(matched->outbound->Network(), "tcp")) {
    co_return Error::New("missing supported outbound, closing connection");
  }
  TrackerGuard tracker;
  if (clash_server_) {
    auto [counted, t] = clash_server_->RoutedConnection(ctx, conn, metadata, matched->rule);
    conn = std::move(counted);
    tracker.Set(std::move(t));
  }
  // A hand-off taken here was passed to no one while the road ran; the outbound may take it.
  if (hand_off != nullptr) hand_off->PassTo(matched->outbound.get());
  Status carried = co_await NewOutboundConnection(*matched->outbound, ctx, conn, metadata);
  if (hand_off != nullptr && hand_off->Detached()) {
    // The connection stays tracked until its relay ends.
    hand_off->OnEnd([t = tracker.Release()](adapter::RelayHandOff::End&) {
      if (t) t->Leave();
    });
  }
  co_return carried;
}

// ---------------------------------------------------------------------------------------------
// Packet road.

asio::awaitable<Status> Router::RoutePacketConnectionInner(Context& ctx,
                                                           adapter::PacketConnPtr& conn,
                                                           adapter::InboundContext metadata) {
  if (pause_manager_->IsDevicePaused()) {
    co_return Error::New("reject packet connection to " + metadata.destination.ToString() +
                         " while device paused");
  }
  if (!metadata.inbound_detour.empty()) co_return co_await FollowDetour(ctx, conn, metadata);
  (void)common::conntrack::KillerCheck();
  metadata.network = "udp";

  if (Status restored = RestoreFakeIP(ctx, metadata); !restored.ok()) co_return restored;

  if (metadata.inbound_options.sniff || metadata.destination.addr.IsUnspecified()) {
    auto timeout = metadata.inbound_options.sniff_timeout > std::chrono::nanoseconds::zero()
                       ? metadata.inbound_options.sniff_timeout
                       : std::chrono::nanoseconds(kDefaultPacketSniffTimeout);
    std::vector<adapter::BufferedPacket> first;  // the held-back packet, then the last one read
    bool holding = false;
    // The context ending closes the connection, which ends a pending read.
    auto closer = ctx.OnDone([c = conn] { c->Close(); });
    // The loop reads at most two packets: only the first can be held back, and the second pass
    // leaves by a break or a return whatever it finds.
    for (;;) {
      auto buffer = common::GetBuffer(common::kSniffBufferSize);
      // A connection that cannot keep a read deadline is only waited for when its first packet
      // must give the destination; otherwise routing goes on without sniffing it.
      if (!conn->SetReadDeadline(std::chrono::steady_clock::now() + timeout) &&
          !metadata.destination.addr.IsUnspecified()) {
        break;
      }
      auto packet = co_await conn->ReadFrom(buffer.span());
      // The deadline belongs to sniffing alone. If it stayed set, the outbound's later reads on
      // this connection would time out.
      conn->SetReadDeadline(std::nullopt);
      // Tested before the packet's own error, so a read that was cut short by `closer` reports why
      // the context ended and not the error of a closed connection.
      if (ctx.Done()) {
        conn->Close();
        co_return ctx.Err();
      }
      if (!packet.ok()) {
        // Silence is not a failure: the road goes on with what it has, including a held-back
        // packet. Another read error ends the road.
        if (packet.error().Is(adapter::ErrTimeout())) break;
        co_return packet.error();
      }
      auto [size, destination] = *packet;
      // Only the first packet can set the destination. Once it is a real address, a second packet
      // does not change it.
      if (metadata.destination.addr.IsUnspecified()) metadata.destination = destination;
      std::span<const uint8_t> bytes(buffer.data(), size);
      if (metadata.inbound_options.sniff) {
        Status sniffed = holding ? common::sniff::PeekPacket(ctx, metadata, bytes, kQUICSniffer)
                                 : common::sniff::PeekPacket(ctx, metadata, bytes, kPacketSniffers);
        // The first half of a split hello is kept and one more packet is read. If that one does
        // not complete the hello either, it is queued below and routing goes on without a third.
        if (!holding && sniffed.error().Is(common::sniff::ErrNeedMorePacket())) {
          first.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), destination});
          holding = true;
          logger_->DebugContext(ctx, "attempt to sniff fragmented QUIC client hello");
          continue;
        }
        if (!metadata.protocol.empty()) {
          OverrideDestination(metadata);
          if (!metadata.domain.empty() && !metadata.client.empty()) {
            logger_->DebugContext(ctx, "sniffed packet protocol: ", metadata.protocol,
                                  ", domain: ", metadata.domain, ", client: ", metadata.client);
          } else if (!metadata.domain.empty()) {
            logger_->DebugContext(ctx, "sniffed packet protocol: ", metadata.protocol,
                                  ", domain: ", metadata.domain);
          } else if (!metadata.client.empty()) {
            logger_->DebugContext(ctx, "sniffed packet protocol: ", metadata.protocol,
                                  ", client: ", metadata.client);
          } else {
            logger_->DebugContext(ctx, "sniffed packet protocol: ", metadata.protocol);
          }
        }
      }
      // Queued even when nothing was recognised, and after a held-back packet, so the outbound
      // receives the packets in the order they arrived. The bytes are copied because `buffer` goes
      // back at the end of the pass.
      first.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), destination});
      break;
    }
    closer.Reset();
    // Replays the queued packets before reading from the connection again. After a timeout the
    // queue may be empty, and then there is nothing to replay.
    conn = adapter::NewBufferedPacketConn(conn, std::move(first));
  }

  if (Status resolved = co_await ResolveDestination(ctx, metadata); !resolved.ok()) {
    co_return resolved;
  }

  auto matched = co_await Match(ctx, metadata, default_outbound_for_packet_connection_);
  if (!matched.ok()) co_return matched.error();
  ctx = matched->ctx;
  if (!Carries(matched->outbound->Network(), "udp")) {
    co_return Error::New("missing supported outbound, closing packet connection");
  }
  TrackerGuard tracker;
  if (clash_server_) {
    auto [counted, t] = clash_server_->RoutedPacketConnection(ctx, conn, metadata, matched->rule);
    conn = std::move(counted);
    tracker.Set(std::move(t));
  }
  // The outbound works with the domain, but the client sent to the fake address and expects
  // answers from it. The wrapper translates between the two and goes on last, outside the counting
  // one.
  if (metadata.fake_ip) {
    conn = internal::NewFakeIPPacketConn(conn, metadata.origin_destination.addr,
                                         metadata.destination.fqdn);
  }
  // The await keeps this frame, and with it the tracker, until the outbound has finished with the
  // connection.
  co_return co_await matched->outbound->NewPacketConnection(ctx, conn, std::move(metadata));
}

// ---------------------------------------------------------------------------------------------
// Outbound choice.

asio::awaitable<Result<Router::MatchResult>> Router::Match(const Context& ctx,
                                                           adapter::InboundContext& metadata,
                                                           adapter::OutboundPtr default_outbound) {
  auto [rule, chosen] = co_await Match0(ctx, metadata, std::move(default_outbound));
  if (!chosen) co_return Error::New("missing default outbound");
  // A tag in the context names the outbound that this connection already went through. Choosing
  // the same one again would circle without end, so it is refused; a connection with no tag has
  // not been through one.
  std::string tag = adapter::TagFromContext(ctx);
  if (!tag.empty() && tag == chosen->Tag()) {
    co_return Error::New("connection loopback in outbound/" + chosen->Type() + "[" + chosen->Tag() +
                         "]");
  }
  MatchResult result;
  // This tag is what the loopback test above finds if the outbound's own traffic is routed here
  // again under this context.
  result.ctx = adapter::ContextWithTag(ctx, chosen->Tag());
  result.rule = std::move(rule);
  result.outbound = std::move(chosen);
  co_return result;
}

asio::awaitable<std::pair<std::shared_ptr<adapter::Rule>, adapter::OutboundPtr>> Router::Match0(
    const Context& ctx, adapter::InboundContext& metadata, adapter::OutboundPtr default_outbound) {
  if (process_searcher_) {
    Destination target;
    // The kernel knows the socket by the address the client really used, so the fake address is
    // preferred to the restored domain. With no address on either side, `target` keeps its default
    // value.
    if (metadata.origin_destination.IsValid()) {
      target = Destination(metadata.origin_destination.addr, metadata.origin_destination.port);
    } else if (metadata.destination.IsIP()) {
      target = metadata.destination;
    }
    // Named before the co_await: g++ 12 destroys a capturing lambda written inside a co_await
    // expression twice.
    auto search = [searcher = process_searcher_, ctx, network = metadata.network,
                   source = metadata.source, target] {
      return common::process::FindProcessInfo(*searcher, ctx, network, source, target);
    };
    // The lambda owns copies of what it needs, because it runs on a pool thread and not in this
    // frame. A failed search is logged and routing goes on without process information.
    auto info = co_await common::AsyncRun(SearchPool(), ctx, std::move(search));
    if (!info.ok()) {
      logger_->InfoContext(ctx, "failed to search process: ", info.error());
    } else {
      if (!info->process_path.empty()) {
        logger_->InfoContext(ctx, "found process path: ", info->process_path);
      } else if (!info->package_name.empty()) {
        logger_->InfoContext(ctx, "found package name: ", info->package_name);
      } else if (info->user_id != -1) {
        if (!info->user.empty()) {
          logger_->InfoContext(ctx, "found user: ", info->user);
        } else {
          logger_->InfoContext(ctx, "found user id: ", info->user_id);
        }
      }
      // Stored as a shared constant object, so copies of the record refer to one result and none
      // of them can change it.
      metadata.process_info = std::make_shared<const adapter::ProcessInfo>(std::move(*info));
    }
  }
  // Rules are tried in order, and the first match whose outbound exists wins. The cached results
  // are reset before each rule, so one rule's partial matches do not count for the next.
  for (size_t i = 0; i < rules_.size(); ++i) {
    adapter::ResetRuleCache(metadata);
    const auto& rule = rules_[i];
    if (!rule->Match(metadata)) continue;
    std::string tag = rule->Outbound();
    logger_->DebugContext(ctx, "match[", i, "] ", rule->String(), " => ", tag);
    auto it = outbound_by_tag_.find(tag);
    if (it != outbound_by_tag_.end()) co_return std::make_pair(rule, it->second);
    // A match on an unknown tag does not stop the search: the following rules are still tried, and
    // the default is used if none of them fits.
    logger_->ErrorContext(ctx, "outbound not found: ", tag);
  }
  // The empty rule tells the caller that no rule decided; `Match` turns an empty default outbound
  // into an error.
  co_return std::make_pair(std::shared_ptr<adapter::Rule>(), std::move(default_outbound));
}

}  // namespace tarvex::route
