#pragma once

// The common forwarding of routed connections: how an outbound takes over a connection that
// the router handed to it. Most outbound types answer `NewConnection` and
// `NewPacketConnection` by calling these with themselves as the dialer.
//
// Each call puts a private copy of the routed connection's record into the context, dials (or
// listens) through `dialer`, tells the inbound side how that went when it still owes its
// client a reply (adapter::HandshakeReporter), then relays both directions until they end. The
// dial or listen error is returned unchanged (joined when several addresses failed) after the
// inbound side has been told of it. Every connection the call opened is closed when it
// returns; the inbound connection is closed by the relay, and left to the caller on failures
// before the relay.

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/log/logger.h"

namespace tarvex::outbound {

namespace asio = boost::asio;

// How long a server connection that opens with its first payload waits for the client's first
// bytes.
inline constexpr std::chrono::milliseconds kFirstPayloadWait{300};

// Dials "tcp" to the record's `DestinationAddresses` one after another (all of them to the
// dialer's `DialParallel` when it is a bufio::ParallelDialer), or to its `Destination` when
// there are none, then `CopyEarlyConn`. `hand_off` is a relay hand-off that the calling
// outbound took (adapter/relay_hand_off.h), or null; with one the relay runs detached and the
// call returns once it has started.
asio::awaitable<Status> NewConnection(Context ctx, adapter::Dialer& dialer, adapter::StreamPtr conn,
                                      adapter::InboundContext metadata,
                                      adapter::RelayHandOff* hand_off = nullptr);

// As `NewConnection`, but a domain `Destination` without `DestinationAddresses` is first
// resolved with the router's `Lookup` and `strategy` (a lookup failure is reported as a failed
// handshake and returned).
asio::awaitable<Status> NewDirectConnection(Context ctx, adapter::Router* router,
                                            adapter::Dialer& dialer, adapter::StreamPtr conn,
                                            adapter::InboundContext metadata, uint8_t strategy);

// Listens toward the record's `DestinationAddresses` one after another, or toward its
// `Destination`. When an address was chosen for a domain `Destination`, packets to the domain
// go to that address and, unless the inbound asked for `udp_disable_domain_unmapping`, replies
// from it show the domain; an inbound connection that translates addresses is told the chosen
// address. Flows sniffed as "dns", "quic" and "stun" end after 10, 30 and 15 s without a
// packet (an inbound connection that already has an idle time-out keeps the smaller one). Then
// packets are relayed until either side ends or the context is done.
asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::Dialer& dialer,
                                            adapter::PacketConnPtr conn,
                                            adapter::InboundContext metadata);

// As `NewPacketConnection` with the lookup of `NewDirectConnection`; replies always show the
// domain.
asio::awaitable<Status> NewDirectPacketConnection(Context ctx, adapter::Router* router,
                                                  adapter::Dialer& dialer,
                                                  adapter::PacketConnPtr conn,
                                                  adapter::InboundContext metadata,
                                                  uint8_t strategy);

// Sends the client's first bytes and relays. When `server` still needs its first write
// (adapter::EarlyConn), waits up to 300 ms for the client's first bytes (not at all when `conn`
// keeps no read deadlines) and writes what came, even nothing, so that the server connection
// opens; a read failure other than the time-out is returned as "read payload" with its cause.
// On any failure before the relay `server` is closed. With `hand_off` the relay runs detached
// (bufio::CopyOptions::hand_off).
asio::awaitable<Status> CopyEarlyConn(Context ctx, adapter::StreamPtr conn,
                                      adapter::StreamPtr server,
                                      adapter::RelayHandOff* hand_off = nullptr);

// Reports an error of a connection: errors that only say that a side ended (bufio::IsClosedError)
// at debug level as "connection closed: " and the error, any other at error level. `logger`
// may be null.
void NewError(log::ContextLogger* logger, const Context& ctx, const Error& error);

}  // namespace tarvex::outbound
