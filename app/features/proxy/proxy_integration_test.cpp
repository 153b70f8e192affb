// The proxies list and the active proxy over the real repository, the core facade and the fake
// core's scripted peer: the sorted list, a selection shown before the next list, the delay
// tests sent (and not sent while disconnected), the keep-alive, stream errors, the active
// proxy's resolution and the throttled test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/features/proxy/active_proxy_notifier.h"
#include "app/features/proxy/proxies_overview_notifier.h"
#include "app/features/proxy/proxy_list_model.h"
#include "app/features/proxy/proxy_test_support.h"

namespace app::features::proxy {
namespace {

using testing::GroupJson;
using testing::ListJson;
using testing::Member;
using testing::ProxyBench;
using testing::Settle;
using testing::WaitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = ProxiesOverviewState::Kind;

// Copies the tags into strings, so the result does not depend on the group's rows staying in
// place.
std::vector<std::string> Tags(const GroupRow& group) {
  std::vector<std::string> out;
  for (const auto& item : group.items) out.emplace_back(item.tag);
  return out;
}

// The main group: delays 300, 0 and 120 and a group member, "a" selected.
std::string MainList() {
  // The members are listed out of order for both sorts: by delay they become auto, c, a, b, and by
  // name auto, a, b, c. Member "b" has no measured delay, and "auto" is also listed as a group of
  // its own.
  return ListJson({GroupJson("select", Member{"a", "vless", 300}.Json(),
                             {Member{"a", "vless", 300}, Member{"b", "trojan", 0},
                              Member{"auto", "urltest", 0, "", true, "", "", "c"},
                              Member{"c", "vmess", 120}}),
                   GroupJson("auto", Member{"c", "vmess", 120}.Json(), {Member{"c", "vmess", 120}},
                             "urltest")});
}

class ProxiesOverviewTest : public ::testing::Test {
 protected:
  void MakeProvider() {
    ProxiesOverviewDependencies deps;
    deps.repository = &bench_.repository;
    deps.connection = bench_.connection.get();
    deps.sort = &sort_;
    deps.restart_signal = &bench_.core.restart;
    deps.haptic = [this](core::haptic::Impact impact) { haptics_.push_back(impact); };
    // The provider runs on the bench's clock, so the keep-alive can be stepped through without
    // real waiting.
    provider_ = std::make_unique<ProxiesOverviewProvider>(deps, bench_.core.clock);
  }
  const ProxiesOverviewState& state() { return listener_->notifier().state(); }
  // Both parts are needed: an empty list is data without a group, and a loading state can still
  // carry the previous group.
  bool HasData() { return state().kind == Kind::kData && state().group.has_value(); }

  // Declared first because `sort_` takes its store and the provider points to its repository; it
  // is therefore destroyed last.
  ProxyBench bench_;
  ProxiesSortNotifier sort_{bench_.core.store};
  std::vector<core::haptic::Impact> haptics_;
  std::unique_ptr<ProxiesOverviewProvider> provider_;
  // Declared after the provider so that it is destroyed before it: the listener's destructor calls
  // into the provider.
  std::unique_ptr<ProxiesOverviewProvider::Listener> listener_;
};

TEST_F(ProxiesOverviewTest, SortsTheMainGroupAndShowsASelectionBeforeTheNextList) {
  // Connecting first means that the notifier subscribes as soon as it is made.
  ASSERT_TRUE(bench_.Connect(ProxyBench::Lists(MainList())));
  MakeProvider();
  listener_ = provider_->Listen();
  ASSERT_TRUE(WaitUntil([&] { return HasData(); }));
  EXPECT_EQ(state().group->tag, "select");
  // The stored default: by delay.
  EXPECT_THAT(Tags(*state().group), ElementsAre("auto", "c", "a", "b"));

  ProxyListModel model;
  model.SetGroup(&*state().group);
  EXPECT_TRUE(model.rows()[2].selected);  // "a"
  // Row 0 is the group "auto", whose subtitle names the member it has chosen.
  EXPECT_EQ(model.data(model.index(0), ProxyListModel::kSubtitleRole).toString(), "c");

  // A new sort rebuilds the list in that order.
  sort_.Update(ProxiesSort::kName);
  // Place 1 held "c" under the delay order, so finding "a" there shows that the list was really
  // sorted anew. `HasData` comes first, which keeps the group from being read when there is none.
  ASSERT_TRUE(WaitUntil([&] { return HasData() && Tags(*state().group)[1] == "a"; }));
  EXPECT_THAT(Tags(*state().group), ElementsAre("auto", "a", "b", "c"));

  // A tap: the peer is asked, and the tile is selected before the core sends a list.
  const int lists = bench_.core.CallCount("OutboundsInfo");
  const auto failure = QCoro::waitFor(listener_->notifier().ChangeProxy("select", "b"));
  EXPECT_EQ(failure, std::nullopt);
  const auto requests = bench_.core.Requests("SelectOutbound");
  // An assertion rather than an expectation, since the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["group_tag"].toString(), "select");
  EXPECT_EQ(requests[0]["outbound_tag"].toString(), "b");
  ASSERT_TRUE(HasData());
  EXPECT_EQ(state().group->selected.tag, "b");
  // By name the order is auto, a, b, c, so place 2 is "b".
  EXPECT_TRUE(state().group->items[2].is_selected);
  // This model is not wired to the notifier, so it has to be given the changed group by hand.
  model.SetGroup(&*state().group);
  EXPECT_TRUE(model.rows()[2].selected);
  // Row 1 is "a", the former choice, which must no longer show as selected.
  EXPECT_FALSE(model.rows()[1].selected);
  // No further list was requested, so the new selection comes from the notifier's own change to
  // the shown group.
  EXPECT_EQ(bench_.core.CallCount("OutboundsInfo"), lists);
  // Counted before the delay test below, which adds a second impact. The change of sort gave none.
  EXPECT_THAT(haptics_, ElementsAre(core::haptic::Impact::kLight));

  // "Test delay" tests the group "select".
  EXPECT_EQ(QCoro::waitFor(listener_->notifier().UrlTest()), std::nullopt);
  const auto tests = bench_.core.Requests("UrlTest");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0]["group_tag"].toString(), "select");
}

TEST_F(ProxiesOverviewTest, ARefusedSelectionLeavesTheListAsItWas) {
  ASSERT_TRUE(bench_.Connect(ProxyBench::Lists(MainList()) +
                             R"(, "SelectOutbound": {"error": [2, "outbound not found in selector: z"]})"));
  MakeProvider();
  listener_ = provider_->Listen();
  ASSERT_TRUE(WaitUntil([&] { return HasData(); }));
  // The scripted core refuses the call, and "z" is not a member of the list either.
  const auto failure = QCoro::waitFor(listener_->notifier().ChangeProxy("select", "z"));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(std::holds_alternative<ProxyUnexpectedFailure>(failure->value));
  // The choice is written into the group only after the core accepts it, so a refusal leaves
  // nothing to undo.
  EXPECT_EQ(state().group->selected.tag, "a");
  EXPECT_TRUE(bench_.core.log.Has("ProxiesOverviewNotifier WARNING error selecting outbound"));
}

TEST_F(ProxiesOverviewTest, WhileDisconnectedTheListIsAnErrorAndNoTestIsSent) {
  MakeProvider();
  listener_ = provider_->Listen();
  // No waiting is needed: the notifier's constructor builds at once and finds the service not
  // running.
  ASSERT_EQ(state().kind, Kind::kError);
  EXPECT_EQ(*state().failure, ProxyFailure{ServiceNotRunning{}});
  // No failure here means that nothing was attempted, not that a test succeeded; the call counts
  // below tell the two apart.
  EXPECT_EQ(QCoro::waitFor(listener_->notifier().UrlTest()), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(listener_->notifier().ChangeProxy("select", "a")), std::nullopt);
  // Gives a request sent by mistake time to arrive before the zero counts are checked.
  Settle();
  EXPECT_EQ(bench_.core.CallCount("UrlTest"), 0);
  EXPECT_EQ(bench_.core.CallCount("SelectOutbound"), 0);
  EXPECT_EQ(bench_.core.CallCount("OutboundsInfo"), 0);
  EXPECT_THAT(haptics_, IsEmpty());
}

TEST_F(ProxiesOverviewTest, AStreamErrorIsShownAndAnEmptyListHasNoGroup) {
  ASSERT_TRUE(bench_.Connect(R"("OutboundsInfo": {"error": [2, "boom"]})"));
  MakeProvider();
  listener_ = provider_->Listen();
  // The service is running here, so this error comes from the stream and not from the connection
  // check.
  ASSERT_TRUE(WaitUntil([&] { return state().kind == Kind::kError; }));
  ASSERT_TRUE(state().failure);
  EXPECT_TRUE(std::holds_alternative<ProxyUnexpectedFailure>(state().failure->value));
  EXPECT_TRUE(bench_.core.log.Has("ProxyRepositoryImpl ERROR error watching proxies"));
  EXPECT_TRUE(bench_.core.log.Has("ProxiesOverviewNotifier WARNING error receiving proxies"));

  // The next start subscribes anew; the core lists no group.
  bench_.Script(R"("OutboundsInfo": {"responses": [{}], "hold": true})");
  // The restart signal alone makes the notifier subscribe again, now against the new script; the
  // connection does not change.
  bench_.core.restart.Restart();
  ASSERT_TRUE(WaitUntil([&] { return state().kind == Kind::kData; }));
  // Data without a group also shows that the earlier error has been cleared from the state.
  EXPECT_FALSE(state().group);
}

TEST_F(ProxiesOverviewTest, TheListIsKeptFifteenSecondsAfterItsLastListener) {
  ASSERT_TRUE(bench_.Connect(ProxyBench::Lists(MainList())));
  MakeProvider();
  listener_ = provider_->Listen();
  ASSERT_TRUE(WaitUntil([&] { return HasData(); }));
  // Kept to compare identity: the same address after the pause means that the notifier was not
  // rebuilt.
  ProxiesOverviewNotifier* first = provider_->notifier();
  listener_.reset();
  bench_.core.clock.Advance(std::chrono::seconds(14));
  // Asserted, because the steps that follow rely on this notifier still being there.
  ASSERT_EQ(provider_->notifier(), first);
  listener_ = provider_->Listen();  // back within 15 s: the same list
  EXPECT_TRUE(HasData());
  listener_.reset();
  // The full 15 s are enough; the notifier goes when the delay is reached, not some time after it.
  bench_.core.clock.Advance(std::chrono::seconds(15));
  EXPECT_EQ(provider_->notifier(), nullptr);
  // One subscription in total: the listener that came back after 14 s was served from the list
  // already held.
  EXPECT_EQ(bench_.core.CallCount("OutboundsInfo"), 1);
}

class ActiveProxyTest : public ::testing::Test {
 protected:
  void MakeNotifier() {
    ActiveProxyDependencies deps;
    deps.repository = &bench_.repository;
    deps.connection = bench_.connection.get();
    deps.restart_signal = &bench_.core.restart;
    deps.clock = &bench_.core.clock;
    deps.haptic = [this](core::haptic::Impact impact) { haptics_.push_back(impact); };
    notifier_ = std::make_unique<ActiveProxyNotifier>(deps);
  }
  ProxyBench bench_;
  std::vector<core::haptic::Impact> haptics_;
  // Declared last, so the notifier goes before the bench whose repository, connection and clock it
  // points to.
  std::unique_ptr<ActiveProxyNotifier> notifier_;
};

TEST_F(ActiveProxyTest, FollowsTheMainGroupThroughItsNestedGroup) {
  // "select" chose the group "auto", which chose "c".
  const std::string list =
      ListJson({GroupJson("select", Member{"auto", "urltest", 0, "", true}.Json(),
                          {Member{"a"}, Member{"auto", "urltest", 0, "", true}}),
                GroupJson("auto", Member{"c", "vmess", 120}.Json(), {Member{"c", "vmess", 120}},
                          "urltest")});
  // Made before connecting on purpose, so the test also covers the move from the error to data.
  MakeNotifier();
  EXPECT_EQ(notifier_->state().kind, ActiveProxyState::Kind::kError);
  EXPECT_EQ(*notifier_->state().failure, ProxyFailure{ServiceNotRunning{}});
  ASSERT_TRUE(bench_.Connect(ProxyBench::Lists(list)));
  // An empty list also counts as data, with an empty record, so the wait is for a tag and not just
  // for a value.
  ASSERT_TRUE(WaitUntil([&] { return notifier_->value() && !notifier_->value()->tag.empty(); }));
  EXPECT_EQ(notifier_->value()->tag, "c");
  // The delay comes from the record of "c" itself; the entry for "auto" in the main group has 0.
  EXPECT_EQ(notifier_->value()->url_test_delay, 120);
}

TEST_F(ActiveProxyTest, TwoTestsWithinASecondSendOne) {
  ASSERT_TRUE(bench_.Connect(ProxyBench::Lists(MainList())));
  MakeNotifier();
  ASSERT_TRUE(WaitUntil([&] { return notifier_->value() && !notifier_->value()->tag.empty(); }));
  EXPECT_TRUE(QCoro::waitFor(notifier_->UrlTest()));
  // Still true although no second request goes out: the result tells that a first list was there,
  // not that a test was sent.
  EXPECT_TRUE(QCoro::waitFor(notifier_->UrlTest()));
  ASSERT_TRUE(WaitUntil([&] { return bench_.core.CallCount("UrlTest") == 1; }));
  // 1.5 s is past the one-second throttle, so the next call is let through.
  bench_.core.clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(QCoro::waitFor(notifier_->UrlTest()));
  ASSERT_TRUE(WaitUntil([&] { return bench_.core.CallCount("UrlTest") == 2; }));
  // Leaves time for a surplus third request to show up before the final count.
  Settle();
  EXPECT_EQ(bench_.core.CallCount("UrlTest"), 2);
  for (const auto& request : bench_.core.Requests("UrlTest")) {
    EXPECT_EQ(request["group_tag"].toString(), "select");
  }
  // Three calls gave two impacts: the throttled one gives no haptic feedback either.
  EXPECT_THAT(haptics_, ElementsAre(core::haptic::Impact::kLight, core::haptic::Impact::kLight));
}

TEST_F(ActiveProxyTest, NoFirstListWithinThreeSecondsIsATimeOut) {
  // Before the bridge is set up the group stream ends without a list.
  MakeNotifier();
  auto test = notifier_->UrlTest();
  Settle();
  // The call must still be waiting at this point, which shows that it does not give up at once
  // when there is no list.
  EXPECT_FALSE(test.isReady());
  bench_.core.clock.Advance(ActiveProxyNotifier::kFirstListWait);
  EXPECT_FALSE(QCoro::waitFor(std::move(test)));
  // After the time-out no test is sent, not even a late one.
  EXPECT_EQ(bench_.core.CallCount("UrlTest"), 0);
}

TEST_F(ActiveProxyTest, AFailedTestIsLogged) {
  ASSERT_TRUE(bench_.Connect(ProxyBench::Lists(MainList()) +
                             R"(, "UrlTest": {"error": [2, "connection check target unavailable"]})"));
  MakeNotifier();
  ASSERT_TRUE(WaitUntil([&] { return notifier_->value() && !notifier_->value()->tag.empty(); }));
  // A test that the core refuses still gives true; the failure appears only in the log, and the
  // wait below allows for it coming after the result.
  EXPECT_TRUE(QCoro::waitFor(notifier_->UrlTest()));
  ASSERT_TRUE(WaitUntil([&] {
    return bench_.core.log.Has("ActiveProxyNotifier WARNING error testing group");
  }));
}

}  // namespace
}  // namespace app::features::proxy
