#pragma once

// Helpers of the rule tests.

#include <string_view>

#include <gtest/gtest.h>

#include "tarvex/adapter/rule.h"
#include "tarvex/option/codec.h"
#include "tarvex/route/rule/fakes_test_support.h"

namespace tarvex::route::rule::testing {

// An options record read from its JSON text.
template <class T>
T ParseOptions(std::string_view json) {
  T options;
  auto status = option::ReadJsonText(json, options);
  EXPECT_TRUE(status.ok()) << json << ": " << status.error().message();
  return options;
}

// Matches as the connection router does: with a fresh rule-match cache.
inline bool MatchFresh(adapter::HeadlessRule& rule, adapter::InboundContext m) {
  adapter::ResetRuleCache(m);
  return rule.Match(m);
}

}  // namespace tarvex::route::rule::testing
