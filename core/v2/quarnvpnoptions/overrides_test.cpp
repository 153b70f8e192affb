/*
 * Checks the header path from end to end, then its parts: the conversion to a tree, the three
 * parsers and the field walk. The walk runs on a different record with a predicate that marks
 * every field, since under the default predicate it writes nothing. Accepted inputs stand beside
 * near misses, and several errors are compared by their exact message, so a change of wording
 * fails here too.
 */
#include "core/v2/quarnvpnoptions/overrides.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "v2/qcore/qcore.pb.h"

namespace core::v2::quarnvpnoptions {
namespace {

TEST(OverridesTest, SubscriptionHeadersGiveAPresentEmptyMessage) {
  HeaderMap headers = {
      {"Profile-Title", {"base64:VGVzdA=="}},
      {"Subscription-Userinfo", {"upload=1; download=2; total=3; expire=4"}},
      // Keys that name option fields, plain, camel-case, dashed and dotted.
      {"enableClashApi", {"true"}},
      {"enable-clash-api", {"true"}},
      {"logLevel", {"debug"}},
      {"dnsOptions.remoteDnsAddress", {"1.1.1.1"}},
      {"warp.enableWarp", {"true"}},
  };
  auto options = GetOverridableQuarnVPNOptions(headers);
  // Stops the test on null, since the checks below dereference the pointer.
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->ByteSizeLong(), 0u);
  EXPECT_FALSE(options->has_dns_options());
  EXPECT_FALSE(options->has_warp());
}

// at() and std::get throw when a name is absent or holds the other kind, so each step down also
// checks the shape of the tree.
TEST(OverridesTest, DottedKeysNestAndTakeTheFirstValue) {
  NestedMap root = ConvertFlatToNested({{"a.b.c", {"x", "y"}}, {"top", {"1"}}, {"none", {}}});
  auto a = std::get<std::shared_ptr<NestedMap>>(root.entries.at("a"));
  auto b = std::get<std::shared_ptr<NestedMap>>(a->entries.at("b"));
  EXPECT_EQ(std::get<std::string>(b->entries.at("c")), "x");
  EXPECT_EQ(std::get<std::string>(root.entries.at("top")), "1");
  EXPECT_EQ(root.entries.count("none"), 0u);
}

TEST(OverridesTest, ParsersFollowTheirTables) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(*ParseBool(std::string(yes))) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(*ParseBool(std::string(no))) << no;
  }
  EXPECT_TRUE(*ParseBool(true));
  EXPECT_EQ(ParseBool(std::string("yes")).error().message(), "parsing \"yes\": invalid syntax");
  // The number 1 is not taken as a boolean, while the text "1" is.
  EXPECT_EQ(ParseBool(int64_t{1}).error().message(), "invalid bool value");
  EXPECT_EQ(ParseBool(Value{}).error().message(), "invalid bool value");

  // A value is compared only where its flag is true; the zeros beside a false flag are fillers.
  struct Case {
    std::string text;
    bool int_ok;
    int64_t int_value;
    bool uint_ok;
    uint64_t uint_value;
  };
  // 9223372036854775808 is 2^63, one above the largest int64_t, so it parses only as unsigned;
  // 18446744073709551616 is 2^64 and fits neither type. "-5" and "+7" fail as unsigned because no
  // sign is accepted there.
  const Case cases[] = {
      {"-5", true, -5, false, 0},
      {"+7", true, 7, false, 0},
      {"42", true, 42, true, 42},
      {"9223372036854775808", false, 0, true, 9223372036854775808ull},
      {"18446744073709551616", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"+-1", false, 0, false, 0},
      {"1x", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    auto i = ParseInt(c.text);
    EXPECT_EQ(i.ok(), c.int_ok) << c.text;
    if (c.int_ok) {
      EXPECT_EQ(*i, c.int_value) << c.text;
    }
    auto u = ParseUint(c.text);
    EXPECT_EQ(u.ok(), c.uint_ok) << c.text;
    if (c.uint_ok) {
      EXPECT_EQ(*u, c.uint_value) << c.text;
    }
  }
  EXPECT_EQ(ParseInt(std::string("18446744073709551616")).error().message(),
            "parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseInt(uint64_t{1}).error().message(), "invalid int value");
  EXPECT_EQ(ParseUint(int64_t{1}).error().message(), "invalid uint value");
}

// The walk itself, with every field of a record marked: values land only where their type fits
// the field exactly, under the field's JSON name.
TEST(OverridesTest, MarkedFieldsTakeValuesOfTheirOwnType) {
  qcore::SystemInfo record;  // int64, int32, bool and text fields
  NestedMap values = ConvertFlatToNested({
      {"memory", {"-12"}},            // int64: taken
      {"taskCount", {"3"}},           // int32: narrower, never taken
      {"trafficAvailable", {"True"}}, // bool: taken
      {"uplink", {"many"}},           // parse error: unchanged
      {"currentProfile", {"work"}},   // text: taken
      {"current_outbound", {"x"}},    // field name, not the JSON name: ignored
      {"downlink.x", {"1"}},          // a map where a number belongs: unchanged
  });
  // Starting from 5 and not the default 0 shows that the failed parse of "many" leaves the field
  // alone and does not reset it.
  record.set_uplink(5);
  SetOverridableFields(record, values, [](const google::protobuf::FieldDescriptor&) { return true; });
  EXPECT_EQ(record.memory(), -12);
  EXPECT_EQ(record.task_count(), 0);
  EXPECT_TRUE(record.traffic_available());
  EXPECT_EQ(record.uplink(), 5);
  EXPECT_EQ(record.current_profile(), "work");
  EXPECT_EQ(record.current_outbound(), "");
  EXPECT_EQ(record.downlink(), 0);
}

}  // namespace
}  // namespace core::v2::quarnvpnoptions
