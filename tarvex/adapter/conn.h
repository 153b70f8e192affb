#pragma once

// Optional connection traits that the forwarding code asks for, beyond the Stream and
// PacketConn contracts: early server connections that open with their first payload, inbound
// connections that still owe their client a handshake reply, and address-translating inbound
// packet connections.
//
// A layer implements a trait by also deriving from its class. Transparent wrappers that pass a
// trait through implement it by asking the layer below.

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

// A server connection that sends its opening (a protocol request, a fast-open SYN) together
// with the first payload.
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  // True until the first write.
  virtual bool NeedHandshake() const = 0;
};

// Whether `stream` (its top layer) is an early connection that still needs its first write.
bool NeedHandshake(Stream* stream);

// An inbound connection whose server side still owes its client a reply (a SOCKS or HTTP proxy
// that answers only once the outbound side is known). Each report is made at most once.
class HandshakeReporter {
 public:
  virtual ~HandshakeReporter() = default;
  // Tells the client that the connection failed with `error`.
  virtual asio::awaitable<Status> HandshakeFailure(Error error) = 0;
  // Tells the client that the connection is open.
  virtual asio::awaitable<Status> HandshakeSuccess() = 0;
};

// The nearest reporter at or below the given layer, or null.
HandshakeReporter* FindHandshakeReporter(Stream* stream);
HandshakeReporter* FindHandshakeReporter(PacketConn* conn);

// Tells the connection's reporter (when it has one) of `error` and returns `error`; when the
// report itself fails, its error is joined on as "write handshake failure: " + its cause.
asio::awaitable<Error> ReportHandshakeFailure(Stream* stream, Error error);
asio::awaitable<Error> ReportHandshakeFailure(PacketConn* conn, Error error);
// Tells the connection's reporter (when it has one) of success; returns the report's error.
asio::awaitable<Status> ReportHandshakeSuccess(Stream* stream);
asio::awaitable<Status> ReportHandshakeSuccess(PacketConn* conn);

// An inbound packet connection that translates addresses for its client and can be told which
// address the flow was finally sent to.
class DestinationUpdater {
 public:
  virtual ~DestinationUpdater() = default;
  virtual void UpdateDestination(const IPAddr& address) = 0;
};

}  // namespace tarvex::adapter
