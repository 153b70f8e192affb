#pragma once

// The server side of the multiplexed session that follows a trojan request with the multiplex
// command: many streams over one connection, in frames of version 1.
//
//   frame: version(1)=1 command(1) length(2, little-endian) stream(4, little-endian) data
//   commands: 0 open stream, 1 end stream, 2 data, 3 no operation, 4 window update
//
// The peer opens every stream; the server only accepts them. A stream's reads end with
// ErrEOF() once the peer ended it; `CloseWrite` and `Close` send its end-stream frame (once).
// A frame of another version or an unknown command ends the session. Window updates carry no
// meaning at version 1 and are skipped.

#include <cstdint>
#include <memory>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"

namespace tarvex::transport::trojan::internal {

namespace asio = boost::asio;

inline constexpr uint8_t kMuxVersion = 1;
inline constexpr uint8_t kMuxOpen = 0;
inline constexpr uint8_t kMuxEnd = 1;
inline constexpr uint8_t kMuxData = 2;
inline constexpr uint8_t kMuxNop = 3;
inline constexpr uint8_t kMuxWindowUpdate = 4;
inline constexpr size_t kMuxHeaderSize = 8;
// Largest data part of one frame the server writes.
inline constexpr size_t kMuxMaxFrameData = 32768;
// Received data the session holds for its streams before it stops reading the connection.
inline constexpr size_t kMuxMaxSessionBuffer = 4 * 1024 * 1024;

class MuxSession {
 public:
  virtual ~MuxSession() = default;

  // The next stream the peer opened. Fails once the session has ended, with the error it
  // ended with (ErrEOF() when the peer closed the connection cleanly).
  virtual asio::awaitable<Result<adapter::StreamPtr>> Accept() = 0;
  // Ends the session: closes the connection, fails pending and later accepts; the streams'
  // reads then end. Idempotent, thread-safe.
  virtual void Close() = 0;
};

// Starts a server session on `conn` (owned): its frame reader runs on the connection's
// executor until the session ends.
std::shared_ptr<MuxSession> NewMuxServer(adapter::StreamPtr conn);

}  // namespace tarvex::transport::trojan::internal
