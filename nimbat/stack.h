#pragma once

// What every network stack on a TUN device shares: the devices it reads and writes, the
// handler it hands connections to, its settings and the choice of a stack by name.
//
// A stack reads IP packets from the device, turns TCP streams and UDP flows into connections
// for the handler, and writes the replies back to the device as IP packets. It is built by
// `NewStack`, started once and closed when its owner closes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbat/options.h"
#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/network.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace nimbat {

class Stack {
 public:
  virtual ~Stack() = default;
  virtual tarvex::Status Close() = 0;
  virtual tarvex::Status Start() = 0;
};

// Receives the connections: `NewConnection` takes one TCP stream, `NewPacketConnection` one UDP
// flow, `NewError` reports a failure of a flow nobody waits for. The metadata's source is the
// program that sent the packets, its destination where they were addressed; the protocol is
// empty.
using Handler = tarvex::adapter::UpstreamHandlerAdapter;

// One IP packet given in pieces.
using PacketPieces = std::span<const std::span<const uint8_t>>;

// A TUN device. `Read` and `Write` move one packet each and may block; `Close` ends a blocked
// `Read` of devices that can.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual tarvex::Status Close() = 0;
  virtual tarvex::Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  virtual tarvex::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  virtual tarvex::Status WriteVectorised(PacketPieces packet) = 0;
};

// A device that lends its packets: each stays valid until its release function is called,
// which the caller does exactly once.
class WinTun : public virtual Tun {
 public:
  struct LentPacket {
    std::span<const uint8_t> bytes;
    std::function<void()> release;
  };
  virtual tarvex::Result<LentPacket> ReadPacket() = 0;
};

// A device that moves packets in batches; each buffer starts with `FrontHeadroom` bytes
// before its packet, from `offset` on.
class LinuxTUN : public virtual Tun {
 public:
  virtual tarvex::Result<int> BatchRead(std::span<const std::span<uint8_t>> buffers, int offset,
                                        std::span<int> sizes) = 0;
  virtual int BatchSize() = 0;
  virtual tarvex::Status BatchWrite(std::span<const std::span<uint8_t>> buffers, int offset) = 0;
  virtual int FrontHeadroom() = 0;
  // The device computes transport checksums itself.
  virtual bool TXChecksumOffload() = 0;
};

// Ethernet-type numbers of the packets a link endpoint delivers.
inline constexpr uint16_t kProtocolIPv4 = 0x0800;
inline constexpr uint16_t kProtocolIPv6 = 0x86DD;

// The user-space stack's side of a link: packets read from the link go to the attached
// dispatcher, packets of the stack go out through `WritePacket`.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // `packet` is valid during the call.
  virtual void DeliverNetworkPacket(uint16_t protocol, std::span<const uint8_t> packet) = 0;
};

class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;
  virtual uint32_t MTU() const = 0;
  // Starts delivering to `dispatcher`; null detaches (no delivery once it returns).
  virtual void Attach(NetworkDispatcher* dispatcher) = 0;
  virtual bool IsAttached() const = 0;
  virtual tarvex::Status WritePacket(PacketPieces packet) = 0;
};

// A device whose packets the user-space stack can take through a link endpoint of its own.
class GVisorTun : public virtual Tun {
 public:
  virtual tarvex::Result<std::shared_ptr<LinkEndpoint>> NewEndpoint() = 0;
};

// A link endpoint over any device: a thread of its own reads the device while a dispatcher is
// attached (and ends when the device's `Read` fails, as it does once the device is closed);
// the stack's packets are written with `WriteVectorised`.
std::shared_ptr<LinkEndpoint> NewTunEndpoint(std::shared_ptr<Tun> tun, uint32_t mtu);

struct StackSettings {
  tarvex::Context context;
  std::shared_ptr<Tun> tun;
  Options device_options;
  bool endpoint_independent_nat = false;
  // Seconds.
  int64_t udp_timeout = 0;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<tarvex::log::ContextLogger> logger;
  bool bind_interface = false;
  bool include_all_networks = false;
  std::shared_ptr<tarvex::adapter::InterfaceFinder> interface_finder;
};

// The stack named `name`: "gvisor", "system" or "mixed"; the empty name picks the user-space
// stack under include-all-networks, else the system stack for a GSO device, else the mixed
// one. Names are case-sensitive.
tarvex::Result<std::shared_ptr<Stack>> NewStack(std::string_view name, StackSettings settings);

// The system stack (nimbat/system.h) and the mixed stack (nimbat/mixed.h).
tarvex::Result<std::shared_ptr<Stack>> NewSystem(StackSettings settings);
tarvex::Result<std::shared_ptr<Stack>> NewMixed(StackSettings settings);

// The directed broadcast address of the first prefix (172.19.0.1/30 gives 172.19.0.3, a /32
// the address itself); the invalid address for no prefixes.
tarvex::IPAddr BroadcastAddr(std::span<const tarvex::IPPrefix> prefixes);

// An address in the user-space stack's form: its 4 or 16 bytes.
class StackAddress {
 public:
  StackAddress() = default;
  StackAddress(const uint8_t* bytes, size_t len);
  size_t size() const { return len_; }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }
  friend bool operator==(const StackAddress& a, const StackAddress& b) {
    return a.bytes().size() == b.bytes().size() &&
           std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  size_t len_ = 0;
};

// IPv4: 4 bytes; IPv6 (IPv4-mapped ones too): 16 bytes; the invalid address: no bytes.
StackAddress AddressFromAddr(const tarvex::IPAddr& addr);
// 16 bytes: IPv6; 4 bytes: IPv4; any other length: the invalid address.
tarvex::IPAddr AddrFromAddress(const StackAddress& address);

// The stack's error `err`: aborted and closed endpoints become the closed-connection error
// ("use of closed network connection"); any other a plain error with the stack's text.
tarvex::Error WrapStackError(int err);
// An operation error whose innermost text is "operation aborted", "endpoint is closed for
// send" or "endpoint is closed for receive" becomes the closed-connection error; any other is
// returned as it is.
tarvex::Error WrapError(const tarvex::Error& error);

// Opens the package's own device; this build has none and answers "Windows TUN unavailable in
// system-proxy-only build".
tarvex::Result<std::shared_ptr<Tun>> New(const Options& options);

}  // namespace nimbat
