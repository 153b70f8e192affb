#pragma once

// Test support for the control API's server: building one over a router, and a router whose
// outbounds keep their order.

#include <memory>
#include <vector>

#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/experimental/clashapi/trafficontrol/trafficontrol_test_support.h"
#include "tarvex/experimental/clashapi/server.h"

namespace tarvex::experimental::clashapi::testing {

struct Built {
  std::shared_ptr<Server> server;
  Error error;
};

inline Built Build(const Context& ctx, adapter::Router* router, option::ClashAPIOptions options) {
  auto made = NewServer(ctx, router, nullptr, options);
  if (!made.ok()) return {nullptr, made.error()};
  return {std::static_pointer_cast<Server>(*made), Error()};
}

// Outbounds in the order given, one canned DNS answer, and the DNS cache clears.
class OrderedRouter final : public common::dialer::testing::FakeRouter {
 public:
  std::vector<adapter::OutboundPtr> ordered;
  std::optional<dns::message::Message> answer;
  std::string asked;

  int dns_cache_clears = 0;

  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override { return ordered; }
  void ClearDNSCache() override { ++dns_cache_clears; }
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context,
                                                           adapter::DNSMessagePtr query) override {
    asked = query->questions.empty() ? "" : query->questions[0].ToString();
    if (!answer) co_return Error::New("no DNS here");
    auto reply = std::make_shared<dns::message::Message>(*answer);
    co_return reply;
  }
};

using NamedOutbound = trafficontrol::testing::FakeOutbound;

}  // namespace tarvex::experimental::clashapi::testing
