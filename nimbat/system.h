#pragma once

// The system stack: the operating system's own TCP terminates the connections that arrive on
// the device. Every TCP packet read from the device is rewritten in place so that it reaches
// a listener on the interface's own address from a made-up peer address next to it; `TCPNat`
// maps each accepted connection back to the program that opened it and the destination it
// wanted. UDP datagrams go through a UDP NAT table to the handler and their replies are built
// from the saved request headers; echo requests are answered on the spot.
//
// The mixed stack reuses the system stack's start, TCP and ICMP processing, accept loop and
// NAT, and gives UDP to the user-space stack.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbat/stack.h"
#include "tarvex/common/udpnat/udp_nat.h"

namespace nimbat {

// Whether the address `n` steps after the prefix's own address (counting up, never wrapping
// past the family's last address) still lies inside the prefix.
bool HasNextAddress(const tarvex::IPPrefix& prefix, int n);

struct TCPSession {
  tarvex::Destination source;
  tarvex::Destination destination;
  // Nanoseconds of the steady clock at the last use.
  std::atomic<int64_t> last_active{0};
};

// The TCP NAT: each program connection (its source and its destination) gets a port from
// 10000 up to 65535; a port is given out again only once its session is gone. A sweeper drops
// every session idle for longer than the timeout, checking once per timeout, so an idle
// session lives between one and two timeouts. Only `LookupBack` refreshes a session.
//
// Where both locks are held the port lock comes first.
class TCPNat {
 public:
  static constexpr uint16_t kFirstPort = 10000;

  // The sweeper runs until `ctx` ends or the table is destroyed; a timeout of zero or less
  // keeps sessions for the table's life.
  TCPNat(const tarvex::Context& ctx, std::chrono::nanoseconds timeout);
  ~TCPNat();
  TCPNat(const TCPNat&) = delete;
  TCPNat& operator=(const TCPNat&) = delete;

  // The port of the session from `source` to `destination`, opened if there is none; nothing
  // when every port is in use.
  std::optional<uint16_t> Lookup(const tarvex::Destination& source,
                                 const tarvex::Destination& destination);
  // The session of `port` (refreshed), or null.
  std::shared_ptr<TCPSession> LookupBack(uint16_t port);

  // Drops every session idle for longer than `timeout`.
  void CheckTimeout(std::chrono::nanoseconds timeout);

  size_t SessionCount() const;

 private:
  // Address family, both addresses and both ports.
  struct Key {
    std::array<uint8_t, 37> bytes{};
    friend bool operator==(const Key& a, const Key& b) { return a.bytes == b.bytes; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  static Key KeyOf(const tarvex::Destination& source, const tarvex::Destination& destination);
  void Sweep(std::chrono::nanoseconds timeout);

  uint16_t port_index_ = kFirstPort;                       // guarded by port_access_
  mutable std::shared_mutex port_access_;
  std::vector<std::shared_ptr<TCPSession>> port_map_;      // guarded by port_access_
  mutable std::shared_mutex addr_access_;
  std::unordered_map<Key, uint16_t, KeyHash> addr_map_;    // guarded by addr_access_

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stopping_ = false;  // guarded by sweep_mu_
  tarvex::DoneRegistration done_;
  std::thread sweeper_;
};

class System : public Stack, public std::enable_shared_from_this<System> {
 public:
  explicit System(const StackSettings& settings);
  ~System() override;

  // `StartListeners` and `StartTables`, then the device loop on a thread of its own.
  tarvex::Status Start() override;
  // Closes both listeners (those open) and returns their errors joined.
  tarvex::Status Close() override;

  // What the mixed stack shares: the firewall fix, the listeners with their accept loops, then
  // `StartTables`.
  tarvex::Status StartShared();
  // The TCP NAT and the UDP NAT table (no listener is opened).
  void StartTables();

  // Whether `packet`, changed in place, goes back to the device.
  bool ProcessPacket(std::span<uint8_t> packet);

  // Hands UDP packets whole to `inject` (with their Ethernet-type number) instead of the UDP
  // NAT table; set before the device loop starts.
  void SetUDPInjector(std::function<void(uint16_t protocol, std::span<const uint8_t>)> inject) {
    udp_inject_ = std::move(inject);
  }

  // The device loop: returns once the device reports itself closed.
  void TunLoop();

  // The listeners' ports, for a stack whose packets are processed without listeners.
  void SetTCPPorts(uint16_t port4, uint16_t port6) {
    tcp_port_ = port4;
    tcp_port6_ = port6;
  }
  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t tcp_port6() const { return tcp_port6_; }
  TCPNat* tcp_nat() const { return tcp_nat_.get(); }

  // The IPv4 and IPv6 processing; an error is the packet's drop reason.
  tarvex::Result<bool> ProcessIPv4(std::span<uint8_t> packet);
  tarvex::Result<bool> ProcessIPv6(std::span<uint8_t> packet);
  tarvex::Status ProcessIPv4TCP(std::span<uint8_t> packet, size_t header_len);
  tarvex::Status ProcessIPv6TCP(std::span<uint8_t> packet);
  tarvex::Status ProcessIPv4ICMP(std::span<uint8_t> packet, size_t header_len);
  tarvex::Status ProcessIPv6ICMP(std::span<uint8_t> packet);
  void LogPacketError(const tarvex::Error& error);

  const tarvex::Context& context() const { return ctx_; }
  const std::shared_ptr<Tun>& tun() const { return tun_; }
  uint32_t mtu() const { return mtu_; }
  const std::shared_ptr<Handler>& handler() const { return handler_; }
  int64_t udp_timeout() const { return udp_timeout_; }
  const tarvex::IPAddr& broadcast_addr() const { return broadcast_addr_; }

  // Runs `process` on every packet of the device and writes back those it says to; shared
  // with the mixed stack.
  void RunTunLoop(const std::function<bool(std::span<uint8_t>)>& process);

 private:
  friend tarvex::Result<std::shared_ptr<Stack>> NewSystem(StackSettings settings);
  class Listener;
  class UDPWriter;

  tarvex::Status Listen(bool v6);
  // Holds the stack only while it serves a connection, so that a loop left waiting on a
  // stopped executor keeps nothing alive.
  static boost::asio::awaitable<void> AcceptLoop(std::weak_ptr<System> weak,
                                                 std::shared_ptr<Listener> listener);
  // Hands one accepted connection to the handler on a task of its own.
  void Serve(tarvex::adapter::StreamPtr conn);
  tarvex::Status ProcessIPv4UDP(std::span<uint8_t> packet, size_t header_len);
  tarvex::Status ProcessIPv6UDP(std::span<uint8_t> packet);
  // The UDP datagram after an IP header of `header_len` bytes, to the UDP NAT table.
  tarvex::Status ProcessUDP(std::span<uint8_t> packet, size_t header_len,
                            const tarvex::IPAddr& source, const tarvex::IPAddr& destination,
                            bool v6);
  void NewUDPPacket(std::span<const uint8_t> data, const tarvex::Destination& source,
                    const tarvex::Destination& destination,
                    std::span<const uint8_t> saved_header, bool v6);

  tarvex::Context ctx_;
  std::shared_ptr<Tun> tun_;
  std::string tun_name_;
  uint32_t mtu_;
  // The device hands over segments larger than the MTU.
  bool gso_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<tarvex::log::ContextLogger> logger_;
  std::vector<tarvex::IPPrefix> inet4_prefixes_;
  std::vector<tarvex::IPPrefix> inet6_prefixes_;
  tarvex::IPAddr inet4_server_address_;
  tarvex::IPAddr inet4_address_;
  tarvex::IPAddr inet6_server_address_;
  tarvex::IPAddr inet6_address_;
  tarvex::IPAddr broadcast_addr_;
  int64_t udp_timeout_;
  std::mutex listener_mu_;
  std::shared_ptr<Listener> tcp_listener_;   // guarded by listener_mu_
  std::shared_ptr<Listener> tcp_listener6_;  // guarded by listener_mu_
  uint16_t tcp_port_ = 0;
  uint16_t tcp_port6_ = 0;
  std::unique_ptr<TCPNat> tcp_nat_;
  std::shared_ptr<tarvex::common::udpnat::UdpNat> udp_nat_;
  tarvex::adapter::Executor udp_executor_;
  bool bind_interface_;
  std::shared_ptr<tarvex::adapter::InterfaceFinder> interface_finder_;
  int front_headroom_ = 0;
  bool tx_checksum_offload_ = false;
  std::function<void(uint16_t, std::span<const uint8_t>)> udp_inject_;
};

// Turns an echo request (ICMP type 8 code 0, ICMPv6 128 code 0) into its reply in place: the
// reply type, the addresses swapped, the checksums recomputed. `packet` holds the whole IP
// packet and at least 4 bytes of the message; other ICMP messages are left as they are.
void AnswerIPv4Echo(std::span<uint8_t> packet, size_t header_len);
void AnswerIPv6Echo(std::span<uint8_t> packet);

}  // namespace nimbat
