// Feeds arbitrary bytes as device packets to the system and mixed stacks' packet processing:
// the header checks, the TCP rewrite through the NAT both ways, the echo replies, and UDP into
// the UDP NAT table (system) or the user-space stack (mixed). The first byte picks the stack
// (low bit) and, for the system stack, whether the packet comes from the listener (bit 1: its
// source is rewritten to the listener's address and port); the rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "nimbat/mixed.h"
#include "nimbat/system.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace {

namespace asio = boost::asio;

class Device final : public nimbat::Tun {
 public:
  tarvex::Status Close() override { return tarvex::Status(); }
  tarvex::Result<size_t> Read(std::span<uint8_t>) override { return tarvex::ErrClosed(); }
  tarvex::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  tarvex::Status WriteVectorised(nimbat::PacketPieces) override { return tarvex::Status(); }
};

// Takes every connection and lets it go at once: a datagram's session reads it and ends.
class Handler final : public nimbat::Handler {
 public:
  asio::awaitable<tarvex::Status> NewConnection(tarvex::Context, tarvex::adapter::StreamPtr conn,
                                                tarvex::adapter::ConnectionMetadata) override {
    conn->Close();
    co_return tarvex::Status();
  }
  void NewError(const tarvex::Context&, const tarvex::Error&) override {}
  asio::awaitable<tarvex::Status> NewPacketConnection(
      tarvex::Context, tarvex::adapter::PacketConnPtr conn,
      tarvex::adapter::ConnectionMetadata) override {
    uint8_t buf[2048];
    (void)co_await conn->ReadFrom(buf);
    conn->Close();
    co_return tarvex::Status();
  }
};

constexpr uint16_t kPort4 = 7890, kPort6 = 7891;

// Lives until the program ends; its loops stop before the errors they may still use are gone
// (those are made first, so they are destroyed after it).
struct Harness {
  Harness() {
    (void)tarvex::ErrClosed();
    (void)tarvex::ErrCanceled();
    (void)tarvex::ErrEOF();
    (void)tarvex::ErrInvalidArgument();
    pool = std::make_shared<tarvex::common::IoPool>(1);
    auto registry = std::make_shared<tarvex::ServiceRegistry>();
    registry->Register<tarvex::common::IoPool>(pool);
    nimbat::StackSettings settings;
    settings.context = tarvex::WithRegistry(tarvex::Context::Background(), registry);
    settings.tun = std::make_shared<Device>();
    settings.handler = std::make_shared<Handler>();
    settings.udp_timeout = 60;
    settings.device_options.mtu = 1500;
    settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
    settings.device_options.inet6_address = {*tarvex::ParsePrefix("fdfe::1/126")};
    system = std::static_pointer_cast<nimbat::System>(*nimbat::NewSystem(settings));
    system->StartTables();
    system->SetTCPPorts(kPort4, kPort6);
    mixed = std::static_pointer_cast<nimbat::Mixed>(*nimbat::NewMixed(settings));
    mixed->system().StartTables();
    mixed->system().SetTCPPorts(kPort4, kPort6);
    if (!mixed->StartUserStack().ok()) __builtin_trap();
  }
  ~Harness() {
    (void)mixed->Close();
    (void)system->Close();
    pool->Stop();
  }
  std::shared_ptr<tarvex::common::IoPool> pool;
  std::shared_ptr<nimbat::System> system;
  std::shared_ptr<nimbat::Mixed> mixed;
};

// Makes the packet come from the listener, where its header is long enough to say so.
void FromListener(std::vector<uint8_t>& p) {
  if (p.size() >= 24 && p[0] >> 4 == 4) {
    size_t ihl = size_t(p[0] & 15) * 4;
    const uint8_t server[4] = {172, 19, 0, 1};
    std::memcpy(&p[12], server, 4);
    if (ihl >= 20 && p.size() >= ihl + 2) {
      p[ihl] = kPort4 >> 8;
      p[ihl + 1] = kPort4 & 0xFF;
    }
  } else if (p.size() >= 42 && p[0] >> 4 == 6) {
    uint8_t server[16] = {0xfd, 0xfe};
    server[15] = 1;
    std::memcpy(&p[8], server, 16);
    p[40] = kPort6 >> 8;
    p[41] = kPort6 & 0xFF;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  // The stacks rewrite in place: the packet gets a buffer of exactly its size, so that a read
  // past it is caught.
  std::vector<uint8_t> packet(data + 1, data + size);
  if (data[0] & 1) {
    (void)harness.mixed->ProcessPacket(packet);
  } else {
    if (data[0] & 2) FromListener(packet);
    (void)harness.system->ProcessPacket(packet);
  }
  return 0;
}
