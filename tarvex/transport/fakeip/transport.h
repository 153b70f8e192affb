#pragma once

// The fake-IP DNS server (address "fakeip"): answers lookups with addresses of the router's
// fake-IP store. It does not take DNS messages (`Raw` is false), so the DNS client asks it A
// questions as ipv4_only and AAAA questions as ipv6_only lookups.

#include <memory>
#include <mutex>

#include "tarvex/adapter/dns_transport.h"
#include "tarvex/adapter/router.h"
#include "tarvex/dns/transport.h"

namespace tarvex::transport::fakeip {

namespace asio = boost::asio;

class Store;

class Transport final : public adapter::FakeIPTransport {
 public:
  Transport(const dns::TransportOptions& options, adapter::Router* router);

  Status Close() override { return Ok(); }
  // Takes the router's fake-IP store; fails with "fakeip not enabled" when it has none.
  Status Start() override;
  // Fails with "invalid argument".
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context ctx,
                                                           adapter::DNSMessagePtr message) override;
  // The IPv4 address (unless ipv6_only), then the IPv6 address (unless ipv4_only), made when
  // new. A family it needs without a configured range fails the lookup with
  // ErrMissingIPv4Range()/ErrMissingIPv6Range() (IPv4 first), before any address is made.
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override;
  std::string Name() const override { return name_; }
  bool Raw() const override { return false; }
  void Reset() override {}
  std::shared_ptr<adapter::FakeIPStore> Store() override;

 private:
  std::string name_;
  adapter::Router* router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::mutex mu_;
  std::shared_ptr<adapter::FakeIPStore> store_;  // guarded by mu_
  const fakeip::Store* own_store_ = nullptr;     // store_ when it is ours; guarded by mu_
};

// Builds the server from DNS server options; fails with "missing router in context" when
// `options.context` carries no router.
Result<std::shared_ptr<dns::Transport>> NewTransport(const dns::TransportOptions& options);

// Registers the address "fakeip" (and the scheme "fakeip://") with the DNS server registry.
void RegisterTransport();

}  // namespace tarvex::transport::fakeip
