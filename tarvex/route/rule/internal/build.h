#pragma once

// Steps shared by the route, DNS and rule-set rule builders: each builds one item from one key
// (nothing for an empty key) and appends it to the rule in the given group.

#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/types.h"
#include "tarvex/route/rule/rule.h"

namespace tarvex::route::rule::internal {

template <class T>
std::vector<T> Values(const option::Listable<T>& list) {
  return list.items();
}

// `ip_version`: 4 or 6 builds the item; 0 or less nothing; anything else fails with
// "invalid ip version: <n>".
Status AddIPVersion(AbstractDefaultRule& rule, int32_t ip_version);

// `domain` and `domain_suffix`, one item for both. Warns about values with capital letters,
// which never match.
Status AddDomain(AbstractDefaultRule& rule, log::ContextLogger* logger,
                 const option::Listable<std::string>& domains,
                 const option::Listable<std::string>& suffixes);
void AddDomainKeyword(AbstractDefaultRule& rule, log::ContextLogger* logger,
                      const option::Listable<std::string>& keywords);
// Failures are wrapped with `key`.
Status AddDomainRegex(AbstractDefaultRule& rule, const option::Listable<std::string>& list);
Status AddIPCIDR(AbstractDefaultRule& rule, bool is_source, std::string_view key,
                 const option::Listable<std::string>& list);
void AddPort(AbstractDefaultRule& rule, bool is_source, const option::Listable<uint16_t>& list);
Status AddPortRange(AbstractDefaultRule& rule, bool is_source,
                    const option::Listable<std::string>& list);
Status AddProcessPathRegex(AbstractDefaultRule& rule, const option::Listable<std::string>& list);

// The rule-set item's match-source flag: the key, else the older key (which reports its
// deprecation note to `ctx`).
bool MatchSourceFlag(const Context& ctx, bool flag, bool deprecated_flag);

// Logs that a rule built no item and so matches everything (`what`: "connection", "query"...).
void WarnIfEmpty(log::ContextLogger* logger, const AbstractDefaultRule& rule,
                 std::string_view what);

// "and" or "or" exactly; else "unknown logical mode: <mode>".
Result<bool> ParseMode(const std::string& mode);

// An empty type counts as "default" (option records made in memory may leave it empty).
inline bool IsDefaultType(const std::string& type) {
  return type.empty() || type == option::kRuleTypeDefault;
}

// Validity as the builders see it, at every depth: a default rule with a condition key, or a
// logical rule with sub-rules that are all valid.
template <class Entry>
bool IsValidEntry(const Entry& rule) {
  if (IsDefaultType(rule.type)) return rule.default_options.IsValid();
  if (rule.type != option::kRuleTypeLogical) return false;
  if (rule.logical_options.rules.empty()) return false;
  for (const auto& sub : rule.logical_options.rules)
    if (!IsValidEntry(sub)) return false;
  return true;
}

// Whether `predicate` holds for a default rule at any depth; other types are passed over.
template <class Entry, class Predicate>
bool HasDefaultEntry(const std::vector<Entry>& rules, const Predicate& predicate) {
  for (const auto& rule : rules) {
    if (IsDefaultType(rule.type)) {
      if (predicate(rule.default_options)) return true;
    } else if (rule.type == option::kRuleTypeLogical) {
      if (HasDefaultEntry(rule.logical_options.rules, predicate)) return true;
    }
  }
  return false;
}

// A GeoIP list that needs the database: a code other than "private".
bool ListsOtherThanPrivate(const option::Listable<std::string>& codes);

// The keys shared by the default route, DNS and rule-set records, each group in the order all
// three builders take them.

// `domain_keyword`, `domain_regex` (after the domain item).
template <class O>
Status AddKeywordAndRegex(AbstractDefaultRule& rule, log::ContextLogger* logger, const O& o) {
  AddDomainKeyword(rule, logger, o.domain_keyword);
  return AddDomainRegex(rule, o.domain_regex);
}

// `geosite`, `source_geoip`, `geoip`.
template <class O>
void AddGeo(AbstractDefaultRule& rule, adapter::Router* router, log::ContextLogger* logger,
            const O& o) {
  if (!o.geosite.empty())
    rule.AddItem(ItemGroup::kDestinationAddress, NewGeositeItem(router, logger, Values(o.geosite)));
  if (!o.source_geoip.empty())
    rule.AddItem(ItemGroup::kSourceAddress,
                 NewGeoIPItem(router, logger, true, Values(o.source_geoip)));
  if (!o.geoip.empty())
    rule.AddItem(ItemGroup::kDestinationIPCIDR,
                 NewGeoIPItem(router, logger, false, Values(o.geoip)));
}

// `source_port`, `source_port_range`, `port`, `port_range`.
template <class O>
Status AddPorts(AbstractDefaultRule& rule, const O& o) {
  AddPort(rule, true, o.source_port);
  TVX_RETURN_IF_ERROR(AddPortRange(rule, true, o.source_port_range));
  AddPort(rule, false, o.port);
  return AddPortRange(rule, false, o.port_range);
}

// `process_name`, `process_path`, `process_path_regex`, `package_name`.
template <class O>
Status AddProcess(AbstractDefaultRule& rule, const O& o) {
  if (!o.process_name.empty())
    rule.AddItem(ItemGroup::kPlain, NewProcessItem(Values(o.process_name)));
  if (!o.process_path.empty())
    rule.AddItem(ItemGroup::kPlain, NewProcessPathItem(Values(o.process_path)));
  TVX_RETURN_IF_ERROR(AddProcessPathRegex(rule, o.process_path_regex));
  if (!o.package_name.empty())
    rule.AddItem(ItemGroup::kPlain, NewPackageNameItem(Values(o.package_name)));
  return Ok();
}

// `user`, `user_id`.
template <class O>
void AddUsers(AbstractDefaultRule& rule, const O& o) {
  if (!o.user.empty()) rule.AddItem(ItemGroup::kPlain, NewUserItem(Values(o.user)));
  if (!o.user_id.empty()) rule.AddItem(ItemGroup::kPlain, NewUserIDItem(Values(o.user_id)));
}

// `wifi_ssid`, `wifi_bssid`.
template <class O>
void AddWIFI(AbstractDefaultRule& rule, adapter::Router* router, const O& o) {
  if (!o.wifi_ssid.empty())
    rule.AddItem(ItemGroup::kPlain, NewWIFISSIDItem(router, Values(o.wifi_ssid)));
  if (!o.wifi_bssid.empty())
    rule.AddItem(ItemGroup::kPlain, NewWIFIBSSIDItem(router, Values(o.wifi_bssid)));
}

// `clash_mode`, then `wifi_ssid`, `wifi_bssid` (route and DNS rules).
template <class O>
void AddModeAndWIFI(AbstractDefaultRule& rule, adapter::Router* router, const O& o) {
  if (!o.clash_mode.empty())
    rule.AddItem(ItemGroup::kPlain, NewClashModeItem(router, o.clash_mode));
  AddWIFI(rule, router, o);
}

// `rule_set` with its match-source flag (the older key reports its note to `ctx`).
template <class O>
void AddRuleSet(AbstractDefaultRule& rule, const Context& ctx, adapter::Router* router, const O& o,
                bool accept_empty) {
  if (o.rule_set.empty()) return;
  bool match_source = MatchSourceFlag(ctx, o.rule_set_ip_cidr_match_source,
                                      o.deprecated_rule_set_ipcidr_match_source);
  rule.AddItem(ItemGroup::kPlain,
               NewRuleSetItem(router, Values(o.rule_set), match_source, accept_empty));
}

// The process keys of the route and DNS records.
template <class O>
bool HasProcessKeys(const O& o) {
  return !o.process_name.empty() || !o.process_path.empty() || !o.process_path_regex.empty() ||
         !o.package_name.empty() || !o.user.empty() || !o.user_id.empty();
}

}  // namespace tarvex::route::rule::internal
