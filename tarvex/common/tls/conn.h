#pragma once

// TLS connections as stream layers. A `Conn` is a Stream over the connection it wraps (its
// `Lower`), which it owns: closing or destroying the `Conn` closes that connection too.
//
// A connection made by a configuration's `Client` or `Server` has done no I/O yet. Its
// handshake runs on `HandshakeContext`, or else on its first `ReadSome` or `Write` without a
// time limit of its own (read deadlines set on it also bound the handshake's reads). A failed
// handshake closes the connection, and every later operation returns the same failure.

#include <cstdint>
#include <string>
#include <vector>

#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::common::tls {

namespace asio = boost::asio;

// What a finished handshake agreed on. Certificates are DER bytes, leaf first.
struct ConnectionState {
  uint16_t version = 0;  // 0x0301 (TLS 1.0) .. 0x0304 (TLS 1.3)
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t cipher_suite = 0;        // IANA number
  std::string negotiated_protocol;  // ALPN, empty when none
  bool negotiated_protocol_is_mutual = true;
  // The client: the name it sent; the server: the name the client sent.
  std::string server_name;
  std::vector<std::string> peer_certificates;
  std::vector<std::vector<std::string>> verified_chains;
  std::vector<std::string> signed_certificate_timestamps;
  std::string ocsp_response;
  std::string tls_unique;  // TLS 1.2 and older; empty for TLS 1.3
};

class Conn : public adapter::OpaqueStream {
 public:
  using OpaqueStream::OpaqueStream;

  // Runs the handshake once; a second call returns the first one's result (waiting for it when
  // it is still running). When `ctx` is done first, the connection is closed and `ctx.Err()`
  // returned.
  virtual asio::awaitable<Status> HandshakeContext(Context ctx) = 0;
  // What the handshake agreed on; `handshake_complete` false before it finished.
  virtual tls::ConnectionState ConnectionState() const = 0;
  // The wrapped connection.
  adapter::Stream* NetConn() { return Lower(); }
};

using ConnPtr = std::shared_ptr<Conn>;

// A TLS connection that a protocol above may leave in the middle of the stream, each direction
// on its own, and go on in the clear on the connection below (`Lower`). The standard kind
// offers it (find it with dynamic_cast).
//
// A read of the connection decrypts no record beyond those its buffer needs (no read-ahead):
// a caller that asks for exactly the bytes it knows to be inside TLS leaves every later byte
// undecrypted, for `TakeBufferedInput`.
class RawAccess {
 public:
  virtual ~RawAccess() = default;
  // Takes out what the connection holds of its input and has not handed out: the decrypted
  // bytes left of the record being read, then the received bytes not yet decrypted. From then
  // on the caller reads the lower connection itself and never this connection again.
  virtual std::vector<uint8_t> TakeBufferedInput() = 0;
  // Returns once every encrypted byte queued has been written to the lower connection; with no
  // further write (or read that answers the peer), the caller may then write the lower
  // connection itself.
  virtual asio::awaitable<Status> FlushOutput() = 0;
};

// The nearest TLS layer at or below `stream`, or nullptr; lets a caller holding the top of a
// stack ask which protocol the TLS layer agreed on.
Conn* FindConn(adapter::Stream* stream);

}  // namespace tarvex::common::tls
