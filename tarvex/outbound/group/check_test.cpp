/*
 * Sends probes through test outbounds to a test server and checks what `CheckOutbound` leaves
 * behind: diagnostics records, stored history and log lines. A probing test builds a `Fixture`
 * with the server's routes, stores an earlier delay where the case needs one, and compares the
 * records in probe order. The diagnostics sink and the IP settings are process-wide, so tests
 * sharing a process must run one after another, and the helpers reset that state between them.
 */
#include "tarvex/outbound/group/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/ipinfo/server_test_support.h"
#include "tarvex/outbound/group/diagnostics.h"
#include "tarvex/outbound/group/internal/group_test_support.h"

namespace tarvex::outbound::group {
namespace {

using common::ipinfo::testing::Route;
using common::ipinfo::testing::TestServer;
using testing::Env;
using ::testing::HasSubstr;
using testing::TestOutbound;

std::optional<common::urltest::History> Stored(uint16_t delay) {
  return common::urltest::History{std::chrono::system_clock::now(), delay, std::nullopt};
}

TEST(CheckOutboundTest, AdaptiveTimeLimits) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<common::urltest::History> history;
    milliseconds want;
  };
  // 0 and 65535 count as unusable and get the default. 50 and 120 both fall under the 200 ms
  // floor, and from 300 on the limit is four times the delay.
  const Case cases[] = {
      {std::nullopt, milliseconds(15000)},  {Stored(0), milliseconds(15000)},
      {Stored(65535), milliseconds(15000)}, {Stored(50), milliseconds(800)},
      {Stored(120), milliseconds(800)},     {Stored(300), milliseconds(1200)},
      {Stored(450), milliseconds(1800)},    {Stored(10000), milliseconds(40000)},
  };
  for (const auto& c : cases) {
    // Prints -1 for the case without history, a value no stored delay can have.
    EXPECT_EQ(ProbeTimeLimit(c.history), c.want) << (c.history ? c.history->delay : -1);
  }
}

// Collects the diagnostics records for one test.
struct Sink {
  // The callback captures `this`, so the object must outlive the checks that report to it. Tests
  // declare it before the `Fixture`, which is therefore destroyed first.
  Sink() {
    SetURLTestDiagnosticSink(
        [this](std::string_view r) {
          std::lock_guard lock(mu);
          // `parse` throws on malformed text, so collecting a record also checks that it is valid
          // JSON.
          records.push_back(nlohmann::json::parse(r));
        },
        "debug");
  }
  // Unregisters the callback before the mutex and vector it uses are destroyed.
  ~Sink() { SetURLTestDiagnosticSink(nullptr, ""); }
  std::vector<nlohmann::json> Records() {
    std::lock_guard lock(mu);
    return records;
  }
  std::mutex mu;
  std::vector<nlohmann::json> records;
};

struct Fixture {
  explicit Fixture(const std::map<std::string, common::ipinfo::testing::Route>& routes)
      : server(routes) {
    SetIPInfoSettings({});  // no outside network: IP look-ups find no service
  }
  // Registers the outbound under its tag first, because `CheckIP` finds its dialer through the
  // router. The null queue makes the look-up a detached task.
  uint16_t Check(std::shared_ptr<TestOutbound> outbound, std::string link) {
    router.outbounds[outbound->Tag()] = outbound;
    return testing::Run(
        env, CheckOutbound(logger, env.ctx, env.history, &router, link, outbound, nullptr));
  }
  // The host is not on the allow-list, so records show these links redacted.
  std::string Link(const std::string& path) {
    return "http://probe.test:" + std::to_string(server.port()) + path;
  }
  TestServer server;
  Env env;
  common::dialer::testing::FakeRouter router;
  std::shared_ptr<testing::Logger> logger = std::make_shared<testing::Logger>();
};

TEST(CheckOutboundTest, FirstProbeWithoutHistory) {
  Sink sink;
  // The route answers after 80 ms, which makes 80 the lower bound for the measured delay.
  Fixture f({{"*", Route{204, 80}}});
  ASSERT_TRUE(f.server.ready());
  auto out = std::make_shared<TestOutbound>("p1", f.server.port());
  uint16_t delay = f.Check(out, f.Link("/generate_204"));
  EXPECT_GE(delay, 80);
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r["timeout_ms"], 15000);
  EXPECT_EQ(r["result"], true);
  EXPECT_EQ(r["error_code"], "none");
  EXPECT_EQ(r["stored_delay_ms"], delay);
  EXPECT_EQ(r["delay_ms"], delay);
  EXPECT_FALSE(r.contains("previous_history"));
  EXPECT_EQ(r["effective_logger_level"], "debug");
  EXPECT_EQ(r["outbound_kind"], "direct");
  EXPECT_EQ(r["outbound_ref"], Sha256Hex("p1"));
  EXPECT_LE(r["effective_timeout_ms"].get<int>(), 15000);
  // The time left is computed just after the deadline is set and truncated, so it may fall a
  // little short of 15000; 100 ms are allowed for that.
  EXPECT_GE(r["effective_timeout_ms"].get<int>(), 14900);
  EXPECT_TRUE(r["configured_target"]["redacted"].get<bool>());
  EXPECT_EQ(f.env.history->LoadURLTestHistory("p1")->delay, delay);
  // `actual_target` sorts first among the keys and so opens the record.
  EXPECT_EQ(f.logger->Count("QUARN_CHECK {\"actual_target\""), 1u);
  EXPECT_EQ(f.logger->Count("outbound new ping p1 = "), 1u);
}

TEST(CheckOutboundTest, UsableHistoryThatTimesOutIsProbedAgainWithFifteenSeconds) {
  Sink sink;
  Fixture f({{"*", Route{204, 900}}});
  ASSERT_TRUE(f.server.ready());
  auto out = std::make_shared<TestOutbound>("p2", f.server.port());
  // A stored 100 gives a limit of 4 * 200 = 800 ms, less than the 900 ms the route takes, so the
  // first probe must time out.
  f.env.history->StoreURLTestHistory("p2", *Stored(100));
  uint16_t delay = f.Check(out, f.Link("/"));
  EXPECT_GE(delay, 900);
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["error_code"], "timeout");
  EXPECT_EQ(records[0]["timeout_ms"], 800);
  EXPECT_EQ(records[0]["stored_delay_ms"], 65535);
  EXPECT_EQ(records[0]["previous_history"]["delay_ms"], 100);
  EXPECT_EQ(records[1]["timeout_ms"], 15000);
  // The first probe's failure is stored before the second one reads the history.
  EXPECT_EQ(records[1]["previous_history"]["delay_ms"], 65535);
  EXPECT_EQ(f.logger->Count("outbound is already connected p2 = 100 set timeout for new urltest "
                            "to 800ms"),
            1u);
}

TEST(CheckOutboundTest, WireGuardIsProbedAgainAfterASlowAnswer) {
  Sink sink;
  // 1100 ms is above the 1000 ms that triggers the repeat and below the limit of 4 * 400 = 1600
  // ms, so the first probe succeeds and is still repeated.
  Fixture f({{"*", Route{204, 1100}}});
  ASSERT_TRUE(f.server.ready());
  auto out = std::make_shared<TestOutbound>("wg", f.server.port(), "wireguard");
  f.env.history->StoreURLTestHistory("wg", *Stored(400));  // 1600 ms limit
  f.Check(out, f.Link("/"));
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["timeout_ms"], 1600);
  // The repeat keeps the first limit, although the history by now holds a delay of 1100 ms or
  // more. Its usable result rules out a third probe.
  EXPECT_EQ(records[1]["timeout_ms"], 1600);
}

TEST(CheckOutboundTest, RefusedDialIsRecordedAsFailure) {
  Sink sink;
  Fixture f({{"*", Route{204}}});
  auto out = std::make_shared<TestOutbound>("dead", f.server.port());
  out->fail = true;
  // With no usable earlier delay the single failure is final. The empty link makes the configured
  // target redacted, while the actual target shows the default probe URL's host.
  EXPECT_EQ(f.Check(out, ""), 65535);
  auto records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["error_code"], "refused");
  EXPECT_EQ(records[0]["delay_ms"], 0);
  EXPECT_EQ(records[0]["result"], false);
  EXPECT_EQ(records[0]["configured_target"]["ref"], Sha256Hex(""));
  EXPECT_EQ(records[0]["actual_target"]["host"], "www.gstatic.com");
  EXPECT_EQ(f.env.history->LoadURLTestHistory("dead")->delay, 65535);
}

TEST(CheckOutboundTest, NoSinkStillLogsTheRecord) {
  // The level text is process-wide too, so it is cleared for the empty value expected below.
  SetURLTestDiagnosticSink(nullptr, "");
  Fixture f({{"*", Route{204}}});
  ASSERT_TRUE(f.server.ready());
  f.Check(std::make_shared<TestOutbound>("p3", f.server.port()), f.Link("/"));
  EXPECT_EQ(f.logger->Count("QUARN_CHECK "), 1u);
  EXPECT_EQ(f.logger->Count("\"effective_logger_level\":\"\""), 1u);
}

TEST(CheckOutboundTest, UsableOutboundGetsItsIPInformation) {
  Fixture f(
      {{"/generate_204", Route{204}}, {"/ip", Route{200, 0, R"({"ip":"203.0.113.9","cc":"NZ"})"}}});
  ASSERT_TRUE(f.server.ready());
  // Must follow the `Fixture`, whose constructor clears these settings and whose server supplies
  // the port.
  SetIPInfoSettings({{}, {{f.Link("/ip"), common::ipinfo::Layout::kLimited1}}});
  auto out = std::make_shared<TestOutbound>("p4", f.server.port());
  ASSERT_TRUE(common::urltest::IsUsable(f.Check(out, f.Link("/generate_204"))));
  // `Check` returns before the detached look-up has finished, so the history is polled.
  EXPECT_TRUE(testing::Eventually([&] {
    auto h = f.env.history->LoadURLTestHistory("p4");
    return h && h->ip_info && h->ip_info->ip == "203.0.113.9";
  }));
  // Drops the service address, which belongs to a server that ends with this test.
  SetIPInfoSettings({});
}

}  // namespace
}  // namespace tarvex::outbound::group
