/*
 * Checks the conversion of routing rules in both directions: which keys and kinds of value are
 * accepted, what is ignored, and the exact text that is written. The tests fix enumeration numbers
 * and field order, so they fail when a change to the message would alter stored settings.
 */
#include "core/v2/config/settings_rule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace core::v2::config {
namespace {

// The input also carries an unknown key holding an object and a null list, and both must pass
// without an error.
TEST(SettingsRuleTest, ReadsFieldNamesAndEnumerationNumbers) {
  ::config::Rule rule;
  auto status = ReadSettingsRule(nlohmann::json::parse(R"({
      "list_order": 4, "enabled": true, "name": "ads", "outbound": 2,
      "rule_sets": ["geosite-ads"], "protocols": [1, 4, 9], "network": 2,
      "domains": ["example.com"], "unknown-key": {"x": 1}, "port_ranges": null})"),
                                 rule);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(rule.outbound(), ::config::direct_with_fragment);
  EXPECT_EQ(rule.list_order(), 4u);
  EXPECT_TRUE(rule.enabled());
  ASSERT_EQ(rule.rule_sets_size(), 1);
  EXPECT_EQ(rule.rule_sets(0), "geosite-ads");
  ASSERT_EQ(rule.protocols_size(), 3);
  EXPECT_EQ(rule.protocols(1), ::config::dns);
  EXPECT_EQ(rule.protocols(2), 9);  // open enumeration: kept as the number
  EXPECT_EQ(rule.network(), ::config::udp);
}

// Both keys are merely unknown here, so the read has to succeed and leave the lists empty.
TEST(SettingsRuleTest, TheProtobufJsonNameIsNotASettingsKey) {
  ::config::Rule rule;
  ASSERT_TRUE(ReadSettingsRule(nlohmann::json::parse(R"({"rule_set": ["a"], "domain": ["b"]})"),
                               rule)
                  .ok());
  EXPECT_EQ(rule.rule_sets_size(), 0);
  EXPECT_EQ(rule.domains_size(), 0);
}

// Covers each kind check once or more, including 4294967296, which is one above the largest 32-bit
// value, and a top level that is not an object.
TEST(SettingsRuleTest, AValueOfTheWrongKindFails) {
  const char* cases[] = {
      R"({"outbound": "direct"})",  // enumerations are numbers here
      R"({"list_order": -1})",
      R"({"list_order": 4294967296})",
      R"({"enabled": 1})",
      R"({"domains": "example.com"})",
      R"({"domains": [1]})",
      R"([])",
  };
  // Each case gets a fresh rule, because a failed read can leave earlier fields set.
  for (const char* text : cases) {
    ::config::Rule rule;
    EXPECT_FALSE(ReadSettingsRule(nlohmann::json::parse(text), rule).ok()) << text;
  }
  ::config::Rule rule;
  EXPECT_EQ(ReadSettingsRule(nlohmann::json::parse(R"({"outbound": "direct"})"), rule)
                .error()
                .message(),
            "rule field \"outbound\": want an enumeration number");
}

TEST(SettingsRuleTest, WritingLeavesEmptyFieldsOutAndReadsBack) {
  ::config::Rule rule;
  rule.set_name("work");
  rule.set_outbound(::config::block);
  rule.add_ip_cidrs("10.0.0.0/8");
  rule.add_protocols(::config::quic);
  nlohmann::ordered_json json = WriteSettingsRule(rule);
  // The protocols come before the addresses although they were added later: the order is that of
  // the message, not of the calls.
  EXPECT_EQ(json.dump(),
            R"({"name":"work","outbound":3,"protocols":[2],"ip_cidrs":["10.0.0.0/8"]})");
  ::config::Rule back;
  ASSERT_TRUE(ReadSettingsRule(nlohmann::json::parse(json.dump()), back).ok());
  // Comparing the serialized bytes covers the whole message, including fields the JSON left out.
  EXPECT_EQ(back.SerializeAsString(), rule.SerializeAsString());
  EXPECT_EQ(WriteSettingsRule(::config::Rule()).dump(), "{}");
}

}  // namespace
}  // namespace core::v2::config
