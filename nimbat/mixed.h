#pragma once

// The mixed stack: TCP and ICMP go through the system stack (the kernel's listeners, the TCP
// NAT and the local echo replies), UDP through the user-space stack on an in-memory link
// endpoint, whose packets a loop of its own writes to the device.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "nimbat/gvisor.h"
#include "nimbat/stack.h"
#include "nimbat/system.h"

namespace nimbat {

// A link endpoint in memory: the user-space stack's packets wait in a queue of at most
// `capacity` (further ones are dropped) until `Read` takes them; `Inject` delivers a packet to
// the attached stack on the calling thread.
class ChannelEndpoint final : public LinkEndpoint {
 public:
  ChannelEndpoint(size_t capacity, uint32_t mtu) : capacity_(capacity), mtu_(mtu) {}

  uint32_t MTU() const override { return mtu_; }
  void Attach(NetworkDispatcher* dispatcher) override;
  bool IsAttached() const override;
  tarvex::Status WritePacket(PacketPieces packet) override;

  void Inject(uint16_t protocol, std::span<const uint8_t> packet);
  // The next queued packet; nothing once the endpoint is closed or `ctx` ends.
  std::optional<std::vector<uint8_t>> Read(const tarvex::Context& ctx);
  // Ends every `Read`; later packets are dropped.
  void Close();

 private:
  const size_t capacity_;
  const uint32_t mtu_;
  mutable std::mutex dispatch_mu_;
  NetworkDispatcher* dispatcher_ = nullptr;   // guarded by dispatch_mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;    // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

class Mixed final : public Stack, public std::enable_shared_from_this<Mixed> {
 public:
  static constexpr size_t kQueueSize = 1024;

  Mixed(std::shared_ptr<System> system, bool endpoint_independent_nat);
  ~Mixed() override;

  tarvex::Status Start() override;
  tarvex::Status Close() override;

  // Whether `packet`, changed in place, goes back to the device.
  bool ProcessPacket(std::span<uint8_t> packet) { return system_->ProcessPacket(packet); }
  // The user-space stack and its endpoint without the listeners and loops, for a stack whose
  // packets are processed directly.
  tarvex::Status StartUserStack();

  System& system() { return *system_; }

 private:
  void PacketLoop(std::shared_ptr<ChannelEndpoint> endpoint);

  std::shared_ptr<System> system_;
  const bool endpoint_independent_nat_;
  std::mutex mu_;
  std::shared_ptr<UserStack> stack_;                      // guarded by mu_
  std::shared_ptr<ChannelEndpoint> endpoint_;             // guarded by mu_
  std::shared_ptr<tarvex::common::udpnat::UdpNat> nat_;   // guarded by mu_
  std::shared_ptr<UDPFlows> flows_;                       // guarded by mu_
};

}  // namespace nimbat
