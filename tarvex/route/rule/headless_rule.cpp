/*
 * Turns rule-set entries into matchable rules and answers questions about a set's contents.
 * NewHeadlessRule checks an entry, picks the builder by type, and is called again by the logical
 * builder for each sub-rule, so nesting is handled by recursion. The default builder adds one item
 * per kind of condition, taking pre-built matchers where no list is given. The metadata functions
 * read the options and need no built rule, while ExtractIPSetFromRule walks built rules and so
 * relies on the item groups chosen here.
 */
#include "tarvex/route/rule/headless_rule.h"

#include "tarvex/route/rule/internal/build.h"

namespace tarvex::route::rule {

namespace {

// Appends in depth-first order. On failure `out` may already hold some sets; the public function
// drops them by returning the error instead.
Status ExtractInto(const adapter::HeadlessRule& rule,
                   std::vector<std::shared_ptr<const common::ipset::IPSet>>& out) {
  if (const auto* d = dynamic_cast<const DefaultRule*>(&rule)) {
    for (const RuleItem* item : d->core().destination_ip_cidr_items()) {
      // The cast picks out the items that carry an IP set; another kind of item in this list is
      // passed over without an error.
      if (const auto* cidr = dynamic_cast<const IPCIDRItem*>(item)) out.push_back(cidr->ip_set());
    }
    return Ok();
  }
  if (const auto* l = dynamic_cast<const LogicalRule*>(&rule)) {
    for (const auto& sub : l->core().rules()) TVX_RETURN_IF_ERROR(ExtractInto(*sub, out));
    return Ok();
  }
  return Error::New("unexpected rule type");
}

}  // namespace

Result<std::shared_ptr<adapter::HeadlessRule>> NewHeadlessRule(adapter::Router* router,
                                                               const option::HeadlessRule& options,
                                                               log::ContextLogger* logger) {
  if (internal::IsDefaultType(options.type)) {
    if (!options.default_options.IsValid()) return Error::New("missing conditions");
    TVX_ASSIGN_OR_RETURN(auto rule,
                         NewDefaultHeadlessRule(router, options.default_options, logger));
    return std::shared_ptr<adapter::HeadlessRule>(std::move(rule));
  }
  if (options.type == option::kRuleTypeLogical) {
    // The whole entry is checked before building starts, so this error comes back bare and not
    // under a sub-rule index.
    if (!internal::IsValidEntry(options)) return Error::New("missing conditions");
    TVX_ASSIGN_OR_RETURN(auto rule,
                         NewLogicalHeadlessRule(router, options.logical_options, logger));
    return std::shared_ptr<adapter::HeadlessRule>(std::move(rule));
  }
  return Error::New("unknown rule type: " + options.type);
}

Result<std::shared_ptr<DefaultHeadlessRule>> NewDefaultHeadlessRule(
    adapter::Router* router, const option::DefaultHeadlessRule& o, log::ContextLogger* logger) {
  using internal::Values;
  AbstractDefaultRule rule;
  rule.set_invert(o.invert);

  if (!o.network.empty()) rule.AddItem(ItemGroup::kPlain, NewNetworkItem(Values(o.network)));
  // Both lists go into one call, and either of them is enough to leave the pre-built matcher
  // unused. With only `domain_suffix` given, `domain_matcher` is still ignored.
  if (!o.domain.empty() || !o.domain_suffix.empty()) {
    TVX_RETURN_IF_ERROR(internal::AddDomain(rule, logger, o.domain, o.domain_suffix));
  } else if (o.domain_matcher) {
    // The field has lost its type, and this cast does not check it. Whoever fills the field must
    // store exactly a SuccinctDomainSet, or matching reads foreign memory.
    rule.AddItem(ItemGroup::kDestinationAddress,
                 NewRawDomainItem(std::static_pointer_cast<const common::tvx::SuccinctDomainSet>(
                     o.domain_matcher)));
  }
  // Not part of the choice above: keywords and regular expressions are added alongside a listed or
  // a pre-built domain matcher.
  TVX_RETURN_IF_ERROR(internal::AddKeywordAndRegex(rule, logger, o));
  // The flag `true` makes the item test the source address; the destination branch below passes
  // `false`.
  if (!o.source_ip_cidr.empty()) {
    TVX_RETURN_IF_ERROR(internal::AddIPCIDR(rule, true, "source_ip_cidr", o.source_ip_cidr));
  } else if (o.source_ip_set) {
    rule.AddItem(ItemGroup::kSourceAddress,
                 NewRawIPCIDRItem(
                     true, std::static_pointer_cast<const common::ipset::IPSet>(o.source_ip_set)));
  }
  // Destination prefixes get a group of their own, apart from the domain items. ExtractInto reads
  // that group back, so an item filed elsewhere would be missed by the extraction.
  if (!o.ip_cidr.empty()) {
    TVX_RETURN_IF_ERROR(internal::AddIPCIDR(rule, false, "ipcidr", o.ip_cidr));
  } else if (o.ip_set) {
    rule.AddItem(
        ItemGroup::kDestinationIPCIDR,
        NewRawIPCIDRItem(false, std::static_pointer_cast<const common::ipset::IPSet>(o.ip_set)));
  }
  TVX_RETURN_IF_ERROR(internal::AddPorts(rule, o));
  TVX_RETURN_IF_ERROR(internal::AddProcess(rule, o));
  if (router != nullptr) internal::AddWIFI(rule, router, o);
  // Filed in the same group as the domain items, so an AdGuard match and a domain match are
  // alternatives and not both required.
  if (!o.adguard_domain.empty()) {
    auto item = NewAdGuardDomainItem(o.adguard_domain);
    if (!item.ok()) return Error::Wrap("adguard_domain", item.error());
    rule.AddItem(ItemGroup::kDestinationAddress, std::move(item).value());
  } else if (o.adguard_domain_matcher) {
    rule.AddItem(
        ItemGroup::kDestinationAddress,
        NewRawAdGuardDomainItem(std::static_pointer_cast<const common::tvx::SuccinctDomainSet>(
            o.adguard_domain_matcher)));
  }

  // Must follow the last AddItem, because it judges the finished rule. An entry can pass the check
  // for conditions and still produce no item.
  internal::WarnIfEmpty(logger, rule, "context");
  return std::make_shared<DefaultHeadlessRule>(std::move(rule));
}

Result<std::shared_ptr<LogicalHeadlessRule>> NewLogicalHeadlessRule(
    adapter::Router* router, const option::LogicalHeadlessRule& o, log::ContextLogger* logger) {
  AbstractLogicalRule<adapter::Rule> rule;
  // Parsed before the sub-rules, so a bad mode is reported even when a sub-rule is faulty too.
  TVX_ASSIGN_OR_RETURN(bool mode_and, internal::ParseMode(o.mode));
  rule.set_mode_and(mode_and);
  for (size_t i = 0; i < o.rules.size(); ++i) {
    auto sub = NewHeadlessRule(router, o.rules[i], logger);
    // The index counts within this rule's own list and each level adds its own, so a fault two
    // levels down reads "sub rule[1]: sub rule[0]: ...". The first failure ends the build.
    if (!sub.ok()) return Error::Wrap("sub rule[" + std::to_string(i) + "]", sub.error());
    // Every rule this builder makes is a full rule record.
    rule.AddRule(std::dynamic_pointer_cast<adapter::Rule>(std::move(sub).value()));
  }
  rule.set_invert(o.invert);
  return std::make_shared<LogicalHeadlessRule>(std::move(rule));
}

bool HasHeadlessRule(const std::vector<option::HeadlessRule>& rules,
                     const DefaultHeadlessRulePredicate& predicate) {
  return internal::HasDefaultEntry(rules, predicate);
}

// Android package names count as process conditions, because they too need the connection's owner
// to be found.
bool IsProcessHeadlessRule(const option::DefaultHeadlessRule& r) {
  return !r.process_name.empty() || !r.process_path.empty() || !r.process_path_regex.empty() ||
         !r.package_name.empty();
}

bool IsWIFIHeadlessRule(const option::DefaultHeadlessRule& r) {
  return !r.wifi_ssid.empty() || !r.wifi_bssid.empty();
}

bool IsIPCIDRHeadlessRule(const option::DefaultHeadlessRule& r) {
  return !r.ip_cidr.empty() || r.ip_set != nullptr;
}

// Works on the options, so a set's needs can be known before its rules are built. Each flag takes
// its own pass over the entries, and one matching rule at any depth sets it.
adapter::RuleSetMetadata RuleSetMetadataOf(const std::vector<option::HeadlessRule>& rules) {
  adapter::RuleSetMetadata m;
  m.contains_process_rule = HasHeadlessRule(rules, IsProcessHeadlessRule);
  m.contains_wifi_rule = HasHeadlessRule(rules, IsWIFIHeadlessRule);
  m.contains_ip_cidr_rule = HasHeadlessRule(rules, IsIPCIDRHeadlessRule);
  return m;
}

// Returns either the complete list or an error, not a partial list. Rules without destination
// prefixes give an empty list, which is a success. The sets are shared with the rule and not
// copied.
Result<std::vector<std::shared_ptr<const common::ipset::IPSet>>> ExtractIPSetFromRule(
    const adapter::HeadlessRule& rule) {
  std::vector<std::shared_ptr<const common::ipset::IPSet>> out;
  TVX_RETURN_IF_ERROR(ExtractInto(rule, out));
  return out;
}

}  // namespace tarvex::route::rule
