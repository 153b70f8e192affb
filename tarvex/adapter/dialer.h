#pragma once

// The dialer contract: what opens outgoing connections. Outbounds fulfil it, and so do the
// dialer chains of tarvex/common/dialer (detour, router, resolving and socket dialers).

#include <string_view>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::adapter {

class Dialer {
 public:
  virtual ~Dialer() = default;

  // Opens a stream to `destination`. `network` is "tcp", "tcp4" or "tcp6" ("udp*" gives a
  // connected datagram socket as a stream where a dialer supports it). The caller owns the
  // result and closes it. Cancelled when `ctx` is done.
  virtual asio::awaitable<Result<StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                         Destination destination) = 0;
  // Opens a packet connection for sending to `destination` (and to other destinations).
  virtual asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx,
                                                              Destination destination) = 0;
};

}  // namespace tarvex::adapter
