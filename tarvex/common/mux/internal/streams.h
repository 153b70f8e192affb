#pragma once

// The multiplex protocol's stream layers over session streams (see protocol.h for the bytes).

#include "tarvex/adapter/stream.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::mux::internal {

// Client TCP stream to `destination`: the stream request goes out with the first write (an
// empty write sends it alone); the first read takes the server's status first.
adapter::StreamPtr NewClientStream(adapter::StreamPtr raw, Destination destination);
// Client UDP bound to `destination`, as a datagram stream (one write = one packet).
adapter::StreamPtr NewClientPacketStream(adapter::StreamPtr raw, Destination destination);
// Client UDP with an address on every packet; the request names `destination`.
adapter::PacketConnPtr NewClientPacketAddrConn(adapter::StreamPtr raw, Destination destination);

// Server side of a TCP stream whose request was read: the success status goes out before the
// first bytes, or alone at `HandshakeSuccess`; `HandshakeFailure` sends the failure answer.
adapter::StreamPtr NewServerStream(adapter::StreamPtr raw, Destination destination);
// Server side of a UDP stream: packets read come from `destination` unless they carry their own
// address (`packet_addr`).
adapter::PacketConnPtr NewServerPacketConn(adapter::StreamPtr raw, Destination destination,
                                           bool packet_addr);

}  // namespace tarvex::common::mux::internal
