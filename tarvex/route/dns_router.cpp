/*
 * Provides a DNS router that sends every request through one client and one transport, without
 * rules or reverse mapping. The factory turns the options into a client, a dialer and a transport,
 * and rejects configurations that contain DNS rules. Start must run the client and then the
 * transport before queries are made. Address lookups pass through a filter on the returned
 * addresses, while raw message exchanges return the client's answer as it is.
 */
#include "tarvex/route/dns_router.h"

#include <memory>
#include <utility>

#include "tarvex/adapter/context.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/dns/client.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/dns/transport.h"
#include "tarvex/dns/transports.h"
#include "tarvex/route/router.h"

namespace tarvex::route {

namespace {

// IPv4 answers in 10.10.0.0/16 never reach the callers of the engine's lookups.
bool Blocked(const IPAddr& address) {
  IPAddr v4 = address.Unmap();
  if (!v4.Is4()) return false;
  auto b = v4.As4();
  return b[0] == 10 && b[1] == 10;
}

// The DNS protocol word of an address text, for the server's logger name.
std::string Protocol(const std::string& address) {
  auto parsed = dns::ParseServerAddress(address);
  if (address == "local") return "local";
  // An unparsable address also gets a name here, since this result only labels the logger;
  // transport creation reports its own errors.
  if (!parsed.ok() || parsed->scheme.empty()) return "udp";
  return parsed->scheme;
}

class SimpleDNSRouter final : public DNSRouter {
 public:
  SimpleDNSRouter(std::shared_ptr<dns::Client> client, std::shared_ptr<dns::Transport> transport,
                  dns::Strategy strategy)
      : client_(std::move(client)), transport_(std::move(transport)), strategy_(strategy) {}

  // DNSRouter implementation.
  Status Start(common::taskmonitor::Monitor& monitor) override {
    monitor.Start("initialize DNS client");
    client_->Start();
    monitor.Finish();
    monitor.Start("initialize DNS transport[0]");
    Status started = transport_->Start();
    // Finished before the status is checked, so that a failed start does not leave the monitor's
    // step open.
    monitor.Finish();
    if (!started.ok()) return Error::Wrap("initialize DNS server[0]", started.error());
    return Ok();
  }
  Status Close(common::taskmonitor::Monitor& monitor) override {
    monitor.Start("close dns transport[0]");
    Status closed = transport_->Close();
    monitor.Finish();
    if (!closed.ok()) return Error::Wrap("close dns transport[0]", closed.error());
    return Ok();
  }
  void ResetNetwork() override { transport_->Reset(); }
  std::vector<std::shared_ptr<adapter::DNSRule>> Rules() override { return {}; }
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(
      Context ctx, adapter::DNSMessagePtr message) override {
    // Rejected here so that the client is never handed a null message.
    if (!message) co_return Error::New("missing DNS message");
    co_return co_await client_->Exchange(std::move(ctx), transport_, std::move(message), strategy_);
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override {
    // Zero means the caller has no preference and selects the configured strategy, which is how
    // LookupDefault uses it.
    auto chosen = strategy != 0 ? static_cast<dns::Strategy>(strategy) : strategy_;
    // The domain is passed without a move because the error text below still needs it.
    auto addresses = co_await client_->Lookup(std::move(ctx), transport_, domain, chosen);
    if (!addresses.ok()) co_return addresses.error();
    std::vector<IPAddr> kept;
    for (auto& address : *addresses) {
      if (!Blocked(address)) kept.push_back(std::move(address));
    }
    if (kept.empty()) co_return Error::New("lookup " + domain + ": empty result");
    co_return kept;
  }
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                             std::string domain) override {
    co_return co_await Lookup(std::move(ctx), std::move(domain), 0);
  }
  void ClearCache() override { client_->ClearCache(); }
  bool HasReverseMapping() const override { return false; }
  std::optional<std::string> ReverseLookup(const IPAddr&) override { return std::nullopt; }

 private:
  std::shared_ptr<dns::Client> client_;
  std::shared_ptr<dns::Transport> transport_;
  dns::Strategy strategy_;
};

}  // namespace

Result<std::unique_ptr<DNSRouter>> NewSimpleDNSRouter(const DNSRouterArgs& args) {
  // Static because the reference below may bind to it; null options thus behave like default ones,
  // with no rules and no servers.
  static const option::DNSOptions kNone;
  const option::DNSOptions& o = args.options != nullptr ? *args.options : kNone;
  // Checked before anything is built, so a configuration with rules fails as a whole instead of
  // having them silently ignored.
  if (!o.rules.empty()) {
    return Error::Wrap("parse dns rule[0]", Error::New("DNS rules are not included in this build"));
  }

  dns::ClientOptions client_options;
  client_options.disable_cache = o.client.disable_cache;
  client_options.disable_expire = o.client.disable_expire;
  client_options.independent_cache = o.client.independent_cache;
  client_options.logger = args.logger;
  auto client = std::make_shared<dns::Client>(std::move(client_options));

  // The first server takes every request; without one, the operating system's resolver.
  dns::TransportOptions server;
  server.context = args.ctx;
  if (o.servers.empty()) {
    server.name = "local";
    server.address = "local";
  } else {
    const auto& first = o.servers.front();
    // An untagged server is named after its position in the list, which is 0 for the first.
    server.name = first.tag.empty() ? "0" : first.tag;
    server.address = first.address;
    if (first.client_subnet) server.client_subnet = first.client_subnet->Build();
    if (!first.detour.empty()) {
      server.dialer = std::make_shared<dialer::DetourDialer>(args.router, first.detour);
    }
  }
  // Covers both the system resolver and a configured server without a detour, so the transport
  // always receives a dialer.
  if (!server.dialer) server.dialer = std::make_shared<dialer::RouterDialer>(args.router);
  if (args.log_factory) {
    // With no servers configured the name is "dns/local[local]"; an untagged server whose address
    // has no scheme gives "dns/udp[0]".
    server.logger =
        args.log_factory->NewLogger("dns/" + Protocol(server.address) + "[" + server.name + "]");
  }
  auto transport = dns::CreateTransport(server);
  if (!transport.ok()) return Error::Wrap("parse dns server[0]", transport.error());
  return std::unique_ptr<DNSRouter>(
      std::make_unique<SimpleDNSRouter>(std::move(client), std::move(*transport),
                                        static_cast<dns::Strategy>(o.client.strategy.code())));
}

}  // namespace tarvex::route
