/*
 * Checks the text and JSON forms of the settings record: range parsing, the spellings of enums,
 * the round trip through ToJson and FromJson, and the merging of a profile's override text. Sample
 * builds one record with known values. The override tests merge a text into its JSON, read the
 * result back and compare the whole record, so a change that spills into an unrelated option fails
 * too.
 */
#include "app/features/settings/model/tarvex_config_option.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::features::settings::model {
namespace {

using ::testing::HasSubstr;

TEST(OptionalRangeTest, ParsesAndFormats) {
  struct Case {
    std::string text;
    bool allow_empty;
    std::optional<OptionalRange> want;
  };
  // The bounds are kept as written, so 30-10 stays reversed instead of being sorted or refused. A
  // leading or trailing dash fails, and 1-2-3 fails even with allow_empty.
  const Case cases[] = {
      {"10-30", false, OptionalRange{10, 30}},
      {"7", false, OptionalRange{7, std::nullopt}},
      {"30-10", false, OptionalRange{30, 10}},
      {"", true, OptionalRange{}},
      {"", false, std::nullopt},
      {"-5", false, std::nullopt},
      {"1-2-3", true, std::nullopt},
      {"a-3", false, std::nullopt},
      {"3-", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = OptionalRange::Parse(c.text, c.allow_empty);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    EXPECT_EQ(OptionalRange::TryParse(c.text, c.allow_empty), c.want) << c.text;
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(got->Format(), c.text);
    } else {
      EXPECT_EQ(got.error().message(), "Invalid range: " + c.text);
    }
  }
}

TEST(OptionEnumsTest, KeysNamesAndServiceModeReading) {
  EXPECT_EQ(KeyOf(BalancerStrategy::kStickySession), "sticky-sessions");
  EXPECT_EQ(JsonOf(WarpDetourMode::kProxyOverWarp), "proxy_over_warp");
  EXPECT_EQ(NameOf(WarpDetourMode::kProxyOverWarp), "proxyOverWarp");
  EXPECT_EQ(ToString(ServiceMode::kTun), "ServiceMode.tun");
  EXPECT_EQ(*ByKey<DomainStrategy>(""), DomainStrategy::kAuto);
  EXPECT_EQ(ServiceModeFromKey("proxy"), ServiceMode::kSystemProxy);
  EXPECT_EQ(ServiceModeFromKey("vpn"), ServiceMode::kTun);
  EXPECT_EQ(ServiceModeFromKey("x"), ServiceMode::kSystemProxy);
  // An unknown JSON spelling is an error that lists the accepted ones, whereas ServiceModeFromKey
  // above falls back to kSystemProxy for x.
  auto wrong = ByJson<IPv6Mode>("disable");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(),
              HasSubstr("ipv4_only, prefer_ipv4, prefer_ipv6, ipv6_only"));
}

TarvexRule Rule(std::string domains) {
  TarvexRule rule;
  rule.domains = std::move(domains);
  return rule;
}

TarvexConfigOption Sample() {
  TarvexConfigOption o;
  o.region = "other";
  o.mixed_port = 12334;
  o.url_test_interval = std::chrono::seconds(600);
  o.tls_tricks.fragment_size = {10, 30};
  o.warp.noise = {1, 3};
  // Copied after the noise is set, so both groups carry 1-3; an earlier copy would leave warp2
  // without it.
  o.warp2 = o.warp;
  o.set_system_proxy = true;
  return o;
}

TEST(TarvexConfigOptionTest, RoundTripsInTableOrder) {
  TarvexConfigOption o = Sample();
  o.rules.push_back(Rule("example.com"));
  Json json = o.ToJson();
  // Nested groups count as one entry each. The first and last keys show that the order is not
  // alphabetical: sorted by name, force-hysteria2-obfs would come before region.
  ASSERT_EQ(json.size(), 34u);
  EXPECT_EQ(json.begin().key(), "region");
  EXPECT_EQ((--json.end()).key(), "force-hysteria2-obfs");
  EXPECT_EQ(json["tls-tricks"]["fragment-size"], "10-30");
  EXPECT_EQ(json["url-test-interval"], 600);
  EXPECT_EQ(json["rules"][0].dump(),
            R"({"rule-set-url":null,"domains":"example.com","ip":null,"port":null,)"
            R"("protocol":null,"network":"","outbound":"proxy"})");
  auto back = TarvexConfigOption::FromJson(json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, o);
}

// Each override applied to the sample's JSON, and whether reading it back fails.
TEST(TarvexConfigOptionTest, OverridesMergeAndReadBackStrictly) {
  struct Case {
    std::optional<std::string> override_text;
    std::string failure;  // empty: succeeds
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"[1, 2]", ""},
      {R"([{"a":1}])", "not a JSON object"},
      {"{not json", "not JSON"},
      {R"({"warp":true})", "\"warp\""},
      {R"({"mixed-port":"x"})", "\"mixed-port\""},
      {R"({"ipv6-mode":"disable"})", "ipv4_only, prefer_ipv4"},
      {R"({"mixed-port":null})", "null"},
      {R"({"tls-tricks":{"fragment-size":"1-2-3"}})", "Invalid range: 1-2-3"},
      {R"({"rules":[1]})", "\"rules\""},
      {R"({"rules":[{"network":"sctp"}]})", "\"network\""},
      {R"({"unknown-key":1})", ""},
  };
  const Json base = Sample().ToJson();
  for (const Case& c : cases) {
    auto merged = ApplyProfileOverride(base, c.override_text);
    // A failed merge is passed on as a failed read, so a case can expect its message without
    // saying which of the two steps refused.
    tarvex::Result<TarvexConfigOption> read =
        merged.ok() ? TarvexConfigOption::FromJson(*merged)
                    : tarvex::Result<TarvexConfigOption>(merged.error());
    const std::string name = c.override_text.value_or("(absent)");
    if (c.failure.empty()) {
      ASSERT_TRUE(read.ok()) << name << ": " << read.error().message();
      // Holds for unknown-key too: a key the record does not know is ignored on reading.
      EXPECT_EQ(*read, Sample()) << name;
    } else {
      ASSERT_FALSE(read.ok()) << name;
      EXPECT_THAT(read.error().message(), HasSubstr(c.failure)) << name;
    }
  }
}

TEST(TarvexConfigOptionTest, OverrideChangesOnlyWhatItNames) {
  const Json base = Sample().ToJson();
  // 2080.9 is cut to 2080, where rounding would give 2081. Naming only enable-fragment keeps the
  // sample's fragment size of 10-30, because objects merge key by key.
  auto merged = ApplyProfileOverride(
      base, R"({"tls-tricks":{"enable-fragment":true},"mixed-port":2080.9,)"
            R"("rules":[{"domains":"a.com"}]})");
  ASSERT_TRUE(merged.ok());
  auto read = TarvexConfigOption::FromJson(*merged);
  ASSERT_TRUE(read.ok()) << read.error().message();
  TarvexConfigOption want = Sample();
  want.tls_tricks.enable_fragment = true;
  want.mixed_port = 2080;
  want.rules.push_back(Rule("a.com"));
  EXPECT_EQ(*read, want);
}

TEST(MergeJsonTest, ObjectsMergeArraysAndScalarsReplace) {
  Json into = Json::parse(R"({"a":{"x":1,"y":[1,2]},"b":2,"c":{"z":1}})");
  // Key a is an object on both sides, so x stays, y is replaced whole by [3] and w is added; c
  // turns from an object into 5, and the new d goes last.
  MergeJson(into, Json::parse(R"({"a":{"y":[3],"w":4},"c":5,"d":{"q":1}})"));
  EXPECT_EQ(into.dump(), R"({"a":{"x":1,"y":[3],"w":4},"b":2,"c":5,"d":{"q":1}})");
}

}  // namespace
}  // namespace app::features::settings::model
