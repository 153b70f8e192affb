#pragma once

// The user-space TCP/IP stack on lwIP: one lwIP instance per process (its tcpip thread and its
// core lock), and on it one network interface per user (a TUN stack, a WireGuard device).
//
// The system's lwIP build takes TCP segments only for its own addresses and listening ports
// and has no input hook, so an interface reaches every destination by translation in front of
// lwIP: a SYN from a program (A:a) to any destination (B:b) is given a made-up peer (F:f) of
// its own and is rewritten to (F:f) -> (interface address : interface listener); everything
// lwIP sends from its listener to (F:f) is rewritten back to (B:b) -> (A:a) on its way out.
// The accepted connection reports A:a as its remote address and B:b as its local one.
// UDP datagrams do not enter lwIP: they go to the interface's UDP callback with their
// addresses, and replies are built by lwIP's UDP output from any source address.
// Other protocols, fragments and IPv6 packets with extension headers are dropped.
//
// What differs from a stack tuned per connection: windows and buffers are the build's (a
// 64 KiB window with window scaling, a 64 KiB send buffer), there is no selective
// acknowledgement and no receive-buffer moderation. The limit of 1024 handshakes in flight is
// kept here (lwIP's build has no listen backlog).
//
// Thread safety: every member may be called from any thread. Callbacks of `InterfaceConfig`
// run on lwIP's thread or on the thread that called `Input`, with the core lock held: they must
// not call back into the interface (other than through tasks of their own).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace nimbat::internal::lwip {

using tarvex::Destination;
using tarvex::Error;
using tarvex::IPAddr;
using tarvex::Result;
using tarvex::Status;

// The most handshakes in flight on one interface; SYNs past it are dropped.
inline constexpr size_t kMaxPendingHandshakes = 1024;

// One TCP connection of the stack, as an engine stream. The remote address is the program
// that opened it, the local address where it connected to.
class TcpConn : public tarvex::adapter::Stream {
 public:
  // Keep-alive probes after `idle` without traffic, then every `interval`.
  virtual void SetKeepAlive(std::chrono::milliseconds idle, std::chrono::milliseconds interval) = 0;
  // Ends the connection with a reset.
  virtual void Abort() = 0;
};

using TcpConnPtr = std::shared_ptr<TcpConn>;

struct InterfaceConfig {
  // The largest IP packet of the interface.
  uint32_t mtu = 1500;
  // One IP packet leaving the stack, in pieces that are valid during the call.
  std::function<void(std::span<const std::span<const uint8_t>> packet)> output;
  // A TCP connection whose handshake completed. Should hand it to a task of its own at once.
  std::function<void(TcpConnPtr conn)> accept;
  // A UDP datagram read from the device; `payload` is valid during the call.
  std::function<void(const Destination& source, const Destination& destination,
                     std::span<const uint8_t> payload)>
      udp;
  // The executor of each new connection's operations.
  std::function<tarvex::adapter::Executor()> executor;
};

class Interface {
 public:
  virtual ~Interface() = default;

  // Feeds one IP packet read from the device (any bytes: malformed packets are dropped).
  virtual void Input(std::span<const uint8_t> packet) = 0;
  // Sends one UDP datagram from `source` to `destination` (both IPv4 or both IPv6) through the
  // stack's UDP output: IPv4 datagrams carry checksum 0, IPv6 ones a computed checksum.
  virtual Status SendUdp(const Destination& source, const Destination& destination,
                         std::span<const uint8_t> payload) = 0;
  // Handshakes in flight (SYN seen, connection not yet accepted).
  virtual size_t PendingHandshakes() const = 0;
  // Removes the interface from the stack and aborts its connections; the callbacks are not
  // called after it returns. Idempotent.
  virtual void Close() = 0;
};

// Adds an interface to the process's stack (started on first use).
Result<std::shared_ptr<Interface>> NewInterface(InterfaceConfig config);

// The stack's error of code `err` (an lwIP err_t): aborted, reset, closed and so on. Aborted
// and closed connections give the engine's closed-connection error.
Error ErrorOf(int err);

}  // namespace nimbat::internal::lwip
