#pragma once

// The user-space stack: every packet of the device passes through a TCP/IP stack in this
// process (lwIP, nimbat/internal/lwip), which terminates TCP for any destination and hands UDP
// flows on. Packets to the device's broadcast address and to addresses that are not global
// unicast go straight back to the device.
//
// `NewGVisorStack`, the UDP forwarder with its reply writer and the error mapping are also
// what the mixed stack builds on.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "nimbat/internal/lwip/lwip.h"
#include "nimbat/stack.h"
#include "tarvex/common/udpnat/udp_nat.h"

namespace nimbat {

// TCP keep-alive of the stack's connections.
inline constexpr auto kTCPKeepAliveIdle = std::chrono::seconds(15);
inline constexpr auto kTCPKeepAliveInterval = std::chrono::seconds(15);

class UserStack;

// The transport handlers of a user-space stack; they run on the stack's delivery thread (UDP)
// or its own thread under its lock (TCP): they hand their work to tasks at once.
struct UserStackHandlers {
  // A TCP connection whose handshake completed; empty: TCP connections are refused.
  std::function<void(UserStack& stack, internal::lwip::TcpConnPtr conn)> tcp;
  // A UDP datagram; `payload` is valid during the call.
  std::function<void(UserStack& stack, const tarvex::Destination& source,
                     const tarvex::Destination& destination, std::span<const uint8_t> payload)>
      udp;
  // The executor of each new connection (a strand of the engine's I/O pool by default).
  std::function<tarvex::adapter::Executor()> executor;
};

// The user-space stack on one link endpoint: IPv4 and IPv6, TCP and UDP, one interface that
// takes every destination and may send from any address.
class UserStack final : public NetworkDispatcher, public std::enable_shared_from_this<UserStack> {
 public:
  ~UserStack() override;

  // NetworkDispatcher implementation.
  void DeliverNetworkPacket(uint16_t protocol, std::span<const uint8_t> packet) override;

  // Sends one UDP datagram from `source` to `destination` (same family).
  tarvex::Status WriteUDP(const tarvex::Destination& source, const tarvex::Destination& destination,
                          std::span<const uint8_t> payload);

  // Detaches from the link and aborts every connection. Idempotent.
  void Close();

 private:
  friend tarvex::Result<std::shared_ptr<UserStack>> NewGVisorStack(
      std::shared_ptr<LinkEndpoint> endpoint, UserStackHandlers handlers);
  UserStack() = default;

  std::shared_ptr<LinkEndpoint> endpoint_;
  UserStackHandlers handlers_;
  std::shared_ptr<internal::lwip::Interface> interface_;
  std::atomic<bool> closed_{false};
};

// Builds the user-space stack on `endpoint` and attaches it. Fails with "create nic: " and the
// stack's error text.
tarvex::Result<std::shared_ptr<UserStack>> NewGVisorStack(std::shared_ptr<LinkEndpoint> endpoint,
                                                          UserStackHandlers handlers);

// The executor for a stack's connections under `ctx`: a strand of the context's I/O pool.
tarvex::adapter::Executor ConnectionExecutor(const tarvex::Context& ctx);

// Passes every link operation to `inner`; packets to `broadcast` or to a destination that is
// not global unicast are written back to `writer` unchanged and never reach the stack.
class LinkEndpointFilter final : public LinkEndpoint {
 public:
  LinkEndpointFilter(std::shared_ptr<LinkEndpoint> inner, tarvex::IPAddr broadcast,
                     std::shared_ptr<Tun> writer);
  ~LinkEndpointFilter() override;

  uint32_t MTU() const override { return inner_->MTU(); }
  void Attach(NetworkDispatcher* dispatcher) override;
  bool IsAttached() const override { return inner_->IsAttached(); }
  tarvex::Status WritePacket(PacketPieces packet) override { return inner_->WritePacket(packet); }

  // Whether a packet of `protocol` bypasses the stack (reads only the bytes that are there).
  static bool Bypasses(uint16_t protocol, std::span<const uint8_t> packet,
                       const tarvex::IPAddr& broadcast);

 private:
  class DispatcherFilter;
  std::shared_ptr<LinkEndpoint> inner_;
  const tarvex::IPAddr broadcast_;
  std::shared_ptr<Tun> writer_;
  std::unique_ptr<DispatcherFilter> filter_;
};

// UDP with endpoint-independent NAT: every datagram goes to the UDP NAT table keyed by its
// source; a new session's replies are written by a `UDPBackWriter`.
class UDPForwarder {
 public:
  UDPForwarder(tarvex::Context ctx, std::shared_ptr<tarvex::common::udpnat::UdpNat> nat);

  // Always consumes the datagram. The payload is copied once, into a buffer of its size; waits
  // while the session's queue is full.
  bool HandlePacket(UserStack& stack, const tarvex::Destination& source,
                    const tarvex::Destination& destination, std::span<const uint8_t> payload);

  // A UDP NAT table whose sessions go to `handler` under `ctx` after `timeout` seconds idle.
  static std::shared_ptr<tarvex::common::udpnat::UdpNat> NewTable(const tarvex::Context& ctx,
                                                                  std::shared_ptr<Handler> handler,
                                                                  int64_t timeout);

 private:
  tarvex::Context ctx_;
  std::shared_ptr<tarvex::common::udpnat::UdpNat> nat_;
  tarvex::adapter::Executor executor_;
  // The packet being handled (datagrams are delivered one at a time).
  uint16_t cache_proto_ = 0;
  tarvex::Destination cache_source_;
};

// Copies `payload` once and hands it to `nat` on `executor` as a datagram from `source` to
// `destination`, returning once the table took it (waiting while the session's queue is full);
// `open` makes a new session's setup.
void HandToUDPNat(tarvex::common::udpnat::UdpNat& nat, const tarvex::adapter::Executor& executor,
                  std::span<const uint8_t> payload, const tarvex::Destination& source,
                  const tarvex::Destination& destination,
                  std::function<tarvex::common::udpnat::SessionSetup()> open);

// A UDP session under `ctx` whose replies `writer` (a `WritePacket(payload, from)` that
// returns a status) writes.
template <class Writer>
tarvex::common::udpnat::SessionSetup UDPSessionFor(const tarvex::Context& ctx,
                                                   std::shared_ptr<Writer> writer) {
  tarvex::common::udpnat::SessionSetup setup;
  setup.ctx = ctx;
  setup.writer = [writer](std::span<const uint8_t> reply,
                          tarvex::Destination from) -> boost::asio::awaitable<tarvex::Status> {
    co_return writer->WritePacket(reply, from);
  };
  return setup;
}

// Writes the replies of one UDP session to the program that opened it.
class UDPBackWriter {
 public:
  UDPBackWriter(std::weak_ptr<UserStack> stack, StackAddress source, uint16_t source_port,
                uint16_t source_network);

  // A reply from `from`: on an IPv6 flow an IPv4 `from` leaves from its IPv4-mapped address;
  // on an IPv4 flow an IPv6 one fails with "send IPv6 packet to IPv4 connection"; an invalid
  // one fails with "invalid destination".
  tarvex::Status WritePacket(std::span<const uint8_t> payload, const tarvex::Destination& from);

 private:
  std::weak_ptr<UserStack> stack_;
  const StackAddress source_;
  const uint16_t source_port_;
  const uint16_t source_network_;
};

// Runs the UDP flow handler without endpoint-independent NAT: one packet connection per flow
// (source and destination), ended after `timeout` seconds without traffic.
class UDPFlows : public std::enable_shared_from_this<UDPFlows> {
 public:
  UDPFlows(tarvex::Context ctx, std::shared_ptr<Handler> handler, int64_t timeout);
  void HandlePacket(UserStack& stack, const tarvex::Destination& source,
                    const tarvex::Destination& destination, std::span<const uint8_t> payload);
  void Close();
  size_t Count() const;

 private:
  class FlowConn;
  void Remove(const std::string& key, const FlowConn* flow);

  tarvex::Context ctx_;
  std::shared_ptr<Handler> handler_;
  const std::chrono::seconds timeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FlowConn>> flows_;  // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
};

// Sets the UDP handler of a user-space stack: with endpoint-independent NAT a `UDPForwarder`
// on a new UDP NAT table (stored in `nat`), else one packet connection per flow (stored in
// `flows`); sessions go to `handler` under `ctx` and end after `timeout` seconds idle.
void SetUDPHandler(UserStackHandlers& handlers, const tarvex::Context& ctx,
                   std::shared_ptr<Handler> handler, int64_t timeout,
                   bool endpoint_independent_nat,
                   std::shared_ptr<tarvex::common::udpnat::UdpNat>& nat,
                   std::shared_ptr<UDPFlows>& flows);

class GVisor final : public Stack, public std::enable_shared_from_this<GVisor> {
 public:
  explicit GVisor(const StackSettings& settings, std::shared_ptr<GVisorTun> tun);
  ~GVisor() override;

  tarvex::Status Start() override;
  tarvex::Status Close() override;

  const tarvex::IPAddr& broadcast_addr() const { return broadcast_addr_; }

 private:
  void HandleTCP(internal::lwip::TcpConnPtr conn);

  tarvex::Context ctx_;
  std::shared_ptr<GVisorTun> tun_;
  bool endpoint_independent_nat_;
  int64_t udp_timeout_;
  tarvex::IPAddr broadcast_addr_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<tarvex::log::ContextLogger> logger_;

  std::mutex mu_;
  std::shared_ptr<UserStack> stack_;                     // set by Start
  std::shared_ptr<LinkEndpointFilter> endpoint_;         // set by Start
  std::shared_ptr<tarvex::common::udpnat::UdpNat> nat_;  // with endpoint-independent NAT
  std::shared_ptr<UDPFlows> flows_;                      // without it
};

// The user-space stack on a device that offers `GVisorTun`, else "gVisor stack is unsupported
// on current platform". Nothing is opened before `Start`.
tarvex::Result<std::shared_ptr<Stack>> NewGVisor(StackSettings settings);

}  // namespace nimbat
