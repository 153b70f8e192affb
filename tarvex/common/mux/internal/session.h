#pragma once

// The session protocols under the multiplex layer: smux (versions 1 and 2) and yamux, both our
// own code over an `adapter::Stream`.
//
// smux frame: version (1), command (1: 0 SYN, 1 FIN, 2 PSH, 3 NOP, 4 UPD), payload length
// (2, little-endian), stream ID (4, little-endian), payload. Version 2 adds per-stream flow
// control: UPD carries the bytes the receiver has consumed and its window (4 + 4 bytes,
// little-endian). Client stream IDs are odd (3, 5, ...), server ones even.
//
// yamux frame: version 0 (1), type (1: 0 data, 1 window update, 2 ping, 3 go away), flags (2,
// big-endian: 1 SYN, 2 ACK, 4 FIN, 8 RST), stream ID (4, big-endian), length (4, big-endian:
// the payload length of data, the window increment of a window update, the opaque value of a
// ping, the code of a go away). Windows start at 256 KiB per stream and direction. Client
// stream IDs are odd from 1, server ones even from 2.
//
// Streams: bytes written are framed and queued for the session's writer task, which writes
// what has gathered in one write; a write waits while the queue holds more than a bound or the
// peer's window is closed. Reads return buffered bytes; `CloseWrite` sends FIN (the peer reads
// its end of stream), `Close` sends FIN when not yet sent and forgets the stream, so later
// frames for it are dropped. Received bytes that no one reads are bounded per session: the
// session stops reading its connection while they exceed the bound. All methods are safe from
// any thread; stream reads and writes may run on any executor.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"

namespace tarvex::common::mux::internal {

namespace asio = boost::asio;

class Session {
 public:
  virtual ~Session() = default;

  // A new stream; its opening frame is queued. Fails once the session is closed or cannot
  // take streams.
  virtual asio::awaitable<Result<adapter::StreamPtr>> Open() = 0;
  // The next stream the peer opened; the session's failure once it has ended.
  virtual asio::awaitable<Result<adapter::StreamPtr>> Accept() = 0;
  // Streams not closed locally.
  virtual size_t NumStreams() const = 0;
  virtual bool IsClosed() const = 0;
  // Open and able to open another stream (no go-away, stream IDs left).
  virtual bool CanTakeNewRequest() const = 0;
  // Closes the connection; every stream fails or ends. Idempotent.
  virtual void Close() = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// Session over `conn` (owned). The session's tasks start at once on the connection's executor.
// `version` 1 or 2 for a client; a server takes the version of the first frame it reads.
SessionPtr NewSmuxSession(adapter::StreamPtr conn, bool client, uint8_t version = 1);
SessionPtr NewYamuxSession(adapter::StreamPtr conn, bool client);

// h2mux: every stream is an HTTP/2 CONNECT request to "localhost" answered with status 200;
// the stream's bytes are the request and response bodies. A client stream's first read
// fails with "unexpected status: " and the status for any other answer. The server answers
// other methods with 405.
Result<SessionPtr> NewH2MuxClientSession(adapter::StreamPtr conn);
Result<SessionPtr> NewH2MuxServerSession(adapter::StreamPtr conn);

}  // namespace tarvex::common::mux::internal
