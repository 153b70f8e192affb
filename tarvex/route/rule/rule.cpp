/*
 * Matches connection contexts against rules made of grouped items and builds those rules from
 * their options. NewRule checks the options and hands them to NewDefaultRule or NewLogicalRule;
 * the latter calls NewRule again for each sub-rule, so the rules nest as the options do. A default
 * rule is filled through AddItem, which files every item under its group and picks out by type the
 * rule-set and geosite items that Start and UpdateGeosite later visit. Match keeps what it finds
 * in the flags of the context, not in the rule.
 */
#include "tarvex/route/rule/rule.h"

#include "tarvex/route/rule/internal/build.h"

namespace tarvex::route::rule {

namespace {

using adapter::InboundContext;

// Tries the items of one group unless the group is empty or already satisfied; the first item
// that matches satisfies it.
inline void MatchGroup(const std::vector<const RuleItem*>& group, bool& flag,
                       InboundContext& metadata) {
  if (group.empty() || flag) return;
  // Set before the items are tried, so a group that is tested and fails also counts as an
  // evaluated condition. Empty and already satisfied groups have returned above and leave it
  // alone.
  metadata.did_match = true;
  for (const RuleItem* item : group) {
    if (item->Match(metadata)) {
      flag = true;
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The default rule record.

void AbstractDefaultRule::AddItem(ItemGroup group, RuleItemPtr item) {
  // The group lists keep raw pointers while all_items_ owns the items. Moving the owning pointer,
  // or the whole record, leaves the item itself in place, so these pointers stay valid for as long
  // as the record keeps its items.
  const RuleItem* raw = item.get();
  switch (group) {
    case ItemGroup::kPlain: {
      auto* rule_set = dynamic_cast<RuleSetItem*>(item.get());
      items_.push_back({raw, rule_set != nullptr});
      if (rule_set != nullptr) rule_set_items_.push_back(rule_set);
      break;
    }
    case ItemGroup::kSourceAddress:
      source_address_items_.push_back(raw);
      break;
    case ItemGroup::kSourcePort:
      source_port_items_.push_back(raw);
      break;
    case ItemGroup::kDestinationAddress:
      destination_address_items_.push_back(raw);
      break;
    case ItemGroup::kDestinationIPCIDR:
      destination_ip_cidr_items_.push_back(raw);
      break;
    case ItemGroup::kDestinationPort:
      destination_port_items_.push_back(raw);
      break;
  }
  // Must come before the move on the next line, after which item no longer holds the object.
  if (auto* geosite = dynamic_cast<GeositeItem*>(item.get())) geosite_items_.push_back(geosite);
  all_items_.push_back(std::move(item));
}

bool AbstractDefaultRule::Match(InboundContext& metadata) const {
  if (all_items_.empty()) return true;

  MatchGroup(source_address_items_, metadata.source_address_match, metadata);
  MatchGroup(source_port_items_, metadata.source_port_match, metadata);
  MatchGroup(destination_address_items_, metadata.destination_address_match, metadata);
  // Writes the same flag as the address group above, so a matching domain spares the prefix items.
  // When the context ignores this group, destination_group below must leave it out too, or a rule
  // with prefixes alone would fail on a condition that was not tried.
  if (!metadata.ignore_destination_ip_cidr_match)
    MatchGroup(destination_ip_cidr_items_, metadata.destination_address_match, metadata);
  MatchGroup(destination_port_items_, metadata.destination_port_match, metadata);

  for (const PlainItem& plain : items_) {
    if (!plain.is_rule_set) metadata.did_match = true;
    if (!plain.item->Match(metadata)) return invert_;
  }

  if (!source_address_items_.empty() && !metadata.source_address_match) return invert_;
  if (!source_port_items_.empty() && !metadata.source_port_match) return invert_;
  bool destination_group =
      !destination_address_items_.empty() ||
      (!destination_ip_cidr_items_.empty() && !metadata.ignore_destination_ip_cidr_match);
  if (destination_group && !metadata.destination_address_match) return invert_;
  if (!destination_port_items_.empty() && !metadata.destination_port_match) return invert_;

  // Reached, for example, by an inverted rule that has only destination prefixes while the context
  // ignores them: nothing was tested, so there is no result to invert and the rule matches.
  if (!metadata.did_match) return true;
  return !invert_;
}

std::string AbstractDefaultRule::String() const {
  std::string text;
  for (size_t i = 0; i < all_items_.size(); ++i) {
    if (i > 0) text += ' ';
    text += all_items_[i]->String();
  }
  return invert_ ? "!(" + text + ")" : text;
}

Status AbstractDefaultRule::Start() const {
  for (RuleSetItem* item : rule_set_items_) TVX_RETURN_IF_ERROR(item->Start());
  return Ok();
}

Status AbstractDefaultRule::UpdateGeosite() const {
  for (GeositeItem* item : geosite_items_) TVX_RETURN_IF_ERROR(item->Update());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Builders.

Result<std::shared_ptr<adapter::Rule>> NewRule(const Context& ctx, adapter::Router* router,
                                               log::ContextLogger* logger,
                                               const option::Rule& options, bool check_outbound) {
  if (internal::IsDefaultType(options.type)) {
    const auto& o = options.default_options;
    // Looks at the keys, not at the items they lead to: an ip_version of -1 passes here although
    // it adds no item.
    if (!o.IsValid()) return Error::New("missing conditions");
    if (check_outbound && o.outbound.empty()) return Error::New("missing outbound field");
    TVX_ASSIGN_OR_RETURN(auto rule, NewDefaultRule(ctx, router, logger, o));
    return std::shared_ptr<adapter::Rule>(std::move(rule));
  }
  if (options.type == option::kRuleTypeLogical) {
    // Covers the sub-rules before the first of them is built, so a sub-rule without conditions
    // gives the bare text "missing conditions" and no "sub rule[i]" prefix.
    if (!internal::IsValidEntry(options)) return Error::New("missing conditions");
    if (check_outbound && options.logical_options.outbound.empty())
      return Error::New("missing outbound field");
    TVX_ASSIGN_OR_RETURN(auto rule, NewLogicalRule(ctx, router, logger, options.logical_options));
    return std::shared_ptr<adapter::Rule>(std::move(rule));
  }
  return Error::New("unknown rule type: " + options.type);
}

// The order of the calls below fixes the order of the items in String, and which error is reported
// when several keys are bad: the first failure returns and drops the partly filled record.
Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const Context& ctx, adapter::Router* router,
                                                    log::ContextLogger* logger,
                                                    const option::DefaultRule& o) {
  using internal::Values;
  AbstractDefaultRule rule;
  rule.set_invert(o.invert);
  rule.set_outbound(o.outbound);

  if (!o.inbound.empty()) rule.AddItem(ItemGroup::kPlain, NewInboundRule(Values(o.inbound)));
  TVX_RETURN_IF_ERROR(internal::AddIPVersion(rule, o.ip_version));
  if (!o.network.empty()) rule.AddItem(ItemGroup::kPlain, NewNetworkItem(Values(o.network)));
  if (!o.auth_user.empty()) rule.AddItem(ItemGroup::kPlain, NewAuthUserItem(Values(o.auth_user)));
  if (!o.protocol.empty()) rule.AddItem(ItemGroup::kPlain, NewProtocolItem(Values(o.protocol)));
  if (!o.client.empty()) rule.AddItem(ItemGroup::kPlain, NewClientItem(Values(o.client)));
  TVX_RETURN_IF_ERROR(internal::AddDomain(rule, logger, o.domain, o.domain_suffix));
  TVX_RETURN_IF_ERROR(internal::AddKeywordAndRegex(rule, logger, o));
  internal::AddGeo(rule, router, logger, o);
  TVX_RETURN_IF_ERROR(internal::AddIPCIDR(rule, true, "source_ip_cidr", o.source_ip_cidr));
  if (o.source_ip_is_private) rule.AddItem(ItemGroup::kSourceAddress, NewIPIsPrivateItem(true));
  TVX_RETURN_IF_ERROR(internal::AddIPCIDR(rule, false, "ipcidr", o.ip_cidr));
  // Filed with the destination IP group, so it is skipped like the prefixes when the context
  // ignores destination addresses.
  if (o.ip_is_private) rule.AddItem(ItemGroup::kDestinationIPCIDR, NewIPIsPrivateItem(false));
  TVX_RETURN_IF_ERROR(internal::AddPorts(rule, o));
  TVX_RETURN_IF_ERROR(internal::AddProcess(rule, o));
  internal::AddUsers(rule, o);
  internal::AddModeAndWIFI(rule, router, o);
  internal::AddRuleSet(rule, ctx, router, o, /*accept_empty=*/false);

  // Has to read the record before the next line moves it into the rule.
  internal::WarnIfEmpty(logger, rule, "connection");
  return std::make_shared<DefaultRule>(std::move(rule));
}

Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const Context& ctx, adapter::Router* router,
                                                    log::ContextLogger* logger,
                                                    const option::LogicalRule& o) {
  AbstractLogicalRule<adapter::Rule> rule;
  TVX_ASSIGN_OR_RETURN(bool mode_and, internal::ParseMode(o.mode));
  rule.set_mode_and(mode_and);
  for (size_t i = 0; i < o.rules.size(); ++i) {
    auto sub = NewRule(ctx, router, logger, o.rules[i], /*check_outbound=*/false);
    // Each level adds its own prefix, so a bad range two levels down reads "sub rule[0]: sub
    // rule[0]: port_range: ...".
    if (!sub.ok()) return Error::Wrap("sub rule[" + std::to_string(i) + "]", sub.error());
    rule.AddRule(std::move(sub).value());
  }
  rule.set_invert(o.invert);
  rule.set_outbound(o.outbound);
  return std::make_shared<LogicalRule>(std::move(rule));
}

// ---------------------------------------------------------------------------------------------
// Predicates.

bool HasRule(const std::vector<option::Rule>& rules, const DefaultRulePredicate& predicate) {
  return internal::HasDefaultEntry(rules, predicate);
}

bool IsGeoIPRule(const option::DefaultRule& r) {
  return internal::ListsOtherThanPrivate(r.source_geoip) ||
         internal::ListsOtherThanPrivate(r.geoip);
}

bool IsGeositeRule(const option::DefaultRule& r) { return !r.geosite.empty(); }

bool IsProcessRule(const option::DefaultRule& r) { return internal::HasProcessKeys(r); }

bool IsWIFIRule(const option::DefaultRule& r) {
  return !r.wifi_ssid.empty() || !r.wifi_bssid.empty();
}

}  // namespace tarvex::route::rule
