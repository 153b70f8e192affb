#pragma once

// The two relays of forwarded connections.
//
// `CopyConn` relays bytes both ways between two streams. Each direction copies until its
// source ends, then half-closes its destination (`CloseWrite`) and stops; the relay returns
// once both directions have stopped. Once one direction has stopped, the other may stay idle
// (no byte moved) for at most `half_close_timeout`; then both streams are closed, so a peer
// that never answers a half-close holds no tunnel. When either direction fails (a read or write error other
// than the clean end), or `ctx` is done, both streams are closed, which ends the other
// direction too. Both streams are always closed when the relay returns, and every pipe the
// relay took is back in its pool or closed.
//
// A direction whose source and destination are both plain kernel TCP sockets (`NativeHandle`
// of the top layer, which transparent wrappers pass through) moves the bytes with splice(2)
// through a pipe, without copying them to user space; it holds the pipe only while its source
// has bytes, and copies instead when no pipe can be made. Idle, such a direction keeps no task
// of its own: a plain readiness wait on its source (unless that keeps a read deadline) holds
// the relay until bytes come, so a held idle tunnel costs little beyond its two sockets. The
// direction from `a` (the accepted side) first reads once at the start, into a small buffer
// and with no pipe: a client's request sent right after its handshake moves with no wait. Any other direction copies through
// one pooled buffer, with no allocation per read (on a plain socket it waits for bytes with no
// buffer taken); it switches to splice once both ends become plain sockets (a read-ahead prefix
// drained, say). Every direction lets other handlers of its loop run after a bounded amount of
// bytes.
//
// `CopyPacketConn` relays packets between an inbound packet connection (its reads carry the
// destination the client asked for, its writes carry the source of a reply) and an outbound
// one, until either side ends or `ctx` is done; then it closes both.
//
// Both return the first failure, or success for clean ends. Errors caused by the relay's own
// closing are not reported. They may run on any executor; the work runs on a strand of it, or
// on the executor itself when that is a loop of an I/O pool (one thread).

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

namespace tarvex::common::bufio {

namespace asio = boost::asio;

// The buffer size of buffered relay directions.
inline constexpr size_t kRelayBufferSize = 64 * 1024;
// How long a half-closed relay waits for bytes in its remaining direction.
inline constexpr std::chrono::milliseconds kHalfCloseTimeout = std::chrono::seconds(60);

struct CopyOptions {
  // Use splice(2) when both ends are plain sockets.
  bool allow_splice = true;
  // Bytes per buffered read; at most 65536 (larger sizes are clamped).
  size_t buffer_size = kRelayBufferSize;
  // Idle time allowed once one direction has ended (see above); zero waits without limit.
  std::chrono::milliseconds half_close_timeout = kHalfCloseTimeout;
  // A relay hand-off that the caller holds (adapter/relay_hand_off.h), or null. With one the
  // relay runs on a task of its own: `CopyConn` marks the hand-off detached and returns
  // success at once, and the task finishes the hand-off with the relay's result (or its fault)
  // when the relay ends, or with ErrClosed() should the task be destroyed before.
  adapter::RelayHandOff* hand_off = nullptr;
};

asio::awaitable<Status> CopyConn(Context ctx, adapter::StreamPtr a, adapter::StreamPtr b,
                                 CopyOptions options = {});

// `inbound` is the client side, `outbound` the connection toward the network.
asio::awaitable<Status> CopyPacketConn(Context ctx, adapter::PacketConnPtr inbound,
                                       adapter::PacketConnPtr outbound);

// Whether `error` only says that a side ended or was closed: end of stream, a closed
// connection, pipe or file, a broken pipe, a reset connection, or a cancelled or expired
// context.
bool IsClosedError(const Error& error);

}  // namespace tarvex::common::bufio
