/*
 * Chooses a network stack by name, converts addresses and errors between the stacks' forms and the
 * common ones, and joins a TUN device to a stack as a link endpoint. Packets from the device are
 * read on a background thread and handed to the attached dispatcher; packets from the stack are
 * written straight to the device. The thread and the endpoint share one block of state, whose
 * mutex guards the dispatcher and the flag that allows a single reader per endpoint.
 */
#include "nimbat/stack.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "nimbat/errors.h"
#include "nimbat/gvisor.h"
#include "nimbat/internal/lwip/lwip.h"
#include "tarvex/common/errors.h"

namespace nimbat {

using tarvex::Error;
using tarvex::IPAddr;
using tarvex::Result;
using tarvex::Status;

Result<std::shared_ptr<Stack>> NewStack(std::string_view name, StackSettings settings) {
  if (name.empty()) {
    // Tested before GSO because the system and mixed stacks are refused with this setting when
    // asked for by name.
    if (settings.include_all_networks) return NewGVisor(std::move(settings));
    if (settings.device_options.gso) return NewSystem(std::move(settings));
    return NewMixed(std::move(settings));
  }
  if (name == "gvisor") return NewGVisor(std::move(settings));
  if (name == "system") {
    if (settings.include_all_networks) return ErrIncludeAllNetworks();
    return NewSystem(std::move(settings));
  }
  if (name == "mixed") {
    if (settings.include_all_networks) return ErrIncludeAllNetworks();
    return NewMixed(std::move(settings));
  }
  return Error::New("unknown stack: " + std::string(name));
}

// Looks at the first prefix alone: if that is IPv6 the result is the invalid address, even when an
// IPv4 prefix follows.
IPAddr BroadcastAddr(std::span<const tarvex::IPPrefix> prefixes) {
  if (prefixes.empty()) return IPAddr();
  const tarvex::IPPrefix& prefix = prefixes.front();
  if (!prefix.Addr().Is4()) return IPAddr();
  int bits = std::clamp(prefix.Bits(), 0, 32);
  auto b = prefix.Masked().Addr().As4();
  uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (bits < 32) v |= 0xFFFFFFFFu >> bits;
  return IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

// Input beyond 16 bytes is cut off, and with a length of zero `bytes` is not read.
StackAddress::StackAddress(const uint8_t* bytes, size_t len) : len_(std::min<size_t>(len, 16)) {
  if (len_ > 0) std::memcpy(bytes_.data(), bytes, len_);
}

StackAddress AddressFromAddr(const IPAddr& addr) {
  if (addr.Is4()) return StackAddress(addr.data(), 4);
  if (addr.Is6()) return StackAddress(addr.data(), 16);
  return StackAddress();
}

IPAddr AddrFromAddress(const StackAddress& address) {
  if (address.size() == 16 || address.size() == 4) {
    return IPAddr::FromBytes(address.data(), address.size());
  }
  return IPAddr();
}

Error WrapStackError(int err) { return internal::lwip::ErrorOf(err); }

// Maps the various forms of "closed" to one error that callers can test for. The innermost cause
// decides, but an error that does not match is returned with its wrapping intact.
Error WrapError(const Error& error) {
  if (!error) return error;
  if (error.Is(tarvex::ErrClosed())) return tarvex::ErrClosed();
  Error inner = error;
  while (inner.Unwrap()) inner = inner.Unwrap();
  const std::string& text = inner.message();
  if (text == "operation aborted" || text == "endpoint is closed for send" ||
      text == "endpoint is closed for receive" ||
      inner.code() == std::make_error_code(std::errc::operation_canceled)) {
    return tarvex::ErrClosed();
  }
  return error;
}

Result<std::shared_ptr<Tun>> New(const Options&) {
  return Error::New("Windows TUN unavailable in system-proxy-only build");
}

namespace {

class TunEndpoint final : public LinkEndpoint {
 public:
  TunEndpoint(std::shared_ptr<Tun> tun, uint32_t mtu) : shared_(std::make_shared<Shared>()) {
    shared_->tun = std::move(tun);
    shared_->mtu = mtu == 0 ? 1500 : mtu;
  }

  uint32_t MTU() const override { return shared_->mtu; }

  // Attaching again before the reader has noticed a detach only swaps the dispatcher; the flag is
  // still set, so the running thread carries on and no second one starts.
  void Attach(NetworkDispatcher* dispatcher) override {
    std::lock_guard lock(shared_->mu);
    shared_->dispatcher = dispatcher;
    // The reading thread runs while a dispatcher is attached (it ends at the first packet
    // after a detach, or when the device fails); it holds the shared state.
    if (dispatcher != nullptr && !shared_->reading) {
      shared_->reading = true;
      // The thread captures the shared state and not the endpoint, so the device and the mutex
      // stay alive even if the endpoint is destroyed first.
      std::thread([shared = shared_] { shared->ReadLoop(); }).detach();
    }
  }

  bool IsAttached() const override {
    std::lock_guard lock(shared_->mu);
    return shared_->dispatcher != nullptr;
  }

  Status WritePacket(PacketPieces packet) override { return shared_->tun->WriteVectorised(packet); }

 private:
  struct Shared {
    std::shared_ptr<Tun> tun;
    uint32_t mtu = 0;
    mutable std::mutex mu;
    NetworkDispatcher* dispatcher = nullptr;  // guarded by mu
    bool reading = false;                     // guarded by mu

    void ReadLoop() {
      // Room for the largest packet a device hands over, whatever its MTU says.
      std::vector<uint8_t> buffer(std::max<size_t>(mtu, 65535));
      for (;;) {
        // Read without the mutex, so that attaching or detaching does not have to wait for a
        // packet.
        auto n = tun->Read(buffer);
        if (!n.ok()) break;
        // With nothing read, the first byte would be left over from an earlier packet.
        if (*n == 0) continue;
        uint16_t protocol = 0;
        // The top four bits of an IP header hold the version: a first byte of 0x45 gives 4. Other
        // versions are dropped.
        switch (buffer[0] >> 4) {
          case 4:
            protocol = kProtocolIPv4;
            break;
          case 6:
            protocol = kProtocolIPv6;
            break;
          default:
            continue;
        }
        // Held through the delivery, so once a detach returns no packet is still on its way to the
        // old dispatcher. The dispatcher must therefore not attach, detach or query this endpoint
        // from within the call, as the mutex is not recursive.
        std::lock_guard lock(mu);
        if (dispatcher == nullptr) {
          // Detached: the reading ends here, so that a later endpoint on the same device is
          // its only reader; a new Attach starts it again.
          reading = false;
          return;
        }
        // The next read overwrites this buffer.
        dispatcher->DeliverNetworkPacket(protocol, {buffer.data(), *n});
      }
      // Reached when the device fails; clearing the flag lets a later attach start a new reader.
      std::lock_guard lock(mu);
      reading = false;
    }
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<LinkEndpoint> NewTunEndpoint(std::shared_ptr<Tun> tun, uint32_t mtu) {
  return std::make_shared<TunEndpoint>(std::move(tun), mtu);
}

}  // namespace nimbat
