#include "tarvex/transport/fakeip/transport.h"

#include "tarvex/adapter/context.h"
#include "tarvex/dns/errors.h"
#include "tarvex/dns/strategy.h"
#include "tarvex/transport/fakeip/store.h"

namespace tarvex::transport::fakeip {

Transport::Transport(const dns::TransportOptions& options, adapter::Router* router)
    : name_(options.name), router_(router), logger_(options.logger) {}

Status Transport::Start() {
  auto store = router_->FakeIPStore();
  if (!store) return Error::New("fakeip not enabled");
  std::lock_guard lock(mu_);
  store_ = std::move(store);
  return Ok();
}

std::shared_ptr<adapter::FakeIPStore> Transport::Store() {
  std::lock_guard lock(mu_);
  return store_;
}

asio::awaitable<Result<adapter::DNSMessagePtr>> Transport::Exchange(Context,
                                                                    adapter::DNSMessagePtr) {
  co_return dns::ErrInvalidArgument();
}

asio::awaitable<Result<std::vector<IPAddr>>> Transport::Lookup(Context, std::string domain,
                                                               uint8_t code) {
  auto store = Store();
  if (!store) co_return Error::New("fakeip not enabled");
  auto strategy = static_cast<dns::Strategy>(code);
  std::vector<IPAddr> addresses;
  // A family without a range answers empty rather than failing the whole question: an AAAA
  // question to an IPv4-only store gets an empty answer, and the IPv4 address already made for
  // an as_is lookup is not thrown away.
  if (strategy != dns::Strategy::kIPv6Only) {
    auto v4 = store->Create(domain, /*is_ipv6=*/false);
    if (v4.ok()) {
      addresses.push_back(*v4);
    } else if (!v4.error().Is(ErrMissingIPv4Range())) {
      co_return v4.error();
    }
  }
  if (strategy != dns::Strategy::kIPv4Only) {
    auto v6 = store->Create(domain, /*is_ipv6=*/true);
    if (v6.ok()) {
      addresses.push_back(*v6);
    } else if (!v6.error().Is(ErrMissingIPv6Range())) {
      co_return v6.error();
    }
  }
  co_return addresses;
}

Result<std::shared_ptr<dns::Transport>> NewTransport(const dns::TransportOptions& options) {
  adapter::Router* router = adapter::RouterFromContext(options.context);
  if (router == nullptr) return Error::New("missing router in context");
  return std::shared_ptr<dns::Transport>(std::make_shared<Transport>(options, router));
}

void RegisterTransport() { dns::RegisterTransport("fakeip", NewTransport); }

}  // namespace tarvex::transport::fakeip
