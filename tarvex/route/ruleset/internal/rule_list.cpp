/*
 * Keeps a list of rules in an immutable State that readers load once per call and writers replace
 * whole. A match that runs during a reload therefore sees either the old rules or the new ones,
 * and its shared pointer keeps them alive until it returns. File bytes go through LoadContent,
 * which decodes them and upgrades the result, and on to ReloadRules. The reference count decides
 * whether Cleanup drops the rules.
 */
#include "tarvex/route/ruleset/internal/rule_list.h"

#include <string_view>

#include "tarvex/common/tvx/rule_set_reader.h"
#include "tarvex/route/rule/headless_rule.h"
#include "tarvex/route/ruleset/rule_set.h"

namespace tarvex::route::ruleset::internal {

// The rules are alternatives: the first hit ends the walk, and an empty list matches nothing.
bool RuleListSet::Match(adapter::InboundContext& metadata) {
  auto state = Load();
  for (const auto& rule : state->rules) {
    if (rule->Match(metadata)) return true;
  }
  return false;
}

std::string RuleListSet::String() const {
  auto state = Load();
  std::string out;
  for (const auto& rule : state->rules) {
    if (!out.empty()) out.push_back(' ');
    out += rule->String();
  }
  return out;
}

void RuleListSet::Cleanup() {
  if (Refs() == 0) DropRules();
}

void RuleListSet::DecRef() {
  // fetch_sub returns the count before the decrement, so 1 is the last proper release and 0 is one
  // too many.
  if (refs_.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    // A reference dropped twice is a programming error; it is reported and the count kept at
    // zero rather than taking the whole engine down.
    refs_.fetch_add(1, std::memory_order_relaxed);
    if (logger_) logger_->Error("rule-set: negative refs");
  }
}

std::vector<std::shared_ptr<const common::ipset::IPSet>> RuleListSet::ExtractIPSet() {
  auto state = Load();
  std::vector<std::shared_ptr<const common::ipset::IPSet>> out;
  for (const auto& rule : state->rules) {
    auto sets = rule::ExtractIPSetFromRule(*rule);
    // A rule that yields an error is left out; the others still contribute their sets.
    if (!sets.ok()) continue;
    out.insert(out.end(), sets->begin(), sets->end());
  }
  return out;
}

adapter::RuleSetMetadata RuleListSet::Metadata() { return Load()->metadata; }

Status RuleListSet::ReloadRules(const std::vector<option::HeadlessRule>& options) {
  auto next = std::make_shared<State>();
  next->rules.reserve(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    auto rule = rule::NewHeadlessRule(router_, options[i], logger_.get());
    if (!rule.ok()) {
      return Error::Wrap("parse rule_set.rules.[" + std::to_string(i) + "]", rule.error());
    }
    next->rules.push_back(std::move(*rule));
  }
  next->metadata = rule::RuleSetMetadataOf(options);
  // The release pairs with the acquire in Load, so a reader that gets the new pointer sees the
  // finished State.
  state_.store(std::move(next), std::memory_order_release);
  return Ok();
}

Status RuleListSet::LoadContent(std::span<const uint8_t> content, const std::string& format,
                                bool allow_empty_format) {
  option::PlainRuleSetCompat compat;
  if (format == option::kRuleSetFormatBinary) {
    TVX_ASSIGN_OR_RETURN(auto read, common::tvx::Read(content));
    compat.version = read.version;
    compat.options.rules = std::move(read.rules);
  } else if (format == option::kRuleSetFormatSource || (allow_empty_format && format.empty())) {
    std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    TVX_ASSIGN_OR_RETURN(compat, DecodeSource(text));
  } else {
    return Error::New("unknown rule-set format: " + format);
  }
  TVX_ASSIGN_OR_RETURN(auto plain, compat.Upgrade());
  return ReloadRules(plain.rules);
}

void RuleListSet::DropRules() {
  auto current = Load();
  // Already empty, so the current State stays instead of being replaced by an equal one.
  if (current->rules.empty()) return;
  auto next = std::make_shared<State>();
  next->metadata = current->metadata;
  state_.store(std::move(next), std::memory_order_release);
}

}  // namespace tarvex::route::ruleset::internal
