#pragma once

// Rule contracts: route rules, DNS rules, the rules inside rule sets, and rule sets.
//
// `Match` may read and set the rule-match cache fields of the record it is given; callers clear
// them with `ResetRuleCache` before each rule. `Match` is called from many tasks at once (each
// with its own record) and must be safe for that.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

class HTTPStartContext;

// A condition (rules inside rule sets; route rule items share the same two operations).
class HeadlessRule {
 public:
  virtual ~HeadlessRule() = default;

  virtual bool Match(InboundContext& metadata) = 0;
  virtual std::string String() const = 0;
};

// A route rule. HeadlessRule: Match, String. Service: Close, Start.
class Rule : public HeadlessRule, public Service {
 public:
  // The tag of the outbound the rule sends to.
  virtual std::string Outbound() const = 0;
  virtual std::string Type() const = 0;
  virtual Status UpdateGeosite() = 0;
};

// A DNS rule; its `Outbound` is a DNS server tag.
class DNSRule : public Rule {
 public:
  // The client subnet to send with the query, or none.
  virtual std::optional<IPPrefix> ClientSubnet() const = 0;
  virtual bool DisableCache() const = 0;
  // Matches the answer addresses (`destination_addresses`) against the rule's address limits.
  virtual bool MatchAddressLimit(InboundContext& metadata) = 0;
  // The TTL to put on the answers, or none.
  virtual std::optional<uint32_t> RewriteTTL() const = 0;
  virtual bool WithAddressLimit() const = 0;
};

// What a rule set's rules contain.
struct RuleSetMetadata {
  bool contains_process_rule = false;
  bool contains_wifi_rule = false;
  bool contains_ip_cidr_rule = false;

  friend bool operator==(const RuleSetMetadata&, const RuleSetMetadata&) = default;
};

class RuleSet;

// Receives the rule set that has changed.
using RuleSetUpdateCallback = std::function<void(RuleSet& rule_set)>;
// Names one registered callback.
using RuleSetCallbackHandle = uint64_t;

// A local or remote rule set. HeadlessRule: Match, String. Rules that reference it count their
// references with `IncRef`/`DecRef`; `Cleanup` drops the parsed rules when nobody refers to
// the set any more.
class RuleSet : public HeadlessRule {
 public:
  virtual void Cleanup() = 0;
  virtual Status Close() = 0;
  virtual void DecRef() = 0;
  // The IP sets of the set's IP-CIDR items.
  virtual std::vector<std::shared_ptr<const common::ipset::IPSet>> ExtractIPSet() = 0;
  virtual void IncRef() = 0;
  virtual RuleSetMetadata Metadata() = 0;
  virtual std::string Name() const = 0;
  virtual Status PostStart() = 0;
  virtual RuleSetCallbackHandle RegisterCallback(RuleSetUpdateCallback callback) = 0;
  // Loads the set (downloading a remote one that is not cached). `start_context`, shared by the
  // rule sets that start in parallel, hands out the download clients.
  virtual Status StartContext(const Context& ctx, HTTPStartContext* start_context) = 0;
  virtual void UnregisterCallback(RuleSetCallbackHandle handle) = 0;
};

}  // namespace tarvex::adapter
