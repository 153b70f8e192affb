#pragma once

// The rules inside rule sets: rules without an outbound, built from source rule-set entries or
// from the entries a binary rule-set reader fills with pre-built matchers. They match by the
// grouped and logical matching of rule.h, on the context of the rule that refers to their set.
//
// Pre-built matcher fields of `option::DefaultHeadlessRule` hold, type-erased:
//   domain_matcher, adguard_domain_matcher  a `tvx::SuccinctDomainSet` (domain keys, AdGuard
//                                           keys)
//   source_ip_set, ip_set                   an `ipset::IPSet`
// A listed key takes precedence over its pre-built field.
//
// The `query_type` key is accepted and builds no condition: a rule whose only key it is matches
// every context (the builder warns about it when given a logger).

#include <functional>
#include <memory>
#include <vector>

#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/error.h"
#include "tarvex/common/ipset/ip_set.h"
#include "tarvex/option/rule.h"
#include "tarvex/route/rule/rule.h"

namespace tarvex::route::rule {

using DefaultHeadlessRule = DefaultRule;
using LogicalHeadlessRule = LogicalRule;

// `router` may be null: the WIFI keys then build nothing. `logger` (may be null) receives the
// build-time warnings. Errors: "missing conditions", "unknown rule type: <type>",
// "unknown logical mode: <mode>", "sub rule[<index>]" wrapping a sub-rule's failure, and
// "domain_regex", "source_ip_cidr", "ipcidr", "source_port_range", "port_range",
// "process_path_regex" or "adguard_domain" wrapping an item's failure.
Result<std::shared_ptr<adapter::HeadlessRule>> NewHeadlessRule(
    adapter::Router* router, const option::HeadlessRule& options,
    log::ContextLogger* logger = nullptr);
Result<std::shared_ptr<DefaultHeadlessRule>> NewDefaultHeadlessRule(
    adapter::Router* router, const option::DefaultHeadlessRule& options,
    log::ContextLogger* logger = nullptr);
Result<std::shared_ptr<LogicalHeadlessRule>> NewLogicalHeadlessRule(
    adapter::Router* router, const option::LogicalHeadlessRule& options,
    log::ContextLogger* logger = nullptr);

// ---------------------------------------------------------------------------------------------
// Rule-set metadata.

using DefaultHeadlessRulePredicate = std::function<bool(const option::DefaultHeadlessRule&)>;

// Whether `predicate` holds for any default rule, at any depth of logical rules.
bool HasHeadlessRule(const std::vector<option::HeadlessRule>& rules,
                     const DefaultHeadlessRulePredicate& predicate);

// `process_name`, `process_path`, `process_path_regex` or `package_name` is not empty.
bool IsProcessHeadlessRule(const option::DefaultHeadlessRule& rule);
// `wifi_ssid` or `wifi_bssid` is not empty.
bool IsWIFIHeadlessRule(const option::DefaultHeadlessRule& rule);
// `ip_cidr` is not empty or a pre-built destination set is present (source prefixes do not
// count).
bool IsIPCIDRHeadlessRule(const option::DefaultHeadlessRule& rule);

// The three predicates over a set's rules.
adapter::RuleSetMetadata RuleSetMetadataOf(const std::vector<option::HeadlessRule>& rules);

// The IP sets of the destination IP-CIDR items of a built rule-set rule, in item order (the
// inversion is not looked at); for a logical rule those of its sub-rules, recursively. A rule
// of another kind fails with "unexpected rule type".
Result<std::vector<std::shared_ptr<const common::ipset::IPSet>>> ExtractIPSetFromRule(
    const adapter::HeadlessRule& rule);

}  // namespace tarvex::route::rule
