// The connection check over the real repository, facade and active proxy, the fake core's
// scripted peer playing the group lists, and nginx on the mixed port as the local proxy: the
// evidence of each answer, the time limits on the application clock, the stages' records and a
// change of the server during the history wait.

#include "app/features/connection/check/connection_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/features/proxy/active_proxy_notifier.h"
#include "app/features/proxy/proxy_test_support.h"
#include "tarvex/outbound/socks/socks_test_support.h"

namespace app::features::connection::check {
namespace {

using proxy::testing::GroupJson;
using proxy::testing::ListJson;
using proxy::testing::Member;
using proxy::testing::ProxyBench;
using proxy::testing::Settle;
using proxy::testing::WaitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The check's start time in these tests. A history at kFresh lies 5 seconds after it and counts as
// new, while one at kStale lies an hour before it and does not.
constexpr char kNow[] = "2026-01-01T00:00:00Z";
constexpr char kFresh[] = "2026-01-01T00:00:05Z";
constexpr char kStale[] = "2025-12-31T23:00:00Z";
constexpr char kRecordHead[] = "ConnectionCheckProvider INFO QUARN_CHECK ";

// The main group with `selected` chosen.
std::string MainList(const Member& selected) {
  // The selected server is listed as a member as well, because its type and delay are read from
  // its member entry; the second member leaves the group something else to choose.
  return ListJson({GroupJson("select", selected.Json(), {selected, Member{"other", "vless"}})});
}

// Holds the whole chain from the proxy to the check. The check keeps raw pointers to the active
// proxy and the bench, and the active proxy keeps raw pointers to the bench, so the members are
// declared in that order and destroyed in reverse.
class ConnectionCheckTest : public ::testing::Test {
 protected:
  // The first list holds pages with their bodies, and the second block adds bare status answers.
  // The redirect points at the 204 page, so following it would turn an expected failure into a
  // success.
  ConnectionCheckTest()
      : nginx_({{"large", std::string(5000, 'x')},
                {"hotspot-detect.html",
                 "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
                {"other.html", "<BODY>Success</BODY>"}},
               "location = /generate_204 { return 204; }\n"
               "location = /auth { return 401; }\n"
               "location = /proxy-auth { return 407; }\n"
               "location = /redirect { return 302 http://www.gstatic.com/generate_204; }\n") {}

  // Connected, with the peer playing `list`, the mixed port on `port` (nginx's by default) and
  // the active proxy on its first server.
  void SetUpConnected(const std::string& list, const std::string& url,
                      const std::string& extra_script = "", int port = 0) {
    // A failing ASSERT leaves just this function, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(nginx_.ok());
    ASSERT_TRUE(bench_.Connect(ProxyBench::Lists(list) + extra_script));
    // Port 0 stands for nginx's own port; the tests for a missing or silent proxy pass another
    // one. Both options are set before a check exists, so its first run already sees them.
    bench_.core.options->mixedPort().Notifier().Update(port ? port : nginx_.port());
    bench_.core.options->connectionTestUrl().Notifier().Update(QString::fromStdString(url));
    MakeActiveProxy();
    // The facade's last list comes first; then the peer's.
    ASSERT_TRUE(WaitUntil([&] { return bench_.core.CallCount("MainOutboundsInfo") > 0; }));
    // An empty tag means the peer's selection has not arrived yet, and a check made now would
    // start without a server. The test that selects nothing accepts the empty tag, or this wait
    // would never end for it.
    ASSERT_TRUE(WaitUntil([&] {
      return active_->value() && (selected_tag_optional_ || !active_->value()->tag.empty());
    }));
  }
  void MakeActiveProxy() {
    proxy::ActiveProxyDependencies deps;
    deps.repository = &bench_.repository;
    deps.connection = bench_.connection.get();
    deps.restart_signal = &bench_.core.restart;
    deps.clock = &bench_.core.clock;
    active_ = std::make_unique<proxy::ActiveProxyNotifier>(deps);
  }
  void MakeCheck() {
    ConnectionCheckDependencies deps;
    deps.connection = bench_.connection.get();
    deps.repository = &bench_.repository;
    deps.active_proxy = active_.get();
    deps.options = bench_.core.options.get();
    deps.clock = &bench_.core.clock;
    // The date stays fixed while the bench's clock is advanced, so whether a history is fresh
    // depends on the list alone and not on how far a test moves the timers.
    deps.now_utc = [] { return QDateTime::fromString(kNow, Qt::ISODate); };
    check_ = std::make_unique<ConnectionCheckProvider>(deps);
  }
  bool Settled() {
    // A run publishes kChecking before its result, so having evidence is not yet the end of it.
    return check_->evidence() && check_->evidence()->check != ConnectionCheck::kChecking;
  }
  // The check's records so far.
  std::vector<Json> Records() const {
    std::vector<Json> out;
    for (const std::string& line : bench_.core.log.lines()) {
      // sizeof counts the terminating null, hence the 1 taken off; what follows the head on the
      // line is the record's JSON.
      if (line.rfind(kRecordHead, 0) == 0) out.push_back(Json::parse(line.substr(sizeof(kRecordHead) - 1)));
    }
    return out;
  }
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const Json& record : Records()) out.push_back(record["stage"]);
    return out;
  }
  bool HasStage(const std::string& stage) const {
    const auto stages = Stages();
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
  }
  // Needs at least one record, so call it after a run has been seen to write one.
  Json Last() const { return Records().back(); }

  // Set by the test whose list selects nothing.
  bool selected_tag_optional_ = false;
  tarvex::outbound::socks::testing::Nginx nginx_;
  ProxyBench bench_;
  std::unique_ptr<proxy::ActiveProxyNotifier> active_;
  std::unique_ptr<ConnectionCheckProvider> check_;
};

// Drives one connection through a table of answers. The first row connects; the later rows swap
// the peer's script and the URL and build a new active proxy and a new check on the same bench.
TEST_F(ConnectionCheckTest, EachAnswerGivesItsEvidence) {
  struct Case {
    const char* name;
    std::string url;
    Member server;
    CheckEvidence evidence;
    std::string reason;
    std::string extra_script = "";
  };
  const std::string ok = "http://www.gstatic.com/generate_204";
  // The reason separates two kinds of failure: rows that end with both a fresh history and a probe
  // result keep "fresh_history_and_proxy_result" even when the evidence is unavailable, while an
  // error from the probe or the delay test gives the name of its issue. The extra script starts
  // with a comma because it is appended to the entries of the peer's script.
  const Case cases[] = {
      {"204 through the proxy", ok, {"s1", "vless", 150, kFresh},
       {ConnectionCheck::kVerified, std::nullopt}, "fresh_history_and_proxy_result"},
      {"a protocol the check does not cover", ok, {"s1", "socks", 150, kFresh},
       {ConnectionCheck::kUnknown, std::nullopt}, "fresh_history_and_proxy_result"},
      {"a fresh delay of 0", ok, {"s1", "trojan", 0, kFresh},
       {ConnectionCheck::kUnavailable, std::nullopt}, "fresh_history_and_proxy_result"},
      {"a timed-out delay", ok, {"s1", "vmess", 65000, kFresh},
       {ConnectionCheck::kUnavailable, std::nullopt}, "fresh_history_and_proxy_result"},
      {"407", "http://www.gstatic.com/proxy-auth", {"s1", "vless", 150, kFresh},
       {ConnectionCheck::kUnavailable, ConnectionIssue::kAuthentication}, "authentication"},
      {"401", "http://www.gstatic.com/auth", {"s1", "vless", 150, kFresh},
       {ConnectionCheck::kUnavailable, ConnectionIssue::kAuthentication}, "authentication"},
      {"a body of 5000 bytes", "http://www.gstatic.com/large", {"s1", "vless", 150, kFresh},
       {ConnectionCheck::kUnavailable, ConnectionIssue::kUnknown}, "unknown"},
      {"a redirect, not followed", "http://www.gstatic.com/redirect", {"s1", "vless", 150, kFresh},
       {ConnectionCheck::kUnavailable, std::nullopt}, "fresh_history_and_proxy_result"},
      {"the captive-portal page", "http://captive.apple.com/hotspot-detect.html",
       {"s1", "hysteria2", 150, kFresh}, {ConnectionCheck::kVerified, std::nullopt},
       "fresh_history_and_proxy_result"},
      {"a Success body on another page", "http://captive.apple.com/other.html",
       {"s1", "vless", 150, kFresh}, {ConnectionCheck::kUnavailable, std::nullopt},
       "fresh_history_and_proxy_result"},
      {"user information in the URL, not probed", "http://u:p@www.gstatic.com/generate_204",
       {"s1", "vless", 150, kFresh}, {ConnectionCheck::kUnavailable, std::nullopt},
       "fresh_history_and_proxy_result"},
      {"a refused delay test", ok, {"s1", "vless", 150, kFresh},
       {ConnectionCheck::kUnavailable, ConnectionIssue::kUnknown}, "unknown",
       R"(, "UrlTest": {"error": [2, "outbound group not found: select"]})"},
  };
  // The refused delay test has to stay the last row, since the stages checked after the loop are
  // those its run left in the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check goes before the active proxy it points to. Clearing the log then leaves the
    // records of the current row alone for Last() and Stages().
    check_.reset();
    active_.reset();
    bench_.core.log.Clear();
    if (!bench_.connection->service_running()) {
      ASSERT_NO_FATAL_FAILURE(SetUpConnected(MainList(c.server), c.url, c.extra_script));
    } else {
      // The script is replaced before the new active proxy subscribes, so that the lists it goes
      // on to receive come from this row.
      bench_.Script(ProxyBench::Lists(MainList(c.server)) + c.extra_script);
      bench_.core.options->connectionTestUrl().Notifier().Update(QString::fromStdString(c.url));
      MakeActiveProxy();
      // The tag is "s1" in each row and cannot show that the new list has arrived, so the wait
      // looks at the type and the delay. Two neighbouring rows with the same pair may pass at
      // once, which does no harm because their server is the same.
      ASSERT_TRUE(WaitUntil([&] {
        return active_->value() && active_->value()->type == c.server.type &&
               active_->value()->url_test_delay == c.server.delay;
      }));
    }
    MakeCheck();
    ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
    EXPECT_EQ(*check_->evidence(), c.evidence);
    const Json last = Last();
    EXPECT_EQ(last["stage"], "ui_check_end");
    EXPECT_EQ(last["reason"], c.reason);
  }
  // The refused delay test is the only one that stops before the probe.
  EXPECT_THAT(Stages(), ElementsAre("ui_check_start", "ui_check_end"));
}

// One successful run writes four records. Their keys, their values and the group named in the
// delay test are pinned here, and then a second run is started by hand.
TEST_F(ConnectionCheckTest, TheStagesAreWrittenInOrderWithTheirKeys) {
  ASSERT_NO_FATAL_FAILURE(SetUpConnected(MainList({"s1", "vless", 150, kFresh}),
                                         "http://www.gstatic.com/generate_204"));
  MakeCheck();
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
  EXPECT_EQ(*check_->evidence(), (CheckEvidence{ConnectionCheck::kVerified, std::nullopt}));
  const auto tests = bench_.core.Requests("UrlTest");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0]["group_tag"].toString(), "select");

  const auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_THAT(Stages(), ElementsAre("ui_check_start", "native_rpc_scheduled", "proxy_probe_end",
                                    "ui_check_end"));
  // The keys are compared as a sequence, so the order matters too: this is the order in which they
  // stand in the written line, not an alphabetical one.
  const std::vector<std::string> common = {
      "at",          "stage",         "configured_target", "selected_ref",
      "observed_ref", "selected_kind", "history_at",        "history_delay_ms",
      "elapsed_ms",  "ui_state",      "reason"};
  auto keys = [](const Json& record) {
    std::vector<std::string> out;
    for (const auto& [key, value] : record.items()) out.push_back(key);
    return out;
  };
  // Fields of a single stage come after the common ones, so adding one leaves the start of the
  // record as it was.
  auto with = [&](std::vector<std::string> extra) {
    auto out = common;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  EXPECT_EQ(keys(records[0]), common);
  EXPECT_EQ(keys(records[1]), with({"rpc_timeout_ms"}));
  EXPECT_EQ(keys(records[2]), with({"response_matched", "actual_target", "phase_timeout_ms"}));
  EXPECT_EQ(keys(records[3]), common);

  const Json target = {{"scheme", "http"}, {"host", "www.gstatic.com"}, {"path", "/generate_204"}};
  EXPECT_EQ(records[0]["configured_target"], target);
  EXPECT_EQ(records[0]["ui_state"], "checking");
  EXPECT_EQ(records[0]["selected_ref"], checkReference("s1"));
  EXPECT_EQ(records[0]["observed_ref"], checkReference("s1"));
  EXPECT_EQ(records[0]["selected_kind"], "vless");
  // The list gives the time without a fraction; the record writes it with milliseconds.
  EXPECT_EQ(records[0]["history_at"], "2026-01-01T00:00:05.000Z");
  EXPECT_EQ(records[0]["history_delay_ms"], 150);
  EXPECT_TRUE(records[0]["reason"].is_null());
  EXPECT_EQ(records[1]["rpc_timeout_ms"], 8000);
  // The stages between start and end leave the state null, as they do not change what the user is
  // shown.
  EXPECT_TRUE(records[1]["ui_state"].is_null());
  EXPECT_EQ(records[2]["response_matched"], true);
  EXPECT_EQ(records[2]["actual_target"], target);
  EXPECT_EQ(records[2]["phase_timeout_ms"], 8000);
  EXPECT_EQ(records[3]["ui_state"], "verified");

  // Pull-to-refresh runs the check again, first publishing `checking`.
  std::vector<ConnectionCheck> published;
  // Connected after the first run has settled, so the two entries awaited below both belong to the
  // run that Invalidate() starts.
  QObject::connect(check_.get(), &ConnectionCheckProvider::evidenceChanged,
                   [&] { published.push_back(check_->evidence()->check); });
  check_->Invalidate();
  ASSERT_TRUE(WaitUntil([&] { return published.size() == 2; }));
  EXPECT_THAT(published, ElementsAre(ConnectionCheck::kChecking, ConnectionCheck::kVerified));
  // One delay test from each run: a refresh does not reuse the earlier result.
  EXPECT_EQ(bench_.core.CallCount("UrlTest"), 2);
}

// The URL carries a user name and a password. The probe refuses such a URL without sending a
// request, and the record must not give the URL away either.
TEST_F(ConnectionCheckTest, AUserInformationTargetIsWrittenAsAReference) {
  const std::string url = "http://u:p@www.gstatic.com/generate_204";
  ASSERT_NO_FATAL_FAILURE(SetUpConnected(MainList({"s1", "vless", 150, kFresh}), url));
  MakeCheck();
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
  // A reference computed from the whole URL takes the place of scheme, host and path, so records
  // of the same target can still be matched with each other.
  const Json target = Records()[0]["configured_target"];
  EXPECT_EQ(target, (Json{{"ref", checkReference(url)}, {"redacted", true}}));
  EXPECT_EQ(Records()[2]["response_matched"], false);
  // Goes through the whole log and not just the check's records, because other code that handles
  // the option could write the URL too.
  for (const std::string& line : bench_.core.log.lines()) {
    EXPECT_EQ(line.find("u:p@"), std::string::npos) << line;
  }
}

// The free port has no listener, so the connection is refused at 127.0.0.1. That refusal is what
// becomes kProxyStartup, as opposed to a failure of the target behind the proxy.
TEST_F(ConnectionCheckTest, NothingOnTheMixedPortIsALocalProxyThatDidNotStart) {
  ASSERT_NO_FATAL_FAILURE(SetUpConnected(MainList({"s1", "vless", 150, kFresh}),
                                         "http://www.gstatic.com/generate_204", "",
                                         tarvex::testing::FreePort()));
  MakeCheck();
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
  EXPECT_EQ(*check_->evidence(),
            (CheckEvidence{ConnectionCheck::kUnavailable, ConnectionIssue::kProxyStartup}));
  EXPECT_EQ(Last()["reason"], "proxyStartup");
  EXPECT_EQ(CheckPresentation::Present(*check_->evidence(),
                                       *core::localization::Translations::CreateEnglish()),
            "Local proxy did not start");
}

// The server accepts the connection but never writes, so the request is sent and no response head
// follows. Nothing but the phase limit can end this run.
TEST_F(ConnectionCheckTest, AProxyThatNeverAnswersTimesOutOnTheClock) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (auto* socket = silent.nextPendingConnection()) held.push_back(socket);
  });
  ASSERT_NO_FATAL_FAILURE(SetUpConnected(MainList({"s1", "vless", 150, kFresh}),
                                         "http://www.gstatic.com/generate_204", "",
                                         silent.serverPort()));
  MakeCheck();
  // The request reached the proxy, which says nothing.
  ASSERT_TRUE(WaitUntil([&] { return !held.empty() && held[0]->bytesAvailable() > 0; }));
  Settle();
  // Still checking although real time has passed, because the limit runs on the bench's clock,
  // which has not moved yet.
  EXPECT_EQ(check_->evidence()->check, ConnectionCheck::kChecking);
  // The probe restarts its limit when the request has been sent. The clock stood still until now,
  // so one full kPhaseTimeout is enough to reach the limit armed last.
  bench_.core.clock.Advance(ProxyConnectionProbe::kPhaseTimeout);
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
  EXPECT_EQ(*check_->evidence(),
            (CheckEvidence{ConnectionCheck::kUnavailable, ConnectionIssue::kTimeout}));
  // An error from the probe ends the run directly, so the record of a finished probe is not
  // written.
  EXPECT_FALSE(HasStage("proxy_probe_end"));
}

// The history is an hour older than the check's start and no newer list follows, so the run has to
// use up its whole history wait. It then reports unknown instead of unavailable, even though the
// probe succeeded.
TEST_F(ConnectionCheckTest, NoFreshHistoryWithinTwelveSecondsIsUnknown) {
  ASSERT_NO_FATAL_FAILURE(SetUpConnected(MainList({"s1", "vless", 150, kStale}),
                                         "http://www.gstatic.com/generate_204"));
  MakeCheck();
  // The probe must be over before the clock moves: the 11 seconds below exceed its phase limit of
  // 8 and would otherwise end the run as a timeout.
  ASSERT_TRUE(WaitUntil([&] { return HasStage("proxy_probe_end"); }));
  Settle();
  EXPECT_EQ(check_->evidence()->check, ConnectionCheck::kChecking);
  bench_.core.clock.Advance(std::chrono::seconds(11));
  Settle();
  EXPECT_EQ(check_->evidence()->check, ConnectionCheck::kChecking);
  // Makes 11 + 1 = 12 seconds, exactly kHistoryWait; the assertion before it shows that the wait
  // does not end early.
  bench_.core.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
  EXPECT_EQ(*check_->evidence(), (CheckEvidence{ConnectionCheck::kUnknown, std::nullopt}));
  EXPECT_EQ(Last()["reason"], "history_deadline");
  EXPECT_EQ(Last()["history_timeout_ms"], 12000);
}

TEST_F(ConnectionCheckTest, ASwitchOfTheServerDuringTheHistoryWaitStartsANewRun) {
  // The user picks another server while the check waits for the first one's history: the
  // core's next list, three seconds on, shows the new one with a fresh history.
  const std::string lists = MainList({"s1", "vless", 150, kStale}) + R"(, {"delay": 3}, )" +
                            MainList({"s2", "vless", 120, kFresh});
  ASSERT_NO_FATAL_FAILURE(SetUpConnected(lists, "http://www.gstatic.com/generate_204"));
  MakeCheck();
  ASSERT_TRUE(WaitUntil([&] { return HasStage("proxy_probe_end"); }));
  // The first run's result also counts as settled, so the wait below asks for a higher run count
  // as well; otherwise it could stop between the two runs.
  const int runs = check_->runs();
  ASSERT_TRUE(WaitUntil([&] { return check_->runs() > runs && Settled(); }));
  EXPECT_EQ(*check_->evidence(), (CheckEvidence{ConnectionCheck::kVerified, std::nullopt}));
  const auto records = Records();
  // Two runs of four records each. This test does not advance the application clock, so the first
  // run is ended by the changed selection and not by its deadline.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_THAT(Stages(), ElementsAre("ui_check_start", "native_rpc_scheduled", "proxy_probe_end",
                                    "ui_check_end", "ui_check_start", "native_rpc_scheduled",
                                    "proxy_probe_end", "ui_check_end"));
  EXPECT_EQ(records[3]["reason"], "selection_changed");
  EXPECT_EQ(records[3]["ui_state"], "unknown");
  EXPECT_EQ(records[3]["selected_ref"], checkReference("s1"));
  // The end record shows both sides of the switch: selected_ref keeps the server the run began
  // with, and observed_ref names the one seen when it stopped.
  EXPECT_EQ(records[3]["observed_ref"], checkReference("s2"));
  EXPECT_EQ(records[7]["selected_ref"], checkReference("s2"));
  EXPECT_EQ(records[7]["reason"], "fresh_history_and_proxy_result");
}

// The group has a member but an empty selection. The run waits for a selected server, gives up and
// ends as unknown without asking for a delay test.
TEST_F(ConnectionCheckTest, NoSelectedServerIsAMissingSelection) {
  selected_tag_optional_ = true;
  ASSERT_NO_FATAL_FAILURE(SetUpConnected(ListJson({GroupJson("select", "", {Member{"s1"}})}),
                                         "http://www.gstatic.com/generate_204"));
  MakeCheck();
  // The first evidence shows that the run has begun. Advancing the clock before that would pass
  // the wait for the groups without ending it.
  ASSERT_TRUE(WaitUntil([&] { return check_->evidence().has_value(); }));
  bench_.core.clock.Advance(ConnectionCheckProvider::kGroupsWait);
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }));
  EXPECT_EQ(*check_->evidence(), (CheckEvidence{ConnectionCheck::kUnknown, std::nullopt}));
  EXPECT_EQ(Last()["reason"], "missing_selection");
  EXPECT_EQ(bench_.core.CallCount("UrlTest"), 0);
}

// The bench is never connected here, so building the check must neither publish evidence nor write
// a start record.
TEST_F(ConnectionCheckTest, NothingIsPublishedWhileNotConnected) {
  MakeActiveProxy();
  MakeCheck();
  Settle();
  EXPECT_FALSE(check_->evidence());
  EXPECT_THAT(Records(), IsEmpty());
}

// Calls the rule function directly, without a core or a proxy, and then tries the protocol list
// and the proxy directive the probe is built on.
TEST(ConnectionCheckEvaluationTest, TheRulesInOrder) {
  const QDateTime start = QDateTime::fromString(kNow, Qt::ISODate);
  const QDateTime fresh = start.addSecs(1);
  struct Case {
    std::optional<QDateTime> time;
    int delay;
    bool probe;
    bool supported;
    ConnectionCheck check;
  };
  // Each row differs from a verified one in a single input or sits on a boundary. A history at
  // exactly the start still counts as fresh, 64999 ms is the last accepted delay, and 65000 and 0
  // both fail. The first row has a good delay and a good probe, which shows that an unsupported
  // protocol outweighs them.
  const Case cases[] = {
      {fresh, 150, true, false, ConnectionCheck::kUnknown},
      {start.addSecs(-1), 150, true, true, ConnectionCheck::kUnknown},
      {std::nullopt, 150, true, true, ConnectionCheck::kUnknown},
      {start, 150, true, true, ConnectionCheck::kVerified},
      {fresh, 64999, true, true, ConnectionCheck::kVerified},
      {fresh, 65000, true, true, ConnectionCheck::kUnavailable},
      {fresh, 0, true, true, ConnectionCheck::kUnavailable},
      {fresh, 150, false, true, ConnectionCheck::kUnavailable},
  };
  for (const Case& c : cases) {
    const auto evidence = evaluateConnectionCheck(c.time, c.delay, c.probe, c.supported, start);
    EXPECT_EQ(evidence.check, c.check) << c.delay << " " << c.probe << " " << c.supported;
    // This function sets no issue; an issue comes from an error in one of the stages.
    EXPECT_FALSE(evidence.issue);
  }
  for (const char* type : {"vless", "vmess", "trojan", "shadowsocks", "hysteria", "hysteria2",
                           "tuic", "wireguard"}) {
    EXPECT_TRUE(IsCheckedProtocol(type)) << type;
  }
  // Matching is exact, so a plain proxy type, a group type and an empty type are all refused.
  for (const char* type : {"socks", "http", "direct", "selector", ""}) {
    EXPECT_FALSE(IsCheckedProtocol(type)) << type;
  }
  EXPECT_EQ(proxyDirective(2334), "PROXY 127.0.0.1:2334");
  // A round trip: the directive written for port 2334 must parse back to the same host and port,
  // and a directive of another form gives no proxy.
  const auto proxy = ProxyFromDirective(proxyDirective(2334));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(proxy->hostName(), "127.0.0.1");
  EXPECT_EQ(proxy->port(), 2334);
  EXPECT_FALSE(ProxyFromDirective("DIRECT"));
}

// Uses a real listener as the proxy, so that a request sent by mistake would show up as a pending
// connection.
TEST(ProxyConnectionProbeTest, UrlsThatAreNotProbedAnswerFalseWithoutARequest) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  ProxyConnectionProbe probe;
  for (const char* url : {"ftp://www.gstatic.com/generate_204", "file:///etc/passwd",
                          "http://user@www.gstatic.com/generate_204", "not a url", ""}) {
    // The result must hold a bool and not an error: an unsuitable URL is a plain "no", even though
    // the port is usable.
    const ProbeResult result = QCoro::waitFor(probe.check(url, listener.serverPort()));
    ASSERT_TRUE(std::holds_alternative<bool>(result)) << url;
    EXPECT_FALSE(std::get<bool>(result)) << url;
  }
  Settle();
  EXPECT_FALSE(listener.hasPendingConnections());
  // Nothing on the port: the local proxy is not there.
  const uint16_t free_port = tarvex::testing::FreePort();
  const ProbeResult refused =
      QCoro::waitFor(probe.check("http://www.gstatic.com/generate_204", free_port));
  ASSERT_TRUE(std::holds_alternative<CheckError>(refused));
  EXPECT_EQ(connectionIssue(std::get<CheckError>(refused)), ConnectionIssue::kProxyStartup);
  probe.Close();
  EXPECT_TRUE(probe.closed());
}

}  // namespace
}  // namespace app::features::connection::check
