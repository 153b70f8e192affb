// Feeds arbitrary bytes as device packets to the user-space stack: through its link filter
// (which reads a header only when its bytes are there), into the stack's own packet reader and,
// for UDP, through the endpoint-independent UDP forwarder and its NAT table to a handler. The
// first byte picks the link's protocol number; the rest is the packet.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "nimbat/gvisor.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace {

namespace asio = boost::asio;

// A link whose packets the harness delivers itself, on the calling thread.
class DirectEndpoint final : public nimbat::LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  void Attach(nimbat::NetworkDispatcher* dispatcher) override {
    std::lock_guard lock(mu_);
    dispatcher_ = dispatcher;
  }
  bool IsAttached() const override {
    std::lock_guard lock(mu_);
    return dispatcher_ != nullptr;
  }
  tarvex::Status WritePacket(nimbat::PacketPieces) override { return tarvex::Status(); }
  void Deliver(uint16_t protocol, std::span<const uint8_t> packet) {
    std::lock_guard lock(mu_);
    if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(protocol, packet);
  }

 private:
  mutable std::mutex mu_;
  nimbat::NetworkDispatcher* dispatcher_ = nullptr;
};

class Device final : public nimbat::GVisorTun {
 public:
  tarvex::Status Close() override { return tarvex::Status(); }
  tarvex::Result<size_t> Read(std::span<uint8_t>) override { return tarvex::ErrClosed(); }
  tarvex::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  tarvex::Status WriteVectorised(nimbat::PacketPieces) override { return tarvex::Status(); }
  tarvex::Result<std::shared_ptr<nimbat::LinkEndpoint>> NewEndpoint() override {
    return std::shared_ptr<nimbat::LinkEndpoint>(endpoint);
  }
  std::shared_ptr<DirectEndpoint> endpoint = std::make_shared<DirectEndpoint>();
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
    co_return tarvex::Status();
  }
};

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
    settings.tun = device;
    settings.handler = std::make_shared<Handler>();
    settings.endpoint_independent_nat = true;
    settings.udp_timeout = 60;
    settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
    stack = *nimbat::NewGVisor(settings);
    if (!stack->Start().ok()) __builtin_trap();
  }
  ~Harness() {
    (void)stack->Close();
    pool->Stop();
  }
  std::shared_ptr<tarvex::common::IoPool> pool;
  std::shared_ptr<Device> device = std::make_shared<Device>();
  std::shared_ptr<nimbat::Stack> stack;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  uint16_t protocol = (data[0] & 1) ? nimbat::kProtocolIPv6 : nimbat::kProtocolIPv4;
  harness.device->endpoint->Deliver(protocol, {data + 1, size - 1});
  return 0;
}
