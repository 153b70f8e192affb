#pragma once

// DNS rules: the route rule records with a DNS server tag in place of the outbound, three
// per-query options, and address limits. Destination-IP conditions (`ip_cidr`, `ip_is_private`,
// `geoip`, and IP-CIDR rules inside referenced rule sets) cannot hold before the query has an
// answer: `Match` leaves them out, and `MatchAddressLimit` applies the whole rule once the
// answer's addresses are in the context's `destination_addresses`, on the same context and
// without resetting its rule-match cache in between (so a domain condition that matched already
// satisfies the destination group and any answer passes).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/option/rule.h"
#include "tarvex/route/rule/rule.h"

namespace tarvex::route::rule {

// The per-query options shared by both DNS rule forms.
struct DNSRuleOptions {
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<IPPrefix> client_subnet;
};

class DefaultDNSRule final : public adapter::DNSRule {
 public:
  DefaultDNSRule(AbstractDefaultRule core, DNSRuleOptions options)
      : core_(std::move(core)), options_(std::move(options)) {}

  // HeadlessRule implementation: the rule without its destination-IP conditions.
  bool Match(adapter::InboundContext& metadata) override;
  std::string String() const override { return core_.String(); }
  // Service implementation.
  Status Close() override { return core_.Close(); }
  Status Start() override { return core_.Start(); }
  // Rule implementation; the outbound is the server tag.
  std::string Outbound() const override { return core_.outbound(); }
  std::string Type() const override { return option::kRuleTypeDefault; }
  Status UpdateGeosite() override { return core_.UpdateGeosite(); }
  // DNSRule implementation.
  std::optional<IPPrefix> ClientSubnet() const override { return options_.client_subnet; }
  bool DisableCache() const override { return options_.disable_cache; }
  bool MatchAddressLimit(adapter::InboundContext& metadata) override;
  std::optional<uint32_t> RewriteTTL() const override { return options_.rewrite_ttl; }
  // Destination-IP items, or a bound rule set with destination IP-CIDR rules.
  bool WithAddressLimit() const override;

  const AbstractDefaultRule& core() const { return core_; }

 private:
  AbstractDefaultRule core_;
  DNSRuleOptions options_;
};

class LogicalDNSRule final : public adapter::DNSRule {
 public:
  LogicalDNSRule(AbstractLogicalRule<adapter::DNSRule> core, DNSRuleOptions options)
      : core_(std::move(core)), options_(std::move(options)) {}

  // HeadlessRule implementation.
  bool Match(adapter::InboundContext& metadata) override;
  std::string String() const override { return core_.String(); }
  // Service implementation.
  Status Close() override { return core_.Close(); }
  Status Start() override { return core_.Start(); }
  // Rule implementation; the outbound is the server tag.
  std::string Outbound() const override { return core_.outbound(); }
  std::string Type() const override { return option::kRuleTypeLogical; }
  Status UpdateGeosite() override { return core_.UpdateGeosite(); }
  // DNSRule implementation.
  std::optional<IPPrefix> ClientSubnet() const override { return options_.client_subnet; }
  bool DisableCache() const override { return options_.disable_cache; }
  bool MatchAddressLimit(adapter::InboundContext& metadata) override;
  std::optional<uint32_t> RewriteTTL() const override { return options_.rewrite_ttl; }
  // Whether any sub-rule has an address limit.
  bool WithAddressLimit() const override;

  const AbstractLogicalRule<adapter::DNSRule>& core() const { return core_; }

 private:
  AbstractLogicalRule<adapter::DNSRule> core_;
  DNSRuleOptions options_;
};

// Builds one DNS rule. Errors: "missing conditions", "missing server field" (`server_required`
// and no server), "unknown rule type: <type>", and those of the two builders below. The router
// wraps them as "parse dns rule[<index>]".
Result<std::shared_ptr<adapter::DNSRule>> NewDNSRule(const Context& ctx, adapter::Router* router,
                                                     log::ContextLogger* logger,
                                                     bool server_required,
                                                     const option::DNSRule& options);

// Errors: "invalid ip version: <n>", and "domain_regex", "source_ip_cidr", "ip_cidr",
// "source_port_range", "port_range" or "process_path_regex" wrapping the item's failure.
// Reports the "bad-match-source" note for the older `rule_set_ipcidr_match_source` key.
Result<std::shared_ptr<DefaultDNSRule>> NewDefaultDNSRule(const Context& ctx,
                                                          adapter::Router* router,
                                                          log::ContextLogger* logger,
                                                          const option::DefaultDNSRule& options);

// Errors: "unknown logical mode: <mode>", and "sub rule[<index>]" wrapping a sub-rule's
// failure. Sub-rules need no server; their server and per-query options are not consulted.
Result<std::shared_ptr<LogicalDNSRule>> NewLogicalDNSRule(const Context& ctx,
                                                          adapter::Router* router,
                                                          log::ContextLogger* logger,
                                                          const option::LogicalDNSRule& options);

// ---------------------------------------------------------------------------------------------
// What the DNS rules need of the router (see the route-rule predicates in rule.h).

using DefaultDNSRulePredicate = std::function<bool(const option::DefaultDNSRule&)>;

bool HasDNSRule(const std::vector<option::DNSRule>& rules,
                const DefaultDNSRulePredicate& predicate);

bool IsGeoIPDNSRule(const option::DefaultDNSRule& rule);
bool IsGeositeDNSRule(const option::DefaultDNSRule& rule);
bool IsProcessDNSRule(const option::DefaultDNSRule& rule);
bool IsWIFIDNSRule(const option::DefaultDNSRule& rule);

}  // namespace tarvex::route::rule
