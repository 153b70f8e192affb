/*
 * Wraps a packet connection so that one fake address and one domain stand for each other: ReadFrom
 * turns the address into the domain, WriteTo turns it back. Ports, payloads and other destinations
 * go through as they are.
 */
#include "tarvex/route/internal/fakeip_nat.h"

#include <utility>

#include "tarvex/adapter/passthrough.h"

namespace tarvex::route::internal {

namespace {

class FakeIPPacketConn final : public adapter::OpaquePacketConn {
 public:
  FakeIPPacketConn(adapter::PacketConnPtr inner, IPAddr fake, std::string domain)
      : OpaquePacketConn(std::move(inner)), fake_(fake.Unmap()), domain_(std::move(domain)) {}

  // PacketConn implementation.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await lower_->ReadFrom(buf);
    if (r.ok() && r->second.IsIP() && r->second.addr.Unmap() == fake_) {
      r->second = Destination(domain_, r->second.port);
    }
    co_return r;
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    // Only a destination given as a name is translated; a reply from an IP address keeps it.
    if (!dest.IsIP() && dest.fqdn == domain_) {
      co_return co_await lower_->WriteTo(packet, Destination(fake_, dest.port));
    }
    co_return co_await lower_->WriteTo(packet, dest);
  }

 private:
  const IPAddr fake_;
  const std::string domain_;
};

}  // namespace

adapter::PacketConnPtr NewFakeIPPacketConn(adapter::PacketConnPtr inner, IPAddr fake,
                                           std::string domain) {
  return std::make_shared<FakeIPPacketConn>(std::move(inner), std::move(fake), std::move(domain));
}

}  // namespace tarvex::route::internal
