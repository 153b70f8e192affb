#pragma once

// The DNS side of the engine's router: the DNS client, the DNS rules, the servers built from the
// `dns` block, the reverse mapping, and the requests that walk the rules.
//
// Construction (`NewDNSRouter`, through the router's components):
//  - every server gets a tag: its `tag`, or its position in decimal ("duplicate dns server tag:
//    " + tag when two agree);
//  - servers are built in passes in configuration order; a server whose `address_resolver` is
//    not built yet waits for a later pass, and a pass that builds nothing fails with "found
//    circular reference in dns servers: " and the unbuilt tags joined by blanks;
//  - the default server is the one `final` names (explicit or position tag), else the first; with
//    no servers at all, the operating system's resolver named "local" over a direct dialer;
//    a fake-IP default fails with "default DNS server cannot be fakeip";
//  - `CompleteConstruction`, handed the router's static table, refuses a server without
//    `address_resolver` whose host name the rules would send to that very server: "Dns Loop
//    Detected[<tag>]". The host is tested as a bare host name, also when the address gives a
//    port.
//
// Requests (`Exchange`, `Lookup`) walk the DNS rules in order; a rule with an address limit
// that rejects the answer lets the walk resume after it. Debug lines on the "dns" logger:
// "match[<i>] <rule> => <tag>", "response rule=<rule> rejected for <name>" and the like.
//
// Concurrency: everything is built once; requests run on their callers' tasks, many at once,
// each on its own copy of the context's `InboundContext`.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvex/adapter/dns_router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/dns/client.h"
#include "tarvex/dns/reverse_mapping.h"
#include "tarvex/dns/staticdns/static_dns.h"
#include "tarvex/dns/strategy.h"
#include "tarvex/dns/transport.h"
#include "tarvex/log/logger.h"

namespace tarvex::dns::router {

// The static DNS table as the router holds it.
class StaticTable final : public adapter::StaticDNSTable {
 public:
  explicit StaticTable(std::unique_ptr<staticdns::StaticDNS> table) : table_(std::move(table)) {}

  // adapter::StaticDNSTable implementation: lookups under as_is, internal names refused.
  std::optional<std::vector<IPAddr>> Lookup(std::string_view name) override;
  void AddIfInternal(std::string_view name, const std::vector<IPAddr>& addresses) override;

  staticdns::StaticDNS& table() { return *table_; }

 private:
  std::unique_ptr<staticdns::StaticDNS> table_;
};

class DNSRouter final : public adapter::DNSRouter {
 public:
  // The outcome of one step of the rule walk.
  struct Match {
    Context ctx;
    std::shared_ptr<Transport> transport;
    Strategy strategy = Strategy::kAsIs;
    std::shared_ptr<adapter::DNSRule> rule;
    int index = -1;
  };

  // adapter::DNSRouter implementation.
  Status Start(common::taskmonitor::Monitor& monitor) override;
  Status Close(common::taskmonitor::Monitor& monitor) override;
  void ResetNetwork() override;
  std::vector<std::shared_ptr<adapter::DNSRule>> Rules() override { return rules_; }
  // Answers from the cache first (no rule is matched then). The reverse mapping learns the A
  // and AAAA records of every answer that does not come from a fake-IP server.
  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override;
  // The cache, then the static table, then the rule walk. IPv4 answers in the blocked ranges
  // (10.10.0.0/16) are dropped; nothing left fails with "name error".
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override;
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                             std::string domain) override;
  void ClearCache() override { client_->ClearCache(); }
  bool HasReverseMapping() const override { return reverse_mapping_ != nullptr; }
  std::optional<std::string> ReverseLookup(const IPAddr& address) override;
  // Keeps `static_dns`, then runs the loop check.
  Status CompleteConstruction(std::shared_ptr<adapter::StaticDNSTable> static_dns) override;

  // One step of the rule walk: the first rule after `start` (-1: from the first rule) that
  // chooses a server, with the per-request options of that rule in the returned context; the
  // default server with index -1 when none does. `ctx` must hold an `InboundContext` ("no
  // context" otherwise).
  Result<Match> MatchDNS(const Context& ctx, bool allow_fake_ip, int start, bool address_query);

  const std::vector<std::shared_ptr<Transport>>& Transports() const { return transports_; }
  std::shared_ptr<Transport> DefaultTransport() const { return default_transport_; }
  std::shared_ptr<log::ContextLogger> logger() const { return logger_; }

 private:
  friend Result<std::unique_ptr<adapter::DNSRouter>> NewDNSRouter(
      const adapter::DNSRouterArgs& args);
  DNSRouter() = default;

  Strategy StrategyOf(const Transport* transport) const;
  Status CheckLoop();

  // The router's static table, or null; `table_` is the same table when it is ours, else null.
  std::shared_ptr<adapter::StaticDNSTable> static_dns_;
  StaticTable* table_ = nullptr;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<Client> client_;
  Strategy default_strategy_ = Strategy::kAsIs;
  std::vector<std::shared_ptr<adapter::DNSRule>> rules_;
  std::shared_ptr<Transport> default_transport_;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::map<std::string, std::shared_ptr<Transport>, std::less<>> transport_map_;
  std::unordered_map<const Transport*, Strategy> transport_strategy_;
  std::unique_ptr<ReverseMapping> reverse_mapping_;
  // Host name → server name, for the loop check.
  std::vector<std::pair<std::string, std::string>> loop_notes_;
};

// Builds the DNS side from `args.options` (see the top of this file). Construction failures:
// "parse dns rule[<i>]: ...", "duplicate dns server tag: <tag>", "parse dns server[<tag>]:
// address resolver not found: <tag>", "parse dns server[<tag>]: ...", "found circular
// reference in dns servers: <tags>", "default dns server not found: <final>", "default DNS
// server cannot be fakeip".
Result<std::unique_ptr<adapter::DNSRouter>> NewDNSRouter(const adapter::DNSRouterArgs& args);

// The static table from `dns.static_ips`, logging on `logger` (the "dns" logger; may be null).
Result<std::shared_ptr<adapter::StaticDNSTable>> NewStaticTable(
    std::shared_ptr<log::ContextLogger> logger,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& static_ips);

// The text of a question for log lines: tabs become blanks, runs of blanks one blank, and a
// leading ";" goes.
std::string FormatQuestion(std::string_view text);

}  // namespace tarvex::dns::router
