#pragma once

// Small I/O helpers over streams: exact reads, tying a handshake to its context, and a packet
// connection seen as a connected datagram stream (and back).

#include <span>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

namespace tarvex::adapter {

// Reads exactly `buf.size()` bytes. An end of stream before the first byte is ErrEOF(); one
// after it is "unexpected EOF". Other read failures are returned as they are.
asio::awaitable<Status> ReadFull(Stream& stream, std::span<uint8_t> buf);

// Closes `stream` when `ctx` becomes done, as long as the registration lives; used around a
// handshake so that cancelling the dial also ends the pending reads and writes.
[[nodiscard]] DoneRegistration CloseOnDone(const Context& ctx, StreamPtr stream);

// The failure to report for a handshake that ended with `error`: the context's reason when it
// is done (the handshake's own error is then only an effect of the close), else `error`.
Error HandshakeError(const Context& ctx, Error error);

// A packet connection bound to one destination, seen as a datagram stream: each write sends one
// packet to `destination`, each read returns the payload of one packet (empty packets are
// skipped; a packet longer than the buffer is truncated). Takes ownership of `conn`.
StreamPtr NewBoundPacketStream(PacketConnPtr conn, Destination destination);

// A datagram stream (one write = one packet, one read = one packet) seen as a packet
// connection that talks to the stream's one peer: writes ignore their destination; reads report
// `remote` as the source. Takes ownership of `stream`.
PacketConnPtr NewStreamPacketConn(StreamPtr stream, Destination remote);

}  // namespace tarvex::adapter
