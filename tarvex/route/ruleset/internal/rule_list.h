#pragma once

// What local and remote rule sets share: the current rules and their metadata, published
// together in one atomic swap, the reference count and the contract operations that only read
// the rules.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/error.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/rule.h"

namespace tarvex::route::ruleset::internal {

class RuleListSet : public adapter::RuleSet {
 public:
  RuleListSet(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag)
      : router_(router), logger_(std::move(logger)), tag_(std::move(tag)) {}

  bool Match(adapter::InboundContext& metadata) override;
  std::string String() const override;
  void Cleanup() override;
  void DecRef() override;
  void IncRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  std::vector<std::shared_ptr<const common::ipset::IPSet>> ExtractIPSet() override;
  adapter::RuleSetMetadata Metadata() override;
  std::string Name() const override { return tag_; }

 protected:
  // Builds every rule, then publishes them with their metadata; on failure
  // "parse rule_set.rules.[<i>]" and the current rules stay.
  Status ReloadRules(const std::vector<option::HeadlessRule>& options);
  // Decodes a file's bytes by format ("binary" or "source"; `allow_empty_format` lets "" mean
  // "source"), checks the version and reloads.
  Status LoadContent(std::span<const uint8_t> content, const std::string& format,
                     bool allow_empty_format);
  // Drops the rules, keeping the metadata.
  void DropRules();
  int32_t Refs() const { return refs_.load(std::memory_order_relaxed); }

  adapter::Router* const router_;
  const std::shared_ptr<log::ContextLogger> logger_;
  const std::string tag_;

 private:
  struct State {
    std::vector<std::shared_ptr<adapter::HeadlessRule>> rules;
    adapter::RuleSetMetadata metadata;
  };
  std::shared_ptr<const State> Load() const { return state_.load(std::memory_order_acquire); }

  std::atomic<std::shared_ptr<const State>> state_{std::make_shared<const State>()};
  std::atomic<int32_t> refs_{0};
};

}  // namespace tarvex::route::ruleset::internal
