#include "tarvex/route/dns_router.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

#include "tarvex/common/context_asio.h"
#include "tarvex/common/worker_pool.h"

namespace tarvex::route {

namespace {

common::WorkerPool& ResolverPool() {
  static auto* pool = new common::WorkerPool(4, 256);
  return *pool;
}

Result<std::vector<IPAddr>> SystemLookup(const std::string& domain, uint8_t strategy) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = strategy == 3 ? AF_INET : strategy == 4 ? AF_INET6 : AF_UNSPEC;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(domain.c_str(), nullptr, &hints, &result);
  if (rc != 0) return Error::New("lookup " + domain + ": " + gai_strerror(rc));
  std::vector<IPAddr> v4, v6;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      auto address = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
      if (std::find(v4.begin(), v4.end(), address) == v4.end()) v4.push_back(address);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      auto address = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
      if (std::find(v6.begin(), v6.end(), address) == v6.end()) v6.push_back(address);
    }
  }
  freeaddrinfo(result);
  std::vector<IPAddr> out;
  auto& first = strategy == 2 ? v6 : v4;
  auto& second = strategy == 2 ? v4 : v6;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  if (out.empty()) return Error::New("lookup " + domain + ": empty result");
  return out;
}

class SimpleDNSRouter final : public DNSRouter {
 public:
  explicit SimpleDNSRouter(uint8_t default_strategy) : default_strategy_(default_strategy) {}

  // DNSRouter implementation.
  Status Start(common::taskmonitor::Monitor& monitor) override { return Ok(); }
  Status Close(common::taskmonitor::Monitor& monitor) override { return Ok(); }
  void ResetNetwork() override {}
  std::vector<std::shared_ptr<adapter::DNSRule>> Rules() override { return {}; }
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(
      Context ctx, adapter::DNSMessagePtr message) override {
    co_return Error::New("DNS exchange is not included in this build");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override {
    if (auto address = ParseAddr(domain); address.ok()) {
      co_return std::vector<IPAddr>{*address};
    }
    if (strategy == 0) strategy = default_strategy_;
    // Named before the co_await (g++ 12 destroys capturing lambdas inside one twice).
    auto lookup = [domain, strategy] { return SystemLookup(domain, strategy); };
    co_return co_await common::AsyncRun(ResolverPool(), ctx, std::move(lookup));
  }
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                             std::string domain) override {
    co_return co_await Lookup(std::move(ctx), std::move(domain), 0);
  }
  void ClearCache() override {}
  bool HasReverseMapping() const override { return false; }
  std::optional<std::string> ReverseLookup(const IPAddr& address) override { return std::nullopt; }

 private:
  uint8_t default_strategy_;
};

}  // namespace

Result<std::unique_ptr<DNSRouter>> NewSimpleDNSRouter(const DNSRouterArgs& args) {
  uint8_t strategy = 0;
  if (args.options != nullptr) {
    if (!args.options->rules.empty()) {
      return Error::Wrap("parse dns rule[0]",
                         Error::New("DNS rules are not included in this build"));
    }
    strategy = args.options->client.strategy.code();
  }
  return std::unique_ptr<DNSRouter>(std::make_unique<SimpleDNSRouter>(strategy));
}

}  // namespace tarvex::route
