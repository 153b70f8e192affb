#pragma once

// Stream multiplexing of proxy connections: many streams over few server connections.
//
// A session starts with a session request (version, session protocol, padding switch; see
// internal/protocol.h) and then speaks one session protocol: "smux", "yamux" or "h2mux". Every
// stream of a session opens with a stream request (TCP or UDP, the destination) that goes out
// with the stream's first write, and the server answers with a status byte before its first
// bytes. With padding on, the first 16 writes of each direction of the session carry random
// padding.
//
// Client side: an outbound builds a `Client` over its protocol dialer (the dial that opens one
// fresh, fully set up server connection) and sends its dials through it:
//
//   // In the constructor; `ProtocolDialer` opens one protocol connection (no multiplexing).
//   TVX_ASSIGN_OR_RETURN(mux_, mux::NewClientWithOptions(
//       mux::DialFuncOf(&protocol_dialer_), logger,
//       options.multiplex.value_or(option::OutboundMultiplexOptions{})));
//   // In DialContext / ListenPacket:
//   if (mux_) co_return co_await mux_->DialContext(ctx, network, destination);
//
// Server side: an inbound wraps its connection router with `NewRouterWithOptions`; connections
// addressed to the multiplex pseudo-destination are served as sessions whose streams are routed
// one by one through the wrapped router, everything else passes through unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/option/shared_blocks.h"

namespace tarvex::log {
class ContextLogger;
}

namespace tarvex::common::mux {

namespace asio = boost::asio;

// The pseudo-destination through which a client asks for a multiplexed session.
inline constexpr std::string_view kDestinationDomain = "sp.mux.tarvex.arpa";
inline constexpr uint16_t kDestinationPort = 444;
Destination SessionDestination();

// Opens one new server connection to `destination` (always the session pseudo-destination)
// over "tcp": the outbound's protocol dialer. Called with a context that holds a private copy
// of the caller's connection metadata.
using DialFunc = std::function<asio::awaitable<Result<adapter::StreamPtr>>(
    Context ctx, std::string_view network, Destination destination)>;

// A dial function over `dialer`, which must outlive every client built on the function.
DialFunc DialFuncOf(adapter::Dialer* dialer);

// The brutal rates in bytes per second, checked: "brutal: invalid upload speed" or "brutal:
// invalid download speed" for a rate below 65536 bytes per second (a negative number of
// megabits included).
struct BrutalRates {
  uint64_t send_bps = 0;
  uint64_t receive_bps = 0;
};
Result<BrutalRates> CheckBrutal(const option::BrutalOptions& brutal);

class Client;

// The multiplex client of an outbound, or null with success when `options.enabled` is false.
// Failures: the brutal check's, "unknown protocol: " and the protocol text. An empty `protocol`
// means "h2mux". With brutal on, every new session first exchanges rates with the server (a
// server that refuses is logged at debug level and the session goes on); this build cannot
// switch TCP Brutal congestion control on, which is logged at debug level as "failed to enable
// TCP Brutal at client: TCP Brutal is only supported on Linux".
Result<std::shared_ptr<Client>> NewClientWithOptions(
    DialFunc dial, std::shared_ptr<log::ContextLogger> logger,
    const option::OutboundMultiplexOptions& options);

// Many tasks may use one client at once. Sessions are opened on demand through the dial
// function and kept while they live; which session carries a new stream follows
// `max_connections`, `min_streams` and `max_streams` (see `ChooseSession` in
// internal/choice.h).
class Client : public adapter::Dialer {
 public:
  ~Client() override;

  // "tcp*": a stream to `destination`. "udp*": a datagram stream (one write sends one packet,
  // one read returns one packet) bound to `destination`. Any other network: "unknown network: "
  // and the name. Streams are lazy: the stream request goes out with the first write (an empty
  // write sends it alone), so the returned stream answers `adapter::NeedHandshake` with true until
  // then. The server's refusal ("remote error: " and its message) shows on the first read.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  // A packet connection whose packets each carry their own destination.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

  // Closes every session (their streams end); the next stream opens a fresh session.
  void Reset();
  // As `Reset`; always succeeds.
  Status Close();

  // The sessions that are open now (for tests and diagnostics).
  size_t NumSessions() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<Client>> NewClientWithOptions(
      DialFunc, std::shared_ptr<log::ContextLogger>, const option::OutboundMultiplexOptions&);
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The server-side router wrapper: a connection to the session pseudo-destination (domain and
// port) is served as a session and the call returns when the session ends; any other connection
// and every packet connection go to `router` unchanged. Each stream of a session is routed on a
// task of its own, with a new log ID, its own copy of the session's metadata record whose source
// and destination are the stream's. With `padding` set, sessions without padding are refused
// with "non-padded connection rejected".
//
// Returns `router` itself when `options.enabled` is false. Failures: the brutal check's, then
// "TCP Brutal is only supported on Linux" for any enabled brutal (this build cannot set the
// congestion control of its sockets). `router` is shared: pass an aliasing pointer with no
// owner for a router that outlives the wrapper.
Result<std::shared_ptr<adapter::ConnectionRouter>> NewRouterWithOptions(
    std::shared_ptr<adapter::ConnectionRouter> router, std::shared_ptr<log::ContextLogger> logger,
    const option::InboundMultiplexOptions& options);

}  // namespace tarvex::common::mux
