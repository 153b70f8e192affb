// The core facade against the fake core library and its scripted python3-grpcio peer, with the
// application clock run by hand.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/quarnvpncore/core_service.h"
#include "app/testing/event_loop.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::quarnvpncore {
namespace {

using model::ConnectionFailure;
using model::CoreAlert;
using model::CoreStatus;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using app::testing::WaitUntil;

// Runs the real service against a copy of the fake core library. Tests steer it through three
// channels: the script file says how the peer answers, the record file tells which calls arrived,
// and the manual clock moves timers. Delays in a script pass in real time, so they are waited for
// with the event loop and not with the clock.
class CoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_path_ = dir_.File("libquarnvpn-core.so");
    // Each test loads its own copy from its temporary directory. Both wrappers below get this same
    // path, so that settings made through the fake concern the library the service calls.
    std::filesystem::copy_file(QUARN_FAKE_CORE, library_path_);
    library_ = std::make_unique<gen::QuarnVPNCoreNativeLibrary>(library_path_);
    fake_ = std::make_unique<quarn_fake_core::FakeCore>(library_path_);
    // A fatal failure here skips the test body, but TearDown still runs; resetting the null
    // service there is harmless.
    ASSERT_TRUE(fake_->ok());
    fake_->Set("record", dir_.File("record.jsonl"));
    fake_->Set("script", dir_.File("script.json"));
    // An empty script puts the file in place before anything can read it.
    Script("{}");
    for (const char* sub : {"base", "work", "tmp"}) std::filesystem::create_directories(dir_.File(sub));

    CoreServiceDependencies deps;
    deps.folders = [this] {
      return core::directories::AppDirectories{QString::fromStdString(dir_.File("base")),
                                               QString::fromStdString(dir_.File("work")),
                                               QString::fromStdString(dir_.File("tmp"))};
    };
    deps.debug_mode = [] { return false; };
    deps.show_error_toast = [this](const std::string& text) { toasts_.push_back(text); };
    deps.restart_signal = &restart_;
    deps.clock = &clock_;
    // The port is a free one picked per test, and the interface gets the same clock as the
    // service, so one Advance moves the timers of both.
    service_ = std::make_unique<QuarnVPNCoreService>(
        std::make_unique<CoreInterfaceDesktop>(*library_, tarvex::testing::FreePort(), clock_),
        std::move(deps));
  }
  void TearDown() override {
    // The service goes while the clock, the library and the toast list it was given still exist;
    // the events left in the queue are then run before those members are destroyed.
    service_.reset();
    QCoreApplication::processEvents();
  }

  // Replaces the whole script and merges nothing: a method set earlier and missing from the new
  // text loses its scripted answer. Tests rely on calls made after the change seeing the new
  // script.
  void Script(const std::string& json) {
    tarvex::testing::WriteText(dir_.File("script.json"), json);
  }
  // The methods the peer was called with, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    const std::string text = tarvex::testing::ReadText(dir_.File("record.jsonl"));
    // The record holds one JSON object per line. Skipping empty parts keeps the final newline from
    // counting as a call.
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts)) {
      out.push_back(QJsonDocument::fromJson(line.toUtf8()).object()["method"].toString().toStdString());
    }
    return out;
  }
  // Counts from the start of the test, across script changes, so later checks compare with a count
  // taken beforehand.
  int CallCount(const std::string& method) const {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), method));
  }
  bool Logged(const std::string& line) const { return log_.Has("QuarnVPNCoreService " + line); }
  // The tails of the status listener's retry lines ("in 1s…"), in order.
  std::vector<std::string> Retries() const {
    const std::string head = "QuarnVPNCoreService INFO Retrying 'bgStatusListener' ";
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test.
      if (line.rfind(head, 0) == 0) out.push_back(line.substr(head.size()));
    }
    return out;
  }

  void SetUpBridge() { ASSERT_EQ(QCoro::waitFor(service_->Setup()), std::nullopt); }
  // Starts with the current generation, so the start is not voided as stale. The outer result
  // carries lifecycle errors and the inner optional a connection failure. An outer error also
  // comes back as nullopt, but the EXPECT has by then failed the test.
  std::optional<ConnectionFailure> StartCore() {
    auto started = QCoro::waitFor(
        service_->Start("/tmp/config.json", "profile", false, service_->lifecycle().generation()));
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? *started : std::nullopt;
  }

  app::testing::ScopedLogRecorder log_;
  tarvex::testing::TempDir dir_;
  std::string library_path_;
  std::unique_ptr<gen::QuarnVPNCoreNativeLibrary> library_;
  std::unique_ptr<quarn_fake_core::FakeCore> fake_;
  app::testing::ManualClock clock_;
  CoreRestartSignal restart_;
  std::vector<std::string> toasts_;
  // Declared last and so destroyed first, before the members it points to.
  std::unique_ptr<QuarnVPNCoreService> service_;
};

TEST_F(CoreServiceTest, StopsShareOneRunAndStartsAreRefusedAroundThem) {
  SetUpBridge();
  // The half second keeps the first stop in flight while the second stop and the start below are
  // issued.
  Script(R"({"Stop": {"delay": 0.5, "response": {"message_type": "ALREADY_STOPPED"}}})");
  std::vector<CoreStatus> published;
  auto watch = service_->WatchStatus([&](const CoreStatus& s) { published.push_back(s); });
  // Drops whatever the watch delivered on subscribing, so that only changes made around the stop
  // are left to count.
  published.clear();

  const uint64_t before = service_->lifecycle().generation();
  // Tasks run eagerly up to their first suspension, so both stops are under way before either is
  // awaited.
  auto first = service_->Stop();
  auto second = service_->Stop();
  // A start while the stop runs, and one prepared before it, are voided.
  auto during = QCoro::waitFor(service_->Start("/c", "n", false, before));
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(*during, ConnectionFailure::Unexpected("Connection cancelled during cleanup"));
  EXPECT_EQ(QCoro::waitFor(std::move(first)), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(std::move(second)), std::nullopt);
  EXPECT_EQ(CallCount("Stop"), 1);
  // Two calls move the generation by one, not two: the second stop joined the first.
  EXPECT_EQ(service_->lifecycle().generation(), before + 1);
  // The status was the plain stopped one: nothing was published around the stop.
  EXPECT_TRUE(published.empty());
  // The stop is over by now, yet the start is still refused, because its generation is one behind
  // the current one.
  auto stale = QCoro::waitFor(service_->Start("/c", "n", false, before));
  EXPECT_EQ(*stale, ConnectionFailure::Unexpected("Connection cancelled during cleanup"));

  // A start while a start runs is refused by the lifecycle.
  Script(R"({"Start": {"delay": 0.5}})");
  auto running = service_->Start("/c", "n", false, service_->lifecycle().generation());
  auto refused = QCoro::waitFor(service_->Start("/c", "n", false, service_->lifecycle().generation()));
  // This refusal is an error of the outer result, unlike the cancelled starts above, which are ok
  // results holding a failure.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Core lifecycle operation is already in progress");
  auto ran = QCoro::waitFor(std::move(running));
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(*ran, std::nullopt);
  EXPECT_TRUE(service_->health_check_running());
}

TEST_F(CoreServiceTest, RefusedStartsGiveTheirFailures) {
  SetUpBridge();
  Script(R"({"Start": {"error": [2, "instance already started"]}})");
  const int restarts = restart_.value();
  // Code 2 is UNKNOWN in gRPC; the failure text joins that name with the peer's message.
  EXPECT_EQ(StartCore(), ConnectionFailure::Unexpected(
                             "failed to start background core: UNKNOWN instance already started"));
  EXPECT_EQ(service_->status(), CoreStatus::Starting());
  EXPECT_EQ(restart_.value(), restarts + 1);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("failed to start bg core: gRPC Error (code: 2")));

  ASSERT_EQ(QCoro::waitFor(service_->Stop()), std::nullopt);
  // Here the call itself succeeds and the refusal is in the response. The mixed-case text must
  // still be recognised as a missing privilege.
  Script(R"({"Start": {"response": {"message_type": "START_SERVICE", "message": "Access DENIED"}}})");
  EXPECT_EQ(StartCore(), ConnectionFailure::MissingPrivilege());
  EXPECT_EQ(service_->status(),
            CoreStatus::Stopped(CoreAlert::kMissingPrivilege,
                                "failed to start core START_SERVICE Access DENIED"));
  EXPECT_FALSE(service_->health_check_running());

  // Code 14 is UNAVAILABLE. It gets a fixed text, and the peer's own message does not appear in
  // it.
  Script(R"({"Start": {"error": [14, "connection refused"]}})");
  EXPECT_EQ(StartCore(), ConnectionFailure::Unexpected("background core is not started yet!"));
}

TEST_F(CoreServiceTest, AFailedStopPutsThePreviousStatusBack) {
  SetUpBridge();
  // The hold keeps the stream open after STARTED, so no stream end disturbs the status before the
  // stop.
  Script(R"({"CoreInfoListener": {"responses": [{"core_state": "STARTED"}], "hold": true}})");
  auto watch = service_->WatchStatus([](const CoreStatus&) {});
  ASSERT_TRUE(WaitUntil([&] { return service_->status() == CoreStatus::Started(); }));
  Script(R"({"Stop": {"response": {"message_type": "UNEXPECTED_ERROR", "message": "busy"}}})");
  EXPECT_EQ(QCoro::waitFor(service_->Stop()), "busy");
  EXPECT_EQ(service_->status(), CoreStatus::Started());
  EXPECT_FALSE(service_->listening("bgStatusListener"));  // stays cancelled

  // With an empty message, the code's name, INTERNAL for 13, is all the text has to show.
  Script(R"({"Stop": {"error": [13, ""]}})");
  EXPECT_EQ(QCoro::waitFor(service_->Stop()), "Core cleanup failed (INTERNAL)");
  EXPECT_TRUE(Logged("ERROR failed to stop bg core: Core cleanup failed (INTERNAL)"));

  // After the exit flag and a successful stop, stops no longer reach the core.
  Script("{}");
  service_->PrepareForExit();
  EXPECT_EQ(QCoro::waitFor(service_->Stop()), std::nullopt);
  // Taken after the first successful stop, so the comparison covers the second one alone.
  const int stops = CallCount("Stop");
  EXPECT_EQ(QCoro::waitFor(service_->Stop()), std::nullopt);
  EXPECT_EQ(CallCount("Stop"), stops);
  EXPECT_EQ(QCoro::waitFor(service_->Setup()), "Bridge is shutting down");
}

TEST_F(CoreServiceTest, TheStatusListenerBacksOffAndStopsRetryingAfterAStop) {
  // The first stream brings STARTED, then fails; later ones fail at once.
  Script(R"({"CoreInfoListener": {"responses": [{"core_state": "STARTED"}],
                                 "end_error": [13, "broken"]}})");
  SetUpBridge();
  // The retry line shows that the wait has been announced; advancing the clock before it could
  // miss the timer.
  ASSERT_TRUE(WaitUntil([&] { return Retries().size() == 1; }));
  EXPECT_EQ(Retries().back(), "in 1s\u2026");
  EXPECT_EQ(service_->status(), CoreStatus::Started());
  Script(R"({"CoreInfoListener": {"error": [13, "broken"]}})");
  int seconds = 1;
  // Each pass advances by the wait last announced and expects the next one: after 1s comes 2, then
  // 4, 8 and 16. Doubling 16 would give 32, but the wait is capped at 30 and stays there.
  for (int want : {2, 4, 8, 16, 30, 30}) {
    // Counted before the clock moves, so a retry line written during Advance is not missed.
    const size_t retries = Retries().size();
    clock_.Advance(std::chrono::seconds(seconds));
    ASSERT_TRUE(WaitUntil([&] { return Retries().size() == retries + 1; }));
    EXPECT_EQ(Retries().back(), "in " + std::to_string(want) + "s\u2026");
    seconds = want;
  }
  EXPECT_TRUE(Logged("ERROR gRPC stream error in 'bgStatusListener': gRPC Error (code: 13, "
                     "codeName: INTERNAL, message: broken)"));

  // One message resets the sequence to a second.
  Script(R"({"CoreInfoListener": {"responses": [{"core_state": "STARTED"}],
                                 "end_error": [13, "broken"]}})");
  const size_t retries = Retries().size();
  clock_.Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return Retries().size() == retries + 1; }));
  EXPECT_EQ(Retries().back(), "in 1s\u2026");

  // A stop during the pending retry: the listener does not come back.
  Script(R"({"CoreInfoListener": {"hold": true}})");
  // The pending wait is 1s, and the script would hold a returning stream open, so a listener that
  // came back would show both in the call count and in listening().
  ASSERT_EQ(QCoro::waitFor(service_->Stop()), std::nullopt);
  const int calls = CallCount("CoreInfoListener");
  clock_.Advance(1s);
  QCoreApplication::processEvents();
  // The peer is a separate process and needs real time to record a call. Nothing is expected to
  // arrive, so there is no condition to wait for.
  QThread::msleep(100);
  QCoreApplication::processEvents();
  EXPECT_EQ(CallCount("CoreInfoListener"), calls);
  EXPECT_FALSE(service_->listening("bgStatusListener"));
}

TEST_F(CoreServiceTest, ASilentCoreFailsTheHealthCheck) {
  // The listener stream stays open without a message, so nothing moves the status on from
  // starting.
  Script(R"({"CoreInfoListener": {"hold": true}, "GetSystemInfo": {"hold": true}})");
  SetUpBridge();
  ASSERT_EQ(StartCore(), std::nullopt);
  ASSERT_TRUE(service_->health_check_running());
  // Still starting: the tick does nothing.
  clock_.Advance(30s);
  QCoreApplication::processEvents();
  QThread::msleep(100);
  QCoreApplication::processEvents();
  EXPECT_EQ(CallCount("GetSystemInfo"), 0);

  Script(R"({"CoreInfoListener": {"responses": [{"core_state": "STARTED"}], "hold": true},
             "GetSystemInfo": {"hold": true}})");
  auto watch = service_->WatchStatus([](const CoreStatus&) {});
  ASSERT_TRUE(WaitUntil([&] { return service_->status() == CoreStatus::Started(); }));
  clock_.Advance(30s);
  // Waits until the check's call is at the peer, so that the next step runs out the check's time
  // and not the wait for a tick.
  ASSERT_TRUE(WaitUntil([&] { return CallCount("GetSystemInfo") == 1; }));
  EXPECT_EQ(service_->lifecycle().validation_count(), 1u);
  // The held call never answers, so the check ends by its time limit, measured on the manual
  // clock.
  clock_.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return service_->status().IsPlainStopped(); }));
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("QuarnVPNCoreService WARNING health check FAILED \u2014 "
                                               "core may be unresponsive: ")));
  EXPECT_FALSE(service_->health_check_running());
  // The failed check must give back its validation, which was counted as 1 while it ran.
  EXPECT_EQ(service_->lifecycle().validation_count(), 0u);
}

TEST_F(CoreServiceTest, AStopCancelsARunningUrlTestFirst) {
  // Three real seconds leave the stop ample time to find the test still running.
  Script(R"({"UrlTest": {"delay": 3}})");
  SetUpBridge();
  // Before a start the test is refused locally: the count of 1 awaited below belongs to the second
  // call alone.
  EXPECT_EQ(*QCoro::waitFor(service_->UrlTest("auto")), "Validation is inactive");
  ASSERT_EQ(StartCore(), std::nullopt);
  auto test = service_->UrlTest("auto");
  ASSERT_TRUE(WaitUntil([&] { return CallCount("UrlTest") == 1; }));
  auto stop = service_->Stop();
  auto result = QCoro::waitFor(std::move(test));
  // Cancellation is a text inside an ok result, not an error.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "Validation cancelled during Disconnect");
  // The stop reached the core only once the test had been cancelled.
  EXPECT_EQ(CallCount("Stop"), 0);
  EXPECT_EQ(QCoro::waitFor(std::move(stop)), std::nullopt);
  EXPECT_EQ(CallCount("Stop"), 1);
}

TEST_F(CoreServiceTest, LogsAreKeptAndWrittenLineByLine) {
  std::string items;
  for (int i = 0; i < 300; ++i) {
    // The comma after each item is valid JSON only because the ERROR item follows the last one.
    items += R"({"level": "INFO", "message": "line )" + std::to_string(i) + R"("},)";
  }
  items += R"({"level": "ERROR", "message": "first\nsecond\nthird"})";
  Script(R"({"LogListener": {"responses": [)" + items + R"(], "hold": true}})");
  SetUpBridge();
  ASSERT_TRUE(WaitUntil([&] { return service_->kept_logs().size() == 300 &&
                                     service_->kept_logs().back().message() == "first\nsecond\nthird"; }));
  EXPECT_EQ(service_->kept_logs().front().message(), "line 1");
  // One kept message with line breaks becomes three log lines, each with the level in front.
  EXPECT_TRUE(Logged("ERROR first"));
  EXPECT_TRUE(Logged("ERROR second"));
  EXPECT_TRUE(Logged("ERROR third"));
  EXPECT_TRUE(Logged("INFO line 299"));

  size_t seen = 0;
  auto watch = service_->WatchLogs([&](const std::deque<qcore::LogMessage>& logs) { seen = logs.size(); },
                                   [] {});
  // No events are processed in between: the watch hands over the kept list while subscribing.
  EXPECT_EQ(seen, 300u);
  service_->ClearLogs();
  EXPECT_TRUE(service_->kept_logs().empty());
}

TEST_F(CoreServiceTest, OptionsToAnUnreachableCoreSucceedAndGroupsReplayTheirLastList) {
  SetUpBridge();
  Script(R"({"ChangeQuarnVPNSettings": {"error": [14, "down"]},
             "MainOutboundsInfo": {"responses": [{"items": [{"tag": "select"}]}], "hold": true},
             "OutboundsInfo": {"responses": [{"items": []}], "hold": true}})");
  // An unavailable core (code 14) counts as success for options and leaves only a DEBUG line.
  auto changed = QCoro::waitFor(service_->ChangeOptions({}));
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(*changed, std::nullopt);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("QuarnVPNCoreService DEBUG background core is not "
                                               "started yet! ")));

  std::vector<size_t> first, second;
  auto a = service_->WatchActiveGroups([&](const auto& groups) { first.push_back(groups.size()); },
                                       [](const grpc::Status&) {}, [] {});
  ASSERT_TRUE(WaitUntil([&] { return first.size() == 2; }));
  // The first watcher gets an empty list, then the one with a single group.
  EXPECT_THAT(first, ElementsAre(0u, 1u));
  auto b = service_->WatchActiveGroups([&](const auto& groups) { second.push_back(groups.size()); },
                                       [](const grpc::Status&) {}, [] {});
  // Checked without waiting, since a later watcher gets the last list at once, here with size 1.
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), 1u);

  // A list without groups is "none"; a stop ends every session stream.
  std::vector<bool> group_values;
  bool ended = false;
  auto g = service_->WatchGroup([&](const auto& group) { group_values.push_back(group.has_value()); },
                                [](const grpc::Status&) {}, [&] { ended = true; });
  ASSERT_TRUE(WaitUntil([&] { return group_values.size() == 1; }));
  EXPECT_FALSE(group_values[0]);
  ASSERT_EQ(QCoro::waitFor(service_->Stop()), std::nullopt);
  EXPECT_TRUE(ended);
}

TEST_F(CoreServiceTest, InitShowsASetupFailureAndCloseBridgeRunsOnce) {
  fake_->Set("setup_result", "listen tcp 127.0.0.1:18078: bind: address already in use");
  std::vector<CoreStatus> published;
  auto watch = service_->WatchStatus([&](const CoreStatus& s) { published.push_back(s); });
  QCoro::waitFor(service_->Init());
  EXPECT_THAT(toasts_, ElementsAre("listen tcp 127.0.0.1:18078: bind: address already in use"));
  // The failed setup publishes nothing beyond the single default status.
  EXPECT_THAT(published, ElementsAre(CoreStatus()));

  // A failed Init does not bar another one; with the result cleared, the same service sets up.
  fake_->Unset("setup_result");
  const int restarts = restart_.value();
  QCoro::waitFor(service_->Init());
  EXPECT_TRUE(Logged("INFO QuarnVPN-core setup done"));
  EXPECT_EQ(restart_.value(), restarts + 1);

  auto first = service_->CloseBridge();
  auto second = service_->CloseBridge();
  EXPECT_TRUE(QCoro::waitFor(std::move(first)).ok());
  EXPECT_TRUE(QCoro::waitFor(std::move(second)).ok());
  // Both closes succeed, but the library's cleanup is called once.
  EXPECT_EQ(fake_->Count("cleanup"), 1);
  EXPECT_EQ(QCoro::waitFor(service_->Setup()), "Bridge is shutting down");
}

}  // namespace
}  // namespace app::quarnvpncore
