/*
 * Builds DNS rules from parsed options and evaluates them against a connection's metadata.
 * Matching comes in two forms: Match evaluates a default rule with its destination IP CIDR
 * conditions switched off, while MatchAddressLimit leaves them on, and WithAddressLimit tells
 * whether a rule has such conditions. NewDNSRule picks the default or logical builder, and the
 * logical builder calls back into it for its sub rules, so rules can nest. The predicates at the
 * end work on raw options and need no built rule.
 */
#include "tarvex/route/rule/dns_rule.h"

#include "tarvex/route/rule/internal/build.h"

namespace tarvex::route::rule {

namespace {

// A template because default and logical options are separate types that share these three fields.
template <class O>
DNSRuleOptions PerQueryOptions(const O& o) {
  DNSRuleOptions out;
  out.disable_cache = o.disable_cache;
  out.rewrite_ttl = o.rewrite_ttl;
  // The subnet is optional; when unset, the output field keeps its default state.
  if (o.client_subnet) out.client_subnet = o.client_subnet->Build();
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Matching.

bool DefaultDNSRule::Match(adapter::InboundContext& metadata) {
  // The flag travels in the shared metadata, so it must be cleared again before returning. Left
  // set, it would also switch off the CIDR conditions in a later MatchAddressLimit on the same
  // metadata. It ends up false whatever its value on entry.
  metadata.ignore_destination_ip_cidr_match = true;
  bool matched = core_.Match(metadata);
  metadata.ignore_destination_ip_cidr_match = false;
  return matched;
}

bool DefaultDNSRule::MatchAddressLimit(adapter::InboundContext& metadata) {
  return core_.Match(metadata);
}

// Rule sets are asked as well, because a referenced set can carry destination CIDRs that the rule
// itself doesn't list.
bool DefaultDNSRule::WithAddressLimit() const {
  if (!core_.destination_ip_cidr_items().empty()) return true;
  for (const RuleSetItem* item : core_.rule_set_items())
    if (item->ContainsDestinationIPCIDRRule()) return true;
  return false;
}

bool LogicalDNSRule::Match(adapter::InboundContext& metadata) { return core_.Match(metadata); }

bool LogicalDNSRule::MatchAddressLimit(adapter::InboundContext& metadata) {
  // The callback makes sub rules answer through MatchAddressLimit instead of Match. A nested
  // logical rule passes the same choice down to its own sub rules.
  return core_.MatchWith(metadata, [](adapter::DNSRule& rule, adapter::InboundContext& m) {
    return rule.MatchAddressLimit(m);
  });
}

// One sub rule is enough, at any depth: a domain-only rule combined with an ip_cidr rule gives
// true.
bool LogicalDNSRule::WithAddressLimit() const {
  for (const auto& rule : core_.rules())
    if (rule->WithAddressLimit()) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Builders.

Result<std::shared_ptr<adapter::DNSRule>> NewDNSRule(const Context& ctx, adapter::Router* router,
                                                     log::ContextLogger* logger,
                                                     bool server_required,
                                                     const option::DNSRule& options) {
  // Conditions are checked before the server, so an entry lacking both reports "missing
  // conditions".
  if (internal::IsDefaultType(options.type)) {
    const auto& o = options.default_options;
    if (!o.IsValid()) return Error::New("missing conditions");
    if (server_required && o.server.empty()) return Error::New("missing server field");
    TVX_ASSIGN_OR_RETURN(auto rule, NewDefaultDNSRule(ctx, router, logger, o));
    return std::shared_ptr<adapter::DNSRule>(std::move(rule));
  }
  if (options.type == option::kRuleTypeLogical) {
    if (!internal::IsValidEntry(options)) return Error::New("missing conditions");
    if (server_required && options.logical_options.server.empty())
      return Error::New("missing server field");
    TVX_ASSIGN_OR_RETURN(auto rule,
                         NewLogicalDNSRule(ctx, router, logger, options.logical_options));
    return std::shared_ptr<adapter::DNSRule>(std::move(rule));
  }
  return Error::New("unknown rule type: " + options.type);
}

Result<std::shared_ptr<DefaultDNSRule>> NewDefaultDNSRule(const Context& ctx,
                                                          adapter::Router* router,
                                                          log::ContextLogger* logger,
                                                          const option::DefaultDNSRule& o) {
  using internal::Values;
  AbstractDefaultRule rule;
  rule.set_invert(o.invert);
  // The server name is stored in the rule's outbound slot. It is the rule's result, unlike
  // o.outbound further down, which is a condition to match.
  rule.set_outbound(o.server);

  if (!o.inbound.empty()) rule.AddItem(ItemGroup::kPlain, NewInboundRule(Values(o.inbound)));
  // A failure here or in a later step returns at once, and the partly filled local rule is
  // dropped.
  TVX_RETURN_IF_ERROR(internal::AddIPVersion(rule, o.ip_version));
  if (!o.query_type.empty()) {
    std::vector<uint16_t> types;
    types.reserve(o.query_type.size());
    for (const auto& t : o.query_type) types.push_back(t.value());
    rule.AddItem(ItemGroup::kPlain, NewQueryTypeItem(std::move(types)));
  }
  if (!o.network.empty()) rule.AddItem(ItemGroup::kPlain, NewNetworkItem(Values(o.network)));
  if (!o.auth_user.empty()) rule.AddItem(ItemGroup::kPlain, NewAuthUserItem(Values(o.auth_user)));
  if (!o.protocol.empty()) rule.AddItem(ItemGroup::kPlain, NewProtocolItem(Values(o.protocol)));
  TVX_RETURN_IF_ERROR(internal::AddDomain(rule, logger, o.domain, o.domain_suffix));
  TVX_RETURN_IF_ERROR(internal::AddKeywordAndRegex(rule, logger, o));
  internal::AddGeo(rule, router, logger, o);
  TVX_RETURN_IF_ERROR(internal::AddIPCIDR(rule, true, "source_ip_cidr", o.source_ip_cidr));
  TVX_RETURN_IF_ERROR(internal::AddIPCIDR(rule, false, "ip_cidr", o.ip_cidr));
  if (o.source_ip_is_private) rule.AddItem(ItemGroup::kSourceAddress, NewIPIsPrivateItem(true));
  // Goes into the destination CIDR group, not a plain one, since it tests the destination address
  // just as ip_cidr does.
  if (o.ip_is_private) rule.AddItem(ItemGroup::kDestinationIPCIDR, NewIPIsPrivateItem(false));
  TVX_RETURN_IF_ERROR(internal::AddPorts(rule, o));
  TVX_RETURN_IF_ERROR(internal::AddProcess(rule, o));
  internal::AddUsers(rule, o);
  if (!o.outbound.empty()) rule.AddItem(ItemGroup::kPlain, NewOutboundRule(Values(o.outbound)));
  internal::AddModeAndWIFI(rule, router, o);
  internal::AddRuleSet(rule, ctx, router, o, o.rule_set_ip_cidr_accept_empty);

  // Runs after the last AddItem so that it sees the finished rule. It yields no error to check, so
  // the build carries on.
  internal::WarnIfEmpty(logger, rule, "query");
  return std::make_shared<DefaultDNSRule>(std::move(rule), PerQueryOptions(o));
}

Result<std::shared_ptr<LogicalDNSRule>> NewLogicalDNSRule(const Context& ctx,
                                                          adapter::Router* router,
                                                          log::ContextLogger* logger,
                                                          const option::LogicalDNSRule& o) {
  AbstractLogicalRule<adapter::DNSRule> rule;
  TVX_ASSIGN_OR_RETURN(bool mode_and, internal::ParseMode(o.mode));
  rule.set_mode_and(mode_and);
  for (size_t i = 0; i < o.rules.size(); ++i) {
    // Sub rules may omit a server because the logical rule supplies its own below. Errors gain the
    // zero-based position: a second entry without conditions is reported under "sub rule[1]", and
    // nested logical rules add one such prefix per level.
    auto sub = NewDNSRule(ctx, router, logger, /*server_required=*/false, o.rules[i]);
    if (!sub.ok()) return Error::Wrap("sub rule[" + std::to_string(i) + "]", sub.error());
    rule.AddRule(std::move(sub).value());
  }
  rule.set_invert(o.invert);
  rule.set_outbound(o.server);
  return std::make_shared<LogicalDNSRule>(std::move(rule), PerQueryOptions(o));
}

// ---------------------------------------------------------------------------------------------
// Predicates.

bool HasDNSRule(const std::vector<option::DNSRule>& rules,
                const DefaultDNSRulePredicate& predicate) {
  return internal::HasDefaultEntry(rules, predicate);
}

bool IsGeoIPDNSRule(const option::DefaultDNSRule& r) {
  // Either the source or the destination list is enough to make the rule count.
  return internal::ListsOtherThanPrivate(r.source_geoip) ||
         internal::ListsOtherThanPrivate(r.geoip);
}

bool IsGeositeDNSRule(const option::DefaultDNSRule& r) { return !r.geosite.empty(); }

bool IsProcessDNSRule(const option::DefaultDNSRule& r) { return internal::HasProcessKeys(r); }

bool IsWIFIDNSRule(const option::DefaultDNSRule& r) {
  return !r.wifi_ssid.empty() || !r.wifi_bssid.empty();
}

}  // namespace tarvex::route::rule
