#pragma once

// The SOCKS client: opens connections through an upstream SOCKS 4, 4a or 5 proxy.
//
// Every dial opens a fresh "tcp" connection to the proxy through the given dialer and runs the
// handshake on it before returning:
//   - tcp: a CONNECT; the result is the proxy connection itself, carrying the destination's
//     bytes (nothing is added on top, so relays may splice it).
//   - udp (SOCKS 5 only): a UDP ASSOCIATE on the proxy connection (the control connection) and
//     a datagram socket to the relay address of the reply (the proxy's own address when the
//     reply names the unspecified address). The datagram socket lives as long as the control
//     connection: when the proxy ends it, reads fail; closing the datagram socket closes it.
// SOCKS 5 offers the username and password method when a user name is set and the
// no-authentication method otherwise; SOCKS 4 and 4a send the user name as the user ID.
//
// Failures: "socks4: udp unsupported" for udp over SOCKS 4 and 4a; "unknown network: " and the
// network for other networks; the dialer's errors unchanged; the handshake errors of codec.h.
// After a failed handshake the proxy connection is closed. When the context ends during the
// handshake, the connection is closed and the context's error returned.
//
// The client holds no mutable state; dials may run on many tasks at once.

#include <memory>
#include <string>

#include "tarvex/adapter/dialer.h"
#include "tarvex/outbound/socks/codec.h"

namespace tarvex::outbound::socks {

namespace asio = boost::asio;

class Client final : public adapter::Dialer {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, Destination server, Version version,
         std::string username, std::string password);

  Version version() const { return version_; }

  // Dialer implementation. `DialContext` for udp returns the datagram socket bound to
  // `destination` (each write one datagram to it, each read one payload from the relay);
  // `ListenPacket` returns it unbound (each datagram names its own destination).
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

 private:
  // Runs the handshake of `command` on `conn`; returns the address of the reply (SOCKS 5) or
  // an empty destination (SOCKS 4).
  asio::awaitable<Result<Destination>> Handshake(adapter::Stream& conn, uint8_t command,
                                                 const Destination& destination);
  asio::awaitable<Result<adapter::PacketConnPtr>> Associate(Context ctx);

  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_;
  Version version_;
  std::string username_;
  std::string password_;
};

}  // namespace tarvex::outbound::socks
