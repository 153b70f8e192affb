/*
 * Drives the group from construction to close against loopback HTTP servers and fake members whose
 * failures can be switched on. Choices come about in two ways: some tests write delays straight
 * into the history and call `PerformUpdateCheck`, others let real probe runs fill it. Members are
 * added to the router first, then the outbound is made and started, since the group exists only
 * after a successful `Start`; `PostStart` is called just where background testing is wanted.
 * Coroutines run on the pool of the test environment while the test thread blocks on their result
 * or polls for the effect of a background task.
 */
#include "tarvex/outbound/group/urltest_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/ipinfo/server_test_support.h"
#include "tarvex/outbound/group/check.h"
#include "tarvex/outbound/group/internal/group_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::outbound::group {
namespace {

using common::ipinfo::testing::Route;
using common::ipinfo::testing::TestServer;
using testing::Env;
using testing::Eventually;
using testing::TestOutbound;
using namespace std::chrono_literals;

// Holds the group's tag `auto` and the failing member's tag `fast`, so a test that counts this
// line has to use both tags.
constexpr char kRetestLine[] =
    "Kelvane!  URLTest Outbound auto (fast) failed to connect for 10 times==> test proxies again!";

TEST(URLTestLinksTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string url;
    V urls, want;
  };
  // A `url` already in `urls` keeps the list's order: "b" with {a, b} stays {a, b}, while "c" is
  // put in front. The last row yields one empty link, not an empty list.
  const Case cases[] = {
      {"a", {}, {"a"}},
      {"", {"a", "b"}, {"a", "b"}},
      {"b", {"a", "b"}, {"a", "b"}},
      {"c", {"a", "b"}, {"c", "a", "b"}},
      {"", {}, {""}},
  };
  // The label is the `url` alone, and two rows have an empty one; tell them apart by the lists in
  // the failure message.
  for (const auto& c : cases) EXPECT_EQ(MakeLinks(c.url, c.urls), c.want) << c.url;
}

// The modifying calls return the count after the change, and a decrement at 0 stays at 0, so the
// first `Increment` afterwards gives 1 and not 0.
TEST(MinZeroAtomicInt64Test, NeverBelowZeroAndThresholdReset) {
  MinZeroAtomicInt64 n;
  EXPECT_EQ(n.Decrement(true), 0);
  EXPECT_EQ(n.Increment(), 1);
  EXPECT_EQ(n.Increment(), 2);
  EXPECT_EQ(n.Decrement(false), 1);
  n.Reset();
  EXPECT_EQ(n.Get(true), 0);
  // Nine calls take the count from 1 to 9 without a hit. The tenth reaches the threshold, returns
  // true and leaves 0, so a new series needs ten more.
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(n.IncrementConditionReset(10)) << i;
  EXPECT_EQ(n.Get(true), 9);
  EXPECT_TRUE(n.IncrementConditionReset(10));
  EXPECT_EQ(n.Get(true), 0);
}

struct Fixture {
  Fixture() { SetIPInfoSettings({}); }
  // Background tasks of the groups end before the router and the pool go.
  ~Fixture() {
    // This also reaches outbounds that a test has closed itself, and ones whose `Start` failed or
    // was never called, so `Close` has to accept those states too.
    for (auto& t : made) (void)t->Close();
  }

  // Puts the member in the router under its tag, which is where `Start` looks it up, so call it
  // before `Start`. The returned pointer lets a test set `fail` or read `dials` while the group
  // uses the same object. Leaving "udp" out of `network` makes the member ineligible for the UDP
  // choice.
  std::shared_ptr<TestOutbound> Add(const std::string& tag, uint16_t port,
                                    std::vector<std::string> network = {"tcp", "udp"}) {
    auto o = std::make_shared<TestOutbound>(tag, port, "direct", std::move(network));
    router.outbounds[tag] = o;
    return o;
  }

  // Zero for interval, idle timeout or tolerance selects the group's default. The result is handed
  // back unchecked so that a test can examine a failure of `New`; the caller still has to call
  // `Start`.
  Result<std::shared_ptr<URLTestOutbound>> Make(std::vector<std::string> tags, std::string url = "",
                                                std::vector<std::string> urls = {},
                                                std::chrono::nanoseconds interval = {},
                                                std::chrono::nanoseconds idle = {},
                                                uint16_t tolerance = 0) {
    option::URLTestOutboundOptions options;
    options.outbounds = std::move(tags);
    options.url = std::move(url);
    options.urls = std::move(urls);
    options.interval = interval;
    options.idle_timeout = idle;
    options.tolerance = tolerance;
    auto t = URLTestOutbound::New(env.ctx, &router, logger, "auto", options);
    // Only a successfully built outbound is registered and remembered for closing. A second one in
    // the same fixture takes over the router's "auto" entry, but both stay in `made`.
    if (t.ok()) {
      router.outbounds["auto"] = *t;
      made.push_back(*t);
    }
    return t;
  }

  // Records a result as if a probe had just finished. It does not move the choice; that takes a
  // following `PerformUpdateCheck`. A delay of 65535 marks the member as failed.
  void SetDelay(const std::string& tag, uint16_t delay) {
    env.history->StoreURLTestHistory(tag, {std::chrono::system_clock::now(), delay, std::nullopt});
  }

  // Members are destroyed in reverse order, so the environment with its pool and history goes
  // last, and the router outlives `made`, whose outbounds hold a plain pointer to it.
  Env env;
  common::dialer::testing::FakeRouter router;
  std::shared_ptr<testing::Logger> logger = std::make_shared<testing::Logger>();
  std::vector<std::shared_ptr<URLTestOutbound>> made;
};

TEST(URLTestGroupTest, IntervalAndIdleTimeout) {
  struct Case {
    std::chrono::nanoseconds interval, idle;
    bool ok;
  };
  // Zero is replaced by the default before the comparison: 40 min exceeds the default idle timeout
  // of 30 min, and the default interval of 3 min exceeds 2 min. Equal values pass.
  const Case cases[] = {
      {10min, {}, true}, {40min, {}, false}, {{}, 2min, false}, {5min, 5min, true}};
  for (const auto& c : cases) {
    Fixture f;
    f.Add("a", 1);
    auto t = f.Make({"a"}, "", {}, c.interval, c.idle);
    // Construction succeeds even for a bad pair of durations; the error appears at `Start`, where
    // the group is built.
    ASSERT_TRUE(t.ok());
    auto status = (*t)->Start();
    EXPECT_EQ(status.ok(), c.ok) << c.interval.count();
    if (!c.ok) {
      EXPECT_EQ(status.error().message(), "interval must be less or equal than idle_timeout");
    } else {
      EXPECT_EQ((*t)->group()->tolerance(), 50);
      EXPECT_EQ((*t)->group()->idle_timeout(), c.idle.count() == 0 ? 30min : c.idle);
    }
  }
  // An empty member list is refused by `New`, but an unknown tag only by `Start`, because members
  // are looked up there. The 0 in the message is the position in the list.
  Fixture f;
  auto empty = f.Make({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "missing tags");
  auto missing = f.Make({"nope"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->Start().error().message(), "outbound 0 not found: nope");
}

// A challenger wins only if its delay plus the tolerance of 50 is strictly below the current
// delay. Against 120, a delay of 60 gives 110 and wins, 70 gives 120 and loses, 100 gives 150 and
// loses. A current member without a usable result loses this protection, so 300 can replace it.
TEST(URLTestGroupTest, ToleranceTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint16_t>> before;  // delays for the first choice
    std::vector<std::pair<std::string, uint16_t>> after;   // then these
    std::string first, then;
  };
  // `after` overwrites only the tags it lists; other delays from `before` stay. In the "fallback
  // never replaces" row no member is usable at the second check, and the choice stays on b
  // although the fallback would be the first member, a.
  const Case cases[] = {
      {"100 does not beat 120", {{"a", 120}}, {{"b", 100}}, "a", "a"},
      {"60 beats 120", {{"a", 120}}, {{"b", 60}}, "a", "b"},
      {"70 + 50 is not below 120", {{"a", 120}}, {{"b", 70}}, "a", "a"},
      {"equal delays: the earlier", {{"a", 80}, {"b", 80}}, {}, "a", "a"},
      {"later member beats earlier by more than tolerance", {{"a", 200}, {"b", 100}}, {}, "b", "b"},
      {"current fails, the next best takes over",
       {{"a", 100}, {"b", 300}},
       {{"a", 65535}},
       "a",
       "b"},
      {"no usable member: fallback to the first", {}, {}, "a", "a"},
      {"a fallback never replaces a choice", {{"b", 100}}, {{"b", 65535}}, "b", "b"},
      {"delay 0 is unusable", {{"a", 0}, {"b", 90}}, {}, "b", "b"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Add("a", 1);
    f.Add("b", 1);
    auto t = *f.Make({"a", "b"});
    ASSERT_TRUE(t->Start().ok());
    // `Start` resolves the members but chooses none, so the tag is empty until the first update
    // check.
    EXPECT_EQ(t->Now(), "") << c.name;
    for (const auto& [tag, d] : c.before) f.SetDelay(tag, d);
    t->group()->PerformUpdateCheck();
    EXPECT_EQ(t->Now(), c.first) << c.name;
    for (const auto& [tag, d] : c.after) f.SetDelay(tag, d);
    t->group()->PerformUpdateCheck();
    EXPECT_EQ(t->Now(), c.then) << c.name;
  }
}

// The TCP and UDP choices are made separately. The 50 ms member wins TCP but does not list "udp",
// so UDP goes to the only member that does, despite its 300 ms.
TEST(URLTestGroupTest, UDPChoiceFollowsNetworks) {
  Fixture f;
  f.Add("tcp-only", 1, {"tcp"});
  f.Add("both", 1);
  auto t = *f.Make({"tcp-only", "both"});
  ASSERT_TRUE(t->Start().ok());
  f.SetDelay("tcp-only", 50);
  f.SetDelay("both", 300);
  t->group()->PerformUpdateCheck();
  EXPECT_EQ(t->group()->selected_tcp()->Tag(), "tcp-only");
  EXPECT_EQ(t->group()->selected_udp()->Tag(), "both");
}

// No delay is set and no test is run, so there is no choice and each dial has to go through
// `Select`. The name "ip" is rejected as unknown before any member is considered.
TEST(URLTestGroupTest, DialNetworkNames) {
  Fixture f;
  f.Add("a", 1, {"tcp"});
  auto t = *f.Make({"a"});
  ASSERT_TRUE(t->Start().ok());
  Destination dest(IPAddr::V4(127, 0, 0, 1), 1);
  auto ip = testing::Run(f.env, t->DialContext(Context(), "ip", dest));
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "unknown network: ip");
  // Without a choice, the name goes to Select as given: no member lists "tcp4".
  auto tcp4 = testing::Run(f.env, t->DialContext(Context(), "tcp4", dest));
  ASSERT_FALSE(tcp4.ok());
  EXPECT_EQ(tcp4.error().message(), "missing supported outbound");
  // The only member lists just "tcp", so packet traffic finds no candidate.
  auto udp = testing::Run(f.env, t->ListenPacket(Context(), dest));
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().message(), "missing supported outbound");
  auto unknown = testing::Run(f.env, t->ForceRecheckOutbound("zz"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Outbound not found");
}

TEST(URLTestGroupTest, FastWinsThenTenFailedDialsMoveToSlow) {
  TestServer fast_server({{"*", Route{204, 50}}});
  TestServer slow_server({{"*", Route{204, 250}}});
  ASSERT_TRUE(fast_server.ready() && slow_server.ready());
  Fixture f;
  auto fast = f.Add("fast", fast_server.port());
  f.Add("slow", slow_server.port());
  auto t = *f.Make({"fast", "slow"}, "http://cp.cloudflare.com/generate_204");
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(t->PostStart().ok());
  ASSERT_TRUE(Eventually([&] { return t->Now() == "fast"; }));
  // The choice can settle on `fast` while `slow` is still being probed. Waiting for the run to end
  // ensures that `slow` has a stored result to take over with, and that no run is in progress when
  // the failures begin.
  ASSERT_TRUE(Eventually([&] { return !t->group()->checking(); }));
  EXPECT_GE(f.logger->Count("QUARN_CHECK "), 2u);

  // Both are needed: `fail` breaks the dials, and the stopped server keeps a later probe from
  // finding the member usable again.
  fast_server.Stop();
  fast->fail = true;
  Destination dest(IPAddr::V4(127, 0, 0, 1), 9);
  // One failed dial counts once, so nine leave the counter one short of the threshold and the
  // choice untouched.
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(testing::Run(f.env, t->DialContext(Context(), "tcp", dest)).ok());
  }
  EXPECT_EQ(f.logger->Count(kRetestLine), 0u);
  EXPECT_EQ(t->Now(), "fast");
  // The tenth failure stores 65535 for `fast` and chooses again. The checks below do not poll, so
  // all of this has to be finished before the dial returns.
  EXPECT_FALSE(testing::Run(f.env, t->DialContext(Context(), "tcp", dest)).ok());
  EXPECT_EQ(f.logger->Count(kRetestLine), 1u);
  EXPECT_EQ(f.env.history->LoadURLTestHistory("fast")->delay, 65535);
  EXPECT_EQ(t->Now(), "slow");
  ASSERT_TRUE(t->Close().ok());
}

// A failed routed connection weighs twice as much as a failed dial: the count goes 2, 4, 6, 8 and
// reaches 10 on the fifth, hence the retest line at `i == 4`. `slow` already has a usable 200 ms
// result, so it can take over directly.
TEST(URLTestGroupTest, FiveRoutedConnectionsReachTheThreshold) {
  TestServer slow_server({{"*", Route{204, 30}}});
  ASSERT_TRUE(slow_server.ready());
  Fixture f;
  auto fast = f.Add("fast", 1);
  f.Add("slow", slow_server.port());
  auto t = *f.Make({"fast", "slow"}, "http://cp.cloudflare.com/generate_204");
  ASSERT_TRUE(t->Start().ok());
  f.SetDelay("fast", 20);
  f.SetDelay("slow", 200);
  t->group()->PerformUpdateCheck();
  ASSERT_EQ(t->Now(), "fast");
  fast->fail = true;
  for (int i = 0; i < 5; ++i) {
    // The group gets the `server` end as the inbound connection; the test keeps the `client` end
    // and closes it once the attempt has failed.
    auto [client, server] = adapter::MakePipe(f.env.pool->executor());
    adapter::InboundContext metadata;
    metadata.destination = Destination(IPAddr::V4(127, 0, 0, 1), 9);
    auto status = testing::Run(f.env, t->NewConnection(Context(), server, metadata));
    EXPECT_FALSE(status.ok());
    client->Close();
    EXPECT_EQ(f.logger->Count(kRetestLine), i == 4 ? 1u : 0u) << i;
  }
  EXPECT_EQ(t->Now(), "slow");
}

TEST(URLTestGroupTest, FailuresWhilePausedAreNotCounted) {
  Fixture f;
  auto a = f.Add("a", 1);
  a->fail = true;
  auto t = *f.Make({"a"});
  ASSERT_TRUE(t->Start().ok());
  Destination dest(IPAddr::V4(127, 0, 0, 1), 9);
  // With no result for any member, `Select` falls back to the first one, so these dials do reach
  // `a` and fail. Three is below the threshold of ten, so the counter keeps its value.
  for (int i = 0; i < 3; ++i) (void)testing::Run(f.env, t->DialContext(Context(), "tcp", dest));
  EXPECT_EQ(t->group()->tcp_failures().Get(true), 3);
  f.env.pause->NetworkPause();
  for (int i = 0; i < 20; ++i) (void)testing::Run(f.env, t->DialContext(Context(), "udp", dest));
  EXPECT_EQ(t->group()->tcp_failures().Get(true), 3);
  // With the network paused the update is logged and dropped without starting a test run.
  t->InterfaceUpdated();
  EXPECT_EQ(f.logger->Count("Kelvane! Network is paused!... returning"), 1u);
}

// The most requests the server had in flight at once.
int MaxInFlight(Env& env, uint16_t port) {
  // The port is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while captures live in the lambda object.
  auto fetch = [](uint16_t port) -> asio::awaitable<int> {
    common::httpclient::Options options;
    options.dialer = std::make_shared<common::ipinfo::testing::LoopbackDialer>(port);
    common::httpclient::Client client(options);
    common::httpclient::Request request;
    request.url = "http://stats.test:" + std::to_string(port) + "/__stats";
    auto response = co_await client.Do(Context(), request);
    // -1 would satisfy the caller's upper bound, but it fails the lower bound of 2, so a failed
    // request cannot pass unnoticed.
    if (!response.ok()) co_return -1;
    co_return nlohmann::json::parse(response->body)["max"].get<int>();
  };
  return testing::Run(env, fetch(port));
}

// All members probe the same server, so its peak of simultaneous requests is the peak of the whole
// run. The 150 ms answers keep probes open long enough to overlap.
TEST(URLTestGroupTest, ThirtyMembersAtMostTenProbesInFlight) {
  TestServer server({{"*", Route{204, 150}}});
  ASSERT_TRUE(server.ready());
  Fixture f;
  std::vector<std::string> tags;
  for (int i = 0; i < 30; ++i) {
    tags.push_back("m" + std::to_string(i));
    f.Add(tags.back(), server.port());
  }
  auto t = *f.Make(tags, "http://cp.cloudflare.com/generate_204");
  ASSERT_TRUE(t->Start().ok());
  auto result = testing::Run(f.env, t->URLTest(Context()));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->size(), 30u);
  int max = MaxInFlight(f.env, server.port());
  EXPECT_LE(max, 10);
  // Probing one by one would give a peak of 1, so this shows that probes really run in parallel.
  EXPECT_GE(max, 2);
  // The first probe to finish sets the choice; the others are within the tolerance.
  EXPECT_NE(t->Now(), "");

  // A second non-forced run skips every member with a fresh usable result.
  auto again = testing::Run(f.env, t->URLTest(Context()));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(URLTestGroupTest, NonUrgentRunWhileAnotherRunsIsRefused) {
  TestServer server({{"*", Route{204, 3000}}});
  ASSERT_TRUE(server.ready());
  Fixture f;
  f.Add("a", server.port());
  auto t = *f.Make({"a"}, "http://cp.cloudflare.com/generate_204");
  ASSERT_TRUE(t->Start().ok());
  // Spawned with a future so that the run proceeds on the pool while the test thread goes on to
  // make the second request.
  auto first = asio::co_spawn(f.env.pool->MakeStrand(), t->URLTest(Context()), asio::use_future);
  // Without this wait the second request could start first and become the run that is accepted.
  ASSERT_TRUE(Eventually([&] { return t->group()->checking(); }));
  auto second = testing::Run(f.env, t->URLTest(Context()));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
  // The refusal did not wait for the running probe (which answers after 3 s).
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Blocks until the slow answer arrives; the refused request must not have disturbed the first
  // run, which still reports its member.
  auto done = first.get();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->size(), 1u);
}

TEST(URLTestGroupTest, UrgentRunsOverlapOnceAndThenWaitFifteenSeconds) {
  TestServer server({{"*", Route{204, 500}}});
  ASSERT_TRUE(server.ready());
  Fixture f;
  auto a = f.Add("a", server.port());
  auto t = *f.Make({"a"}, "http://cp.cloudflare.com/generate_204");
  ASSERT_TRUE(t->Start().ok());
  auto g = t->group();
  auto ordinary = asio::co_spawn(f.env.pool->MakeStrand(), g->URLTestEx(Context(), true, false),
                                 asio::use_future);
  // The ordinary run has to be under way first, otherwise the urgent one would not be an
  // overlapping run.
  ASSERT_TRUE(Eventually([&] { return g->checking(); }));
  // The overlapping urgent run probes too.
  auto urgent = asio::co_spawn(f.env.pool->MakeStrand(), g->URLTestEx(Context(), true, true),
                               asio::use_future);
  // Two dials prove that both runs are probing, so the next urgent request meets a full house.
  ASSERT_TRUE(Eventually([&] { return a->dials.load() >= 2; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::Run(f.env, g->URLTestEx(Context(), true, true)).empty());
  // The limit is below the server's 500 ms answer time, so a request that waited for the newly
  // started probe would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(ordinary.get().size(), 1u);
  EXPECT_EQ(urgent.get().size(), 1u);
  // The background check below applies to the current choice, so there has to be one.
  ASSERT_EQ(t->Now(), "a");

  // Within 15 s of the overlapping run another urgent request is refused at once, yet the
  // current choice is checked again in the background.
  int dials = a->dials.load();
  EXPECT_TRUE(testing::Run(f.env, g->URLTestEx(Context(), true, true)).empty());
  // The run itself returned nothing, so a further dial can only come from the separate check,
  // which may start after the call returns; hence the polling.
  EXPECT_TRUE(Eventually([&] { return a->dials.load() > dials; }));
}

TEST(URLTestGroupTest, SecondLinkIsKeptWhenItFindsAUsableMember) {
  TestServer server({{"*", Route{204}}});
  ASSERT_TRUE(server.ready());
  // Nothing listens on this port, so probes through the first link fail and the group has to try
  // the second.
  uint16_t dead = tarvex::testing::FreePort();
  Fixture f;
  f.Add("a", 0);  // dials the link's own port
  std::string bad = "http://cp.cloudflare.com:" + std::to_string(dead) + "/generate_204";
  std::string good = "http://cp.cloudflare.com:" + std::to_string(server.port()) + "/generate_204";
  auto t = *f.Make({"a"}, "", {bad, good});
  ASSERT_TRUE(t->Start().ok());
  auto result = testing::Run(f.env, t->URLTest(Context()));
  ASSERT_TRUE(result.ok());
  // The index counts from 0, so 1 is the second link, and it stays selected after the run instead
  // of going back to the first.
  EXPECT_EQ(t->group()->current_link_index(), 1u);
  ASSERT_EQ(result->count("a"), 1u);
  EXPECT_TRUE(common::urltest::IsUsable(result->at("a")));
  EXPECT_EQ(t->Now(), "a");
}

TEST(URLTestGroupTest, ReTestLoopRunsWhileInUseAndStopsWhenIdle) {
  TestServer server({{"*", Route{204}}});
  ASSERT_TRUE(server.ready());
  Fixture f;
  f.Add("a", server.port());
  // The interval may not exceed the idle timeout, so both are shortened together: the loop retests
  // about every 100 ms and ends after roughly 300 ms without a `Touch`.
  auto t = *f.Make({"a"}, "http://cp.cloudflare.com/generate_204", {}, 100ms, 300ms);
  ASSERT_TRUE(t->Start().ok());
  t->group()->Touch();  // before PostStart: nothing
  EXPECT_FALSE(t->group()->loop_running());
  ASSERT_TRUE(t->PostStart().ok());
  t->group()->Touch();
  // Checked without polling, so `Touch` has to mark the loop as running before it returns.
  EXPECT_TRUE(t->group()->loop_running());
  ASSERT_TRUE(Eventually([&] { return !t->group()->loop_running(); }, 3s));
  // Stopping for idleness is not final; the next use starts a new loop. After `Close` the flag has
  // to be down at once.
  t->group()->Touch();
  EXPECT_TRUE(t->group()->loop_running());
  ASSERT_TRUE(t->Close().ok());
  EXPECT_FALSE(t->group()->loop_running());
}

// The connection is dialled while `a` is chosen. Marking `a` failed moves the choice to `b`, which
// has to interrupt connections made under the old choice, even though the server behind them still
// works.
TEST(URLTestGroupTest, ChoiceChangeClosesDialledConnections) {
  TestServer server({{"*", Route{204}}});
  ASSERT_TRUE(server.ready());
  Fixture f;
  f.Add("a", server.port());
  f.Add("b", server.port());
  auto t = *f.Make({"a", "b"});
  ASSERT_TRUE(t->Start().ok());
  f.SetDelay("a", 100);
  f.SetDelay("b", 300);
  t->group()->PerformUpdateCheck();
  Destination dest(IPAddr::V4(127, 0, 0, 1), server.port());
  auto plain = testing::Run(f.env, t->DialContext(Context(), "tcp", dest));
  ASSERT_TRUE(plain.ok());
  f.SetDelay("a", 65535);
  t->group()->PerformUpdateCheck();
  ASSERT_EQ(t->Now(), "b");
  // No request was sent, so an open connection would have nothing to read and the call would wait;
  // an error shows that the connection was closed. The stream is passed by value so that the
  // coroutine's frame keeps it alive during the read.
  auto read = [](adapter::StreamPtr conn) -> asio::awaitable<Result<size_t>> {
    uint8_t buf[8];
    co_return co_await conn->ReadSome(buf);
  };
  EXPECT_FALSE(testing::Run(f.env, read(*plain)).ok());
}

}  // namespace
}  // namespace tarvex::outbound::group
