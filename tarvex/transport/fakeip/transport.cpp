/*
 * Answers DNS lookups by asking the router's fake-IP store for one address per requested family.
 * Start has to succeed before the first Lookup, which otherwise fails. Lookup copies the store
 * pointers under mu_ and then works without the lock.
 */
#include "tarvex/transport/fakeip/transport.h"

#include "tarvex/adapter/context.h"
#include "tarvex/common/start_up.h"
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
  // Null when the router's store is another implementation; Lookup then skips its range check and
  // relies on the errors from Create.
  own_store_ = dynamic_cast<fakeip::Store*>(store_.get());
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
  std::shared_ptr<adapter::FakeIPStore> store;
  // A plain pointer is enough, because it refers to the same object as store, which the coroutine
  // keeps alive.
  const fakeip::Store* own = nullptr;
  {
    std::lock_guard lock(mu_);
    store = store_;
    own = own_store_;
  }
  if (!store) co_return Error::New("fakeip not enabled");
  auto strategy = static_cast<dns::Strategy>(code);
  // A strategy other than the two exclusive ones asks for both families, and so does an unknown
  // code.
  const bool v4 = strategy != dns::Strategy::kIPv6Only;
  const bool v6 = strategy != dns::Strategy::kIPv4Only;
  // A lookup that needs a family without a range fails before the other family hands out an
  // address that nobody would receive.
  if (own != nullptr) {
    if (v4 && !own->HasRange(/*is_ipv6=*/false)) co_return ErrMissingIPv4Range();
    if (v6 && !own->HasRange(/*is_ipv6=*/true)) co_return ErrMissingIPv6Range();
  }
  std::vector<IPAddr> addresses;
  for (bool is_ipv6 : {false, true}) {
    if (!(is_ipv6 ? v6 : v4)) continue;
    auto address = store->Create(domain, is_ipv6);
    // One failure replaces the whole answer, so the caller gets either an address for each
    // requested family or an error.
    if (!address.ok()) co_return address.error();
    addresses.push_back(*address);
  }
  co_return addresses;
}

Result<std::shared_ptr<dns::Transport>> NewTransport(const dns::TransportOptions& options) {
  // The transport keeps this as a plain pointer and does not own it, so the router must still
  // exist when Start uses it.
  adapter::Router* router = adapter::RouterFromContext(options.context);
  if (router == nullptr) return Error::New("missing router in context");
  return std::shared_ptr<dns::Transport>(std::make_shared<Transport>(options, router));
}

TVX_START_UP void RegisterTransport() { dns::RegisterTransport("fakeip", NewTransport); }

}  // namespace tarvex::transport::fakeip
