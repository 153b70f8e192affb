#pragma once

// Packet-connection wrappers of the forwarding code: address translation between a resolved
// address and the name it was resolved from, and idle time-outs.

#include <chrono>
#include <utility>

#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::common::bufio {

// Shows the host `origin` as the host `destination`: a packet written to the destination host
// goes to the origin host; with `two_way`, a packet read from the origin host is also reported
// as coming from the destination host. Only hosts are compared and replaced (IPv4-mapped IPv6
// taken as IPv4); ports pass unchanged. Takes ownership of `inner`; `NativeHandle` is -1.
adapter::PacketConnPtr NewNATPacketConn(adapter::PacketConnPtr inner, Destination origin,
                                        Destination destination, bool two_way = true);

// A packet connection that ends itself after a time without traffic.
class IdleTimeoutPacketConn : public adapter::OpaquePacketConn {
 public:
  using OpaquePacketConn::OpaquePacketConn;

  virtual std::chrono::nanoseconds Timeout() const = 0;
  // Takes effect at once, also for the current idle period.
  virtual void SetTimeout(std::chrono::nanoseconds timeout) = 0;
};

// Wraps `conn` so that once no packet has been read or written through it for `timeout`, the
// returned context (a child of `ctx`) is cancelled and `conn` is closed. Closing the wrapper
// closes `conn` and cancels the context too. When `conn` is already such a connection, it
// keeps the smaller time-out and is returned as it is, with `ctx`.
std::pair<Context, adapter::PacketConnPtr> NewIdleTimeoutPacketConn(
    const Context& ctx, adapter::PacketConnPtr conn, std::chrono::nanoseconds timeout);

}  // namespace tarvex::common::bufio
