#pragma once

// Connections that hand out bytes or packets read earlier before reading on: the router uses
// them to replay what the sniffers consumed.

#include <vector>

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

// A stream whose reads return `prefix` first, then read from `inner`. Everything else passes to
// `inner`. `NativeHandle` is -1 until the prefix has been read, so a relay cannot bypass it.
// Takes ownership of `inner`. An empty prefix gives `inner` itself.
StreamPtr NewBufferedStream(StreamPtr inner, std::vector<uint8_t> prefix);

// One packet read earlier, with the address it came from (or went to).
struct BufferedPacket {
  std::vector<uint8_t> data;
  Destination destination;
};

// A packet connection whose reads return `packets` in order first (each truncated to the
// reader's buffer), then read from `inner`. No packets gives `inner` itself.
PacketConnPtr NewBufferedPacketConn(PacketConnPtr inner, std::vector<BufferedPacket> packets);

// A packet connection that shows `origin` as `destination`: a packet read from `origin` is
// reported as coming from `destination`, and a packet written to `destination` goes to
// `origin`. Addresses compare with IPv4-mapped IPv6 taken as IPv4. `NativeHandle` is -1.
PacketConnPtr NewNATPacketConn(PacketConnPtr inner, Destination origin, Destination destination);

}  // namespace tarvex::adapter
