#include "core/v2/qcore/outbound_info.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core::v2::qcore {
namespace {

using ::testing::ElementsAre;
using tarvex::common::urltest::History;
using tarvex::common::urltest::HistoryStorage;

TEST(TrimTagNameTest, CutsAtTheFirstMarkerAndTrimsSpaces) {
  struct Case {
    std::string tag;
    std::string display;
  };
  for (const Case& c : {Case{"A § 0", "A"}, Case{"  spaced name  § 12", "spaced name"},
                        Case{"plain", "plain"}, Case{"dns-out §hide§", "dns-out"},
                        Case{"§hide§ x", ""}, Case{"", ""}, Case{"   ", ""},
                        Case{"QuarnVPN Warp ✅", "QuarnVPN Warp ✅"},
                        Case{"a\tb § c § d", "a\tb"}, Case{"\xc2 broken", "\xc2 broken"}}) {
    EXPECT_EQ(TrimTagName(c.tag), c.display) << c.tag;
  }
}

OutboundEntry Plain(std::string tag, std::string type = "direct") {
  return OutboundEntry{std::move(tag), std::move(type)};
}
OutboundEntry Group(std::string tag, bool selector, std::string now,
                    std::vector<std::string> members) {
  return OutboundEntry{std::move(tag), selector ? "selector" : "urltest", true, selector,
                       std::move(now), std::move(members)};
}

std::vector<std::string> Tags(const ::qcore::OutboundGroup& group) {
  std::vector<std::string> tags;
  for (const auto& item : group.items()) tags.push_back(item.tag());
  return tags;
}
std::vector<bool> Selected(const ::qcore::OutboundGroup& group) {
  std::vector<bool> selected;
  for (const auto& item : group.items()) selected.push_back(item.is_selected());
  return selected;
}

::qcore::OutboundGroupList Build(const std::vector<OutboundEntry>& outbounds,
                                 const HistoryStorage* history, bool only_main) {
  ::qcore::OutboundGroupList list;
  BuildOutboundGroupList(outbounds, history, nullptr, only_main, list);
  return list;
}

// The builder's shape: "select" over "auto" and the visible outbounds, "auto" over the visible
// ones, hidden fixed outbounds after them.
std::vector<OutboundEntry> BuilderShape(std::string auto_now) {
  return {Group("select", true, "auto", {"auto", "A § 0", "B § 1"}),
          Group("auto", false, std::move(auto_now), {"A § 0", "B § 1"}), Plain("A § 0"),
          Plain("B § 1", "socks"), Plain("direct §hide§")};
}

TEST(OutboundGroupListTest, EachGroupMarksItsOwnChoice) {
  HistoryStorage history;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                        std::chrono::milliseconds(250));
  tarvex::common::ipinfo::IpInfo ip;
  ip.ip = "192.0.2.1";
  ip.country_code = "DE";
  ip.asn = 64500;
  ip.latitude = 52.5;
  history.StoreURLTestHistory("B § 1", History{at, 120, ip});
  history.StoreURLTestHistory("A § 0", History{at, 65535, std::nullopt});

  auto list = Build(BuilderShape("B § 1"), &history, false);
  ASSERT_EQ(list.items_size(), 2);
  const auto& select = list.items(0);
  const auto& automatic = list.items(1);
  EXPECT_EQ(select.tag(), "select");
  EXPECT_EQ(select.type(), "selector");
  EXPECT_TRUE(select.selectable());
  EXPECT_FALSE(automatic.selectable());
  EXPECT_THAT(Tags(select), ElementsAre("auto", "A § 0", "B § 1"));
  EXPECT_THAT(Selected(select), ElementsAre(true, false, false));
  EXPECT_THAT(Tags(automatic), ElementsAre("A § 0", "B § 1"));
  EXPECT_THAT(Selected(automatic), ElementsAre(false, true));

  // A group's record carries its current member's result and names that member.
  const auto& auto_item = select.items(0);
  EXPECT_TRUE(auto_item.is_group());
  EXPECT_EQ(auto_item.url_test_delay(), 120);
  EXPECT_EQ(auto_item.group_selected_outbound().tag(), "B § 1");
  EXPECT_EQ(select.selected().tag(), "auto");
  EXPECT_EQ(select.selected().group_selected_outbound().tag(), "B § 1");
  EXPECT_EQ(automatic.selected().tag(), "B § 1");

  const auto& b = automatic.items(1);
  EXPECT_EQ(b.type(), "socks");
  EXPECT_EQ(b.tag_display(), "B");
  EXPECT_TRUE(b.is_visible());
  EXPECT_EQ(b.url_test_time().seconds(), 1'700'000'000);
  EXPECT_EQ(b.url_test_time().nanos(), 250'000'000);
  ASSERT_TRUE(b.has_ipinfo());
  EXPECT_EQ(b.ipinfo().ip(), "192.0.2.1");
  EXPECT_EQ(b.ipinfo().country_code(), "DE");
  EXPECT_EQ(b.ipinfo().asn(), 64500);
  EXPECT_DOUBLE_EQ(b.ipinfo().latitude(), 52.5);
  const auto& a = automatic.items(0);
  EXPECT_EQ(a.url_test_delay(), 65535);
  EXPECT_FALSE(a.has_ipinfo());
  EXPECT_FALSE(a.is_secure());
  EXPECT_EQ(a.port(), 0u);
}

TEST(OutboundGroupListTest, MainListsAndEmptyGroups) {
  // Before "auto" has a result it has no current member: the main list leaves it out.
  auto main = Build(BuilderShape(""), nullptr, true);
  ASSERT_EQ(main.items_size(), 1);
  EXPECT_THAT(Tags(main.items(0)), ElementsAre("auto"));
  EXPECT_FALSE(main.items(0).items(0).has_group_selected_outbound());
  auto all = Build(BuilderShape(""), nullptr, false);
  ASSERT_EQ(all.items_size(), 2);
  EXPECT_FALSE(all.items(1).has_selected());
  EXPECT_THAT(Selected(all.items(1)), ElementsAre(false, false));

  // Members the router does not know are left out, and so is a group left without items; a
  // hidden member is listed, not visible.
  auto odd = Build({Group("g", true, "gone", {"gone"}), Group("h", true, "x §hide§ 1", {"x §hide§ 1"}),
                    Plain("x §hide§ 1"), Group("loop", true, "loop", {"loop"})},
                   nullptr, false);
  ASSERT_EQ(odd.items_size(), 2);
  EXPECT_EQ(odd.items(0).tag(), "h");
  EXPECT_FALSE(odd.items(0).items(0).is_visible());
  EXPECT_EQ(odd.items(0).items(0).tag_display(), "x");
  // A group that lists itself ends its chain of current members.
  EXPECT_EQ(odd.items(1).tag(), "loop");
  EXPECT_FALSE(odd.items(1).items(0).has_group_selected_outbound());
}

}  // namespace
}  // namespace core::v2::qcore
