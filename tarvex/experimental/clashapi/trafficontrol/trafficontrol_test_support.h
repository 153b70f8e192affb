/*
 * Lets tests build graphs of outbounds without a network. One template implements the outbound
 * interface over the base it is given, and the group adds its current member on top. Dialling and
 * listening return an error, while a connection handed over is dropped and reported as a success.
 */
#pragma once

// For tests only: an outbound of a given tag and type that carries nothing, and a group of it.

#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/outbound.h"

namespace tarvex::experimental::clashapi::trafficontrol::testing {

namespace asio = boost::asio;

// `Base` decides what a `dynamic_cast` finds: over `OutboundGroup` the chain walk goes on through
// the fake, over plain `Outbound` it stops there.
template <class Base>
class FakeOutboundOf : public Base {
 public:
  FakeOutboundOf(std::string tag, std::string type, std::vector<std::string> networks = {"tcp"})
      : tag_(std::move(tag)), type_(std::move(type)), networks_(std::move(networks)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no");
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return networks_; }
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr,
                                        adapter::InboundContext) override {
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr,
                                              adapter::InboundContext) override {
    co_return Ok();
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }

 private:
  std::string tag_, type_;
  std::vector<std::string> networks_;
};

using FakeOutbound = FakeOutboundOf<adapter::Outbound>;

// A group whose only member, and current one, is `now`.
class FakeGroup final : public FakeOutboundOf<adapter::OutboundGroup> {
 public:
  FakeGroup(std::string tag, std::string type, std::string now)
      : FakeOutboundOf(std::move(tag), std::move(type)), now_(std::move(now)) {}
  std::vector<std::string> All() const override { return {now_}; }
  // Just a tag, which need not exist in any router; a test makes a broken or circular graph by
  // naming a missing outbound or the group itself.
  std::string Now() const override { return now_; }

 private:
  std::string now_;
};

}  // namespace tarvex::experimental::clashapi::trafficontrol::testing
