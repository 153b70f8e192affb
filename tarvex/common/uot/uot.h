#pragma once

// UDP over TCP: datagrams carried in one stream connection.
//
// Version 2 (current): the client opens a stream to `kMagicAddress` and sends a request first:
// `is_connect` (1 byte), the destination in the SOCKS 5 address form (type 1 IPv4, 3 domain
// with a length byte, 4 IPv6) and its big-endian port. In connect mode each datagram is its
// big-endian 2-byte length and its payload, all to and from the request's destination; else
// every datagram starts with its address in this protocol's own form (type 0 IPv4, 1 IPv6,
// 2 domain with a length byte), its big-endian port, then the length and the payload. Version 1
// (legacy, `kLegacyMagicAddress`) has no request and always carries addresses.
//
// Client side: `Client` turns udp dials into such streams through a dialer. Server side: the
// `Router` wrapper turns connections to the magic addresses into packet connections and routes
// them as UDP.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::log {
class ContextLogger;
}

namespace tarvex::common::uot {

namespace asio = boost::asio;

inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kLegacyVersion = 1;
inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.tarvex.arpa";
inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.tarvex.arpa";

// The pseudo-destination a client of `version` dials (port 0): the legacy name for 1, the
// current one otherwise.
Destination RequestDestination(uint8_t version);

struct Request {
  bool is_connect = false;
  Destination destination;
  friend bool operator==(const Request&, const Request&) = default;
};

// Appends the version 2 request. Fails with "invalid destination" for a destination without a
// host and "domain name too long: " and the length for names over 255 bytes.
Status AppendRequest(std::vector<uint8_t>& out, const Request& request);
// Reads a version 2 request from the start of `stream`. Failures: the stream's, "unexpected
// EOF", "unknown address type: " and the type byte, "empty domain name".
asio::awaitable<Result<Request>> ReadRequest(adapter::Stream& stream);

// Appends one datagram in the framing of `connect` mode (see above). Fails for a payload over
// 65535 bytes ("UoT write: packet too large") and for unencodable destinations.
Status AppendPacket(std::vector<uint8_t>& out, bool connect, const Destination& destination,
                    std::span<const uint8_t> payload);

// A packet connection over `stream` (owned). With `request` (version 2) the request goes out
// in front of the first datagram when `write_request` is set (the client side; the server has
// read it already); in connect mode every datagram goes to and comes from the request's
// destination. Without a request (version 1) every datagram carries its address. A datagram
// longer than the read buffer fails the read with "UoT read: short buffer" and is skipped.
adapter::PacketConnPtr NewConn(adapter::StreamPtr stream, std::optional<Request> request,
                               bool write_request);

// The client of an outbound over `dialer` (not owned; it must outlive the client). Each packet
// connection is a "tcp" stream through the dialer to the pseudo-destination of the version.
// A version other than 0, 1 and 2 fails with "unknown protocol version: " and the number (the
// opened stream is closed). For a datagram stream (a udp `DialContext`), wrap the connected form
// with `adapter::NewBoundPacketStream`.
class Client {
 public:
  Client(adapter::Dialer* dialer, uint8_t version) : dialer_(dialer), version_(version) {}

  // Connect mode: every packet goes to and comes from `destination` (the legacy version
  // carries the address anyway).
  asio::awaitable<Result<adapter::PacketConnPtr>> DialPacket(Context ctx, Destination destination);
  // Every packet carries its own destination.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination);

  uint8_t version() const { return version_; }

 private:
  asio::awaitable<Result<adapter::PacketConnPtr>> Open(Context ctx, bool connect,
                                                       const Destination& destination);
  adapter::Dialer* dialer_;
  uint8_t version_;
};

// The server-side router wrapper (see `RouteConnection`). Stateless after construction.
class Router : public adapter::ConnectionRouter {
 public:
  // `router` is shared: pass an aliasing pointer with no owner for one that outlives this.
  Router(std::shared_ptr<adapter::ConnectionRouter> router,
         std::shared_ptr<log::ContextLogger> logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}

  // By the destination's domain: the legacy name is routed as UDP to 0.0.0.0:0 with `domain`
  // set to that name; the current name reads the request ("read UoT request: " and the cause)
  // and is routed as UDP to its destination with `domain` set to the name; anything else goes
  // to the wrapped router's `RouteConnection`, with a relay hand-off passed to this router
  // passed on to it (adapter/relay_hand_off.h).
  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override;
  // To the wrapped router unchanged.
  asio::awaitable<Status> RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                adapter::InboundContext metadata) override;

 private:
  // One of the two UoT destinations (`metadata.destination` names it).
  asio::awaitable<Status> RouteUoT(Context ctx, adapter::StreamPtr conn,
                                   adapter::InboundContext metadata);

  std::shared_ptr<adapter::ConnectionRouter> router_;
  std::shared_ptr<log::ContextLogger> logger_;
};

}  // namespace tarvex::common::uot
