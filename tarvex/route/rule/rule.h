#pragma once

// Route rules and the two rule records that route rules, DNS rules (dns_rule.h) and the rules
// inside rule sets (headless_rule.h) are built on.
//
// A default rule is a list of items in groups. Grouped matching: the items of one group are
// alternatives (the first that matches satisfies the group), and every non-empty group and
// every plain item must hold; the destination-address and destination-IP groups together form
// one group. The satisfied groups are recorded in the context's rule-match cache, which a rule
// set's rules share with the rule that refers to them, so that conditions of one group in a
// rule and in its rule sets are alternatives as well. A group already satisfied when a rule
// starts is not evaluated again. Callers reset the cache (`adapter::ResetRuleCache`) before
// each top-level rule; logical rules reset it before each sub-rule.
//
// A default rule whose keys built no item matches every context, also when inverted; the
// builders log a warning for such a rule. A rule is inverted only once some condition was
// evaluated on the context (`did_match`).
//
// Thread safety: after `UpdateGeosite` and `Start` (which run before matching) rules are
// read-only; `Match` runs concurrently on distinct contexts and allocates nothing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/option/rule.h"
#include "tarvex/route/rule/item.h"

namespace tarvex::route::rule {

// The groups of grouped matching.
enum class ItemGroup {
  kPlain,
  kSourceAddress,
  kSourcePort,
  kDestinationAddress,
  kDestinationIPCIDR,
  kDestinationPort,
};

// The default rule record: the items by group, every item in construction order, the
// inversion and the outbound (a DNS server tag in DNS rules, empty in rule-set rules).
class AbstractDefaultRule {
 public:
  // Appends `item` to its group and to the list of all items.
  void AddItem(ItemGroup group, RuleItemPtr item);

  bool Match(adapter::InboundContext& metadata) const;
  // The item descriptions joined by blanks; "!(" ... ")" when inverted.
  std::string String() const;
  // Binds the rule-set items, in order; the first failure is returned.
  Status Start() const;
  // No item kind holds anything to close.
  Status Close() const { return Ok(); }
  // Loads the geosite items, in order; the first failure is returned.
  Status UpdateGeosite() const;

  bool invert() const { return invert_; }
  void set_invert(bool invert) { invert_ = invert; }
  const std::string& outbound() const { return outbound_; }
  void set_outbound(std::string outbound) { outbound_ = std::move(outbound); }

  const std::vector<RuleItemPtr>& all_items() const { return all_items_; }
  const std::vector<const RuleItem*>& destination_ip_cidr_items() const {
    return destination_ip_cidr_items_;
  }
  const std::vector<RuleSetItem*>& rule_set_items() const { return rule_set_items_; }

 private:
  struct PlainItem {
    const RuleItem* item;
    // Rule-set items do not count as evaluated conditions themselves.
    bool is_rule_set;
  };

  std::vector<PlainItem> items_;
  std::vector<const RuleItem*> source_address_items_;
  std::vector<const RuleItem*> source_port_items_;
  std::vector<const RuleItem*> destination_address_items_;
  std::vector<const RuleItem*> destination_ip_cidr_items_;
  std::vector<const RuleItem*> destination_port_items_;
  std::vector<RuleItemPtr> all_items_;
  std::vector<RuleSetItem*> rule_set_items_;
  std::vector<GeositeItem*> geosite_items_;
  bool invert_ = false;
  std::string outbound_;
};

// The logical rule record over sub-rules of type R (adapter::Rule, or adapter::DNSRule).
template <class R>
class AbstractLogicalRule {
 public:
  // "and": every sub-rule must match; "or": one suffices. The cache is reset before each
  // sub-rule, and evaluation stops as soon as the result is known.
  template <class F>
  bool MatchWith(adapter::InboundContext& metadata, F&& match_sub) const {
    bool result = mode_and_;
    for (const auto& rule : rules_) {
      adapter::ResetRuleCache(metadata);
      bool matched = match_sub(*rule, metadata);
      if (matched != mode_and_) {
        result = matched;
        break;
      }
    }
    return result != invert_;
  }
  bool Match(adapter::InboundContext& metadata) const {
    return MatchWith(metadata, [](R& rule, adapter::InboundContext& m) { return rule.Match(m); });
  }
  // The sub-rule descriptions joined by " && " or " || "; "!(" ... ")" when inverted.
  std::string String() const {
    std::string text;
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i > 0) text += mode_and_ ? " && " : " || ";
      text += rules_[i]->String();
    }
    return invert_ ? "!(" + text + ")" : text;
  }
  Status Start() const {
    for (const auto& rule : rules_) TVX_RETURN_IF_ERROR(rule->Start());
    return Ok();
  }
  Status Close() const {
    for (const auto& rule : rules_) TVX_RETURN_IF_ERROR(rule->Close());
    return Ok();
  }
  Status UpdateGeosite() const {
    for (const auto& rule : rules_) TVX_RETURN_IF_ERROR(rule->UpdateGeosite());
    return Ok();
  }

  bool mode_and() const { return mode_and_; }
  void set_mode_and(bool mode_and) { mode_and_ = mode_and; }
  bool invert() const { return invert_; }
  void set_invert(bool invert) { invert_ = invert; }
  const std::string& outbound() const { return outbound_; }
  void set_outbound(std::string outbound) { outbound_ = std::move(outbound); }
  const std::vector<std::shared_ptr<R>>& rules() const { return rules_; }
  void AddRule(std::shared_ptr<R> rule) { rules_.push_back(std::move(rule)); }

 private:
  std::vector<std::shared_ptr<R>> rules_;
  bool mode_and_ = true;
  bool invert_ = false;
  std::string outbound_;
};

// A default route rule; also the default rule of rule sets (with no outbound).
class DefaultRule final : public adapter::Rule {
 public:
  explicit DefaultRule(AbstractDefaultRule core) : core_(std::move(core)) {}

  // HeadlessRule implementation.
  bool Match(adapter::InboundContext& metadata) override { return core_.Match(metadata); }
  std::string String() const override { return core_.String(); }
  // Service implementation.
  Status Close() override { return core_.Close(); }
  Status Start() override { return core_.Start(); }
  // Rule implementation.
  std::string Outbound() const override { return core_.outbound(); }
  std::string Type() const override { return option::kRuleTypeDefault; }
  Status UpdateGeosite() override { return core_.UpdateGeosite(); }

  const AbstractDefaultRule& core() const { return core_; }

 private:
  AbstractDefaultRule core_;
};

// A logical route rule; also the logical rule of rule sets (with no outbound).
class LogicalRule final : public adapter::Rule {
 public:
  explicit LogicalRule(AbstractLogicalRule<adapter::Rule> core) : core_(std::move(core)) {}

  // HeadlessRule implementation.
  bool Match(adapter::InboundContext& metadata) override { return core_.Match(metadata); }
  std::string String() const override { return core_.String(); }
  // Service implementation.
  Status Close() override { return core_.Close(); }
  Status Start() override { return core_.Start(); }
  // Rule implementation.
  std::string Outbound() const override { return core_.outbound(); }
  std::string Type() const override { return option::kRuleTypeLogical; }
  Status UpdateGeosite() override { return core_.UpdateGeosite(); }

  const AbstractLogicalRule<adapter::Rule>& core() const { return core_; }

 private:
  AbstractLogicalRule<adapter::Rule> core_;
};

// Builds one route rule. Errors: "missing conditions" (a default rule without a condition key,
// a logical rule without sub-rules or with one that has none), "missing outbound field"
// (`check_outbound` set and no outbound), "unknown rule type: <type>", and those of the two
// builders below. The router wraps them as "parse rule[<index>]".
Result<std::shared_ptr<adapter::Rule>> NewRule(const Context& ctx, adapter::Router* router,
                                               log::ContextLogger* logger,
                                               const option::Rule& options, bool check_outbound);

// Errors: "invalid ip version: <n>", and "domain_regex", "source_ip_cidr", "ipcidr",
// "source_port_range", "port_range" or "process_path_regex" wrapping the item's failure.
// `logger` may be null (the geosite database compiles its codes without one). Reports the
// "bad-match-source" note for the older `rule_set_ipcidr_match_source` key.
Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const Context& ctx, adapter::Router* router,
                                                    log::ContextLogger* logger,
                                                    const option::DefaultRule& options);

// Errors: "unknown logical mode: <mode>" (only "and" and "or", in lower case), and
// "sub rule[<index>]" wrapping a sub-rule's failure. Sub-rules need no outbound.
Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const Context& ctx, adapter::Router* router,
                                                    log::ContextLogger* logger,
                                                    const option::LogicalRule& options);

// ---------------------------------------------------------------------------------------------
// What the rules need of the router, tested on the options when the router is built.

using DefaultRulePredicate = std::function<bool(const option::DefaultRule&)>;

// Whether `predicate` holds for any default rule, at any depth of logical rules.
bool HasRule(const std::vector<option::Rule>& rules, const DefaultRulePredicate& predicate);

// `source_geoip` or `geoip` lists a code other than "private".
bool IsGeoIPRule(const option::DefaultRule& rule);
// `geosite` is not empty.
bool IsGeositeRule(const option::DefaultRule& rule);
// A process key (`process_name`, `process_path`, `process_path_regex`, `package_name`, `user`,
// `user_id`) is not empty.
bool IsProcessRule(const option::DefaultRule& rule);
// `wifi_ssid` or `wifi_bssid` is not empty.
bool IsWIFIRule(const option::DefaultRule& rule);

}  // namespace tarvex::route::rule
