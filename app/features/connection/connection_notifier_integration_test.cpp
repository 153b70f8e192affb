// The connection state machine over the real repository, the core facade and the fake core's
// scripted peer: the status it follows and logs, toggles, the consent after forced clean-ups,
// the single-call guard, reconnects on profile and list changes, and the alerts it shows; the
// wrapper with the options watcher it keeps, and the screens' view of the connection.

#include "app/features/connection/connection_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/application/vpn/use_cases.h"
#include "app/features/connection/connection_wrapper.h"
#include "app/core/logger/logger_controller.h"
#include "app/infrastructure/vpn/connection_repository.h"
#include "app/infrastructure/vpn/connection_test_support.h"

namespace app::features::connection {
namespace {

using core::haptic::Impact;
using core::notification::ErrorPair;
using infrastructure::vpn::testing::Profile;
using infrastructure::vpn::testing::Settle;
using infrastructure::vpn::testing::WaitUntil;
using settings::model::ServiceMode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Kind = ConnectionStatus::Kind;

// The status stream is held open with no scripted responses, so no STARTED ever comes from it: a
// connect made under this script stays in kConnecting.
constexpr char kHeld[] = R"({"CoreInfoListener": {"hold": true}})";
// One STARTED as soon as the stream opens, then the stream stays open. It affects streams opened
// after it is scripted, so when a test sets it matters.
constexpr char kStarted[] =
    R"({"CoreInfoListener": {"responses": [{"core_state": "STARTED"}], "hold": true}})";

// A free coroutine that takes the pair by value, so the pair lives in the coroutine's own frame.
// QCoro tasks start running when called, so the alert is recorded even if the caller keeps the
// task without awaiting it.
QCoro::Task<void> RecordAlert(std::vector<ErrorPair>* alerts, ErrorPair pair) {
  alerts->push_back(std::move(pair));
  co_return;
}

// Wires the notifier to real use cases over a bench with a scripted core, and records its alerts
// and haptics. The dependencies are raw pointers into the fixture's members, so those must outlive
// the notifier.
class ConnectionNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_.Script(kHeld);
    // Set before the notifier exists, so that tests start with a profile to connect with and a
    // later Set is a change from p1. Without a profile a connect ends in InvalidConfig before it
    // reaches the core.
    bench_.active_profile.Set(Profile("p1", "One"));
    ConnectionNotifierDependencies deps;
    deps.repository = bench_.repository.get();
    deps.connect = &connect_;
    deps.disconnect = &disconnect_;
    deps.reconnect = &reconnect_;
    deps.service_mode = &bench_.options->serviceMode();
    deps.preferences = &preferences_;
    deps.active_profile = &bench_.active_profile;
    deps.restart_signal = &bench_.restart;
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.show_alert = [this](ErrorPair pair) { return RecordAlert(&alerts_, std::move(pair)); };
    deps.haptic = [this](Impact impact) { haptics_.push_back(impact); };
    notifier_ = std::make_unique<ConnectionNotifier>(std::move(deps));
  }
  void TearDown() override {
    // Work still pending gets a chance to run while the notifier and its dependencies exist; the
    // notifier is then destroyed ahead of the members it points to.
    Settle(5);
    notifier_.reset();
  }

  // The bridge set up, as start-up does: the plain stopped status arrives.
  void SetUpCore() {
    ASSERT_EQ(QCoro::waitFor(bench_.repository->Setup()), std::nullopt);
    ASSERT_TRUE(WaitUntil([&] { return state().Is(Kind::kDisconnected); }));
  }
  // A connect from the home button that the core follows to STARTED.
  void ConnectFully() {
    // Counted relative to earlier starts, so the helper can be used more than once in a test: on a
    // second connect it waits for the count to go from 1 to 2.
    const int starts = bench_.CallCount("Start");
    // The delay keeps Start pending long enough to swap the script below. This also replaces
    // whatever the test scripted before, including a Start error or a failing Stop.
    bench_.Script(R"({"Start": {"delay": 0.3}, "CoreInfoListener": {"hold": true}})");
    // Kept rather than awaited here: waiting would let the start finish, and its status stream
    // open, while the script still has no STARTED in it.
    auto toggle = notifier_->ToggleConnection(true);
    ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Start") == starts + 1; }));
    // The status stream opened after the start reports the core started.
    bench_.Script(kStarted);
    QCoro::waitFor(std::move(toggle));
    // The end of the toggle does not by itself mean connected; service_running turns true when the
    // STARTED status reaches the notifier.
    ASSERT_TRUE(WaitUntil([&] { return notifier_->service_running(); }));
  }
  const ConnectionState& state() const { return notifier_->state(); }
  bool StartedByUser() { return preferences_.startedByUser().Read(); }
  void Toggle(bool explicit_connect) {
    QCoro::waitFor(notifier_->ToggleConnection(explicit_connect));
  }

  // Declaration order matters: the members below are built from references to the bench or to each
  // other, and notifier_, which points to them, comes last.
  infrastructure::vpn::testing::ConnectionBench bench_;
  core::preferences::Preferences preferences_{bench_.store};
  infrastructure::vpn::ConnectionVpnRepository vpn_{*bench_.repository};
  application::vpn::ConnectUseCase connect_{vpn_};
  application::vpn::DisconnectUseCase disconnect_{vpn_};
  application::vpn::ReconnectUseCase reconnect_{vpn_};
  std::vector<ErrorPair> alerts_;
  std::vector<Impact> haptics_;
  std::unique_ptr<ConnectionNotifier> notifier_;
};

TEST_F(ConnectionNotifierTest, AFullConnectIsLoggedWithItsRecords) {
  auto file = std::make_shared<core::logger::FileLogPrinter>(bench_.dir.File("app.log"));
  core::logger::SetRootPrinter(file);
  // Before the first status nothing happens.
  EXPECT_EQ(state().form, ConnectionState::Form::kLoading);
  // In kLoading the toggle neither connects nor disconnects, so even an explicit press leaves the
  // core without a single record.
  Toggle(true);
  EXPECT_THAT(bench_.Records(), IsEmpty());

  SetUpCore();
  ConnectFully();
  EXPECT_THAT(bench_.Calls(), ElementsAre("ChangeQuarnVPNSettings", "Start"));
  EXPECT_TRUE(StartedByUser());
  EXPECT_THAT(haptics_, ElementsAre(Impact::kLight, Impact::kHeavy));
  EXPECT_THAT(alerts_, IsEmpty());
  // The printer is finished with before the file is read back.
  file->Dispose();

  const std::string log = tarvex::testing::ReadText(bench_.dir.File("app.log"));
  const size_t connecting = log.find("ConnectionNotifier: connection status: CONNECTING");
  // The text before the word keeps the match exact: "status: CONNECTED" is found neither in
  // "status: CONNECTING" nor in "status: DISCONNECTED". The position compared below is therefore
  // that of the real connected line.
  const size_t connected = log.find("ConnectionNotifier: connection status: CONNECTED");
  ASSERT_NE(connecting, std::string::npos);
  ASSERT_NE(connected, std::string::npos);
  EXPECT_LT(connecting, connected);

  // Takes each log line with the QUARN_CHECK mark, cuts everything up to and including the mark,
  // and has jq print the keys of the remaining JSON object. keys_unsorted keeps the order in which
  // they were written, and -c puts each array on one line. The shell, grep, sed and jq must be
  // present where the test runs.
  const std::string command = "cd '" + bench_.dir.path() +
                              "' && grep QUARN_CHECK app.log | sed 's/.*QUARN_CHECK //' | "
                              "jq -c keys_unsorted";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // The exit status of a pipeline is that of its last command, here jq, so a record that is not
  // valid JSON fails the test at this point.
  ASSERT_EQ(pclose(pipe), 0);
  const QStringList lines = QString::fromStdString(out).split('\n', Qt::SkipEmptyParts);
  EXPECT_GE(lines.size(), 3);  // disconnected, connecting, connected
  // Compares names and order together: an added, missing or reordered key in any record breaks it.
  for (const QString& line : lines) EXPECT_EQ(line, R"(["at","stage","ui_state"])");
}

TEST_F(ConnectionNotifierTest, AModeChangeDisconnectsAndOnlyAnExplicitConnectLiftsIt) {
  SetUpCore();
  ConnectFully();
  bench_.SetMode(ServiceMode::kProxy);
  // All three conditions are needed. The Stop call is counted before the clean-up has finished,
  // and the assertions below read the consent and the state that it leaves behind.
  ASSERT_TRUE(WaitUntil([&] {
    return bench_.CallCount("Stop") == 1 && !notifier_->consent().cleanup_running() &&
           state().Is(Kind::kDisconnected);
  }));
  EXPECT_TRUE(notifier_->consent().revoked());
  EXPECT_FALSE(StartedByUser());

  // The home insight card's connect is dropped without a word.
  Toggle(false);
  Settle();
  // The one call is from the first ConnectFully. A dropped request would have sent the settings
  // before Start, so this count shows that it did not even get that far.
  EXPECT_EQ(bench_.CallCount("ChangeQuarnVPNSettings"), 1);
  EXPECT_THAT(alerts_, IsEmpty());

  // The home button's connects.
  ConnectFully();
  EXPECT_FALSE(notifier_->consent().revoked());
  // The settings sent with the second connect already reflect the proxy mode chosen above.
  EXPECT_FALSE(bench_.LastSettings()["set-system-proxy"].toBool());
  EXPECT_EQ(bench_.CallCount("Start"), 2);

  // A disconnect from the button.
  Toggle(true);
  ASSERT_TRUE(WaitUntil([&] { return state().Is(Kind::kDisconnected); }));
  // One Stop from the mode change and one from the button.
  EXPECT_EQ(bench_.CallCount("Stop"), 2);
  EXPECT_EQ(haptics_.back(), Impact::kMedium);
}

TEST_F(ConnectionNotifierTest, TwoQuickPressesStartOnceAndAFailureIsShown) {
  SetUpCore();
  // The delay sits on the settings call, so the first press is still suspended when the second
  // arrives. The error then fails the first one at Start.
  bench_.Script(R"({"CoreInfoListener": {"hold": true}, "ChangeQuarnVPNSettings": {"delay": 0.3},
                    "Start": {"error": [2, "bad config"]}})");
  auto first = notifier_->ToggleConnection(true);
  auto second = notifier_->ToggleConnection(true);
  // The second task is awaited first: the guard turns it away at once, while the first is still
  // waiting for the delayed settings call.
  QCoro::waitFor(std::move(second));
  EXPECT_TRUE(bench_.log.Has(
      "ConnectionNotifier DEBUG connect called while another connect/disconnect is still running, "
      "ignoring"));
  QCoro::waitFor(std::move(first));
  EXPECT_EQ(bench_.CallCount("Start"), 1);

  ASSERT_EQ(state().form, ConnectionState::Form::kError);
  EXPECT_EQ(*state().error, ConnectionFailure::Unexpected(
                                "failed to start background core: UNKNOWN bad config"));
  EXPECT_FALSE(notifier_->service_running());
  EXPECT_FALSE(StartedByUser());
  ASSERT_TRUE(WaitUntil([&] { return alerts_.size() == 1; }));
  // The alert names just the kind of failure; the detail, "UNKNOWN bad config", stays in the
  // state's error.
  EXPECT_EQ(alerts_[0], (ErrorPair{"Unexpected failure", std::nullopt}));
  EXPECT_TRUE(bench_.log.Has("ConnectionNotifier WARNING error connecting"));

  // The guard is free again: a press after the failure connects.
  ASSERT_EQ(QCoro::waitFor(bench_.service->Stop()), std::nullopt);
  // ConnectFully scripts the core anew, which removes the Start error, and the failed attempt
  // counts as a start, hence 2 below.
  ConnectFully();
  EXPECT_EQ(bench_.CallCount("Start"), 2);
}

TEST_F(ConnectionNotifierTest, TogglesWhileTheStatusChangesAreDebounced) {
  SetUpCore();
  bench_.Script(kHeld);
  Toggle(true);  // the core never reports STARTED
  ASSERT_TRUE(state().Is(Kind::kConnecting));
  EXPECT_FALSE(notifier_->service_running());
  // The first toggle has returned, so the single-call guard is free. It is the kConnecting state
  // that makes this press do nothing: no second Start and no Stop.
  Toggle(true);
  EXPECT_TRUE(bench_.log.Has("ConnectionNotifier WARNING switching status, debounce"));
  EXPECT_EQ(bench_.CallCount("Start"), 1);
  EXPECT_EQ(bench_.CallCount("Stop"), 0);
  // The profile part's abort before deleting the active profile stops a connecting core.
  QCoro::waitFor(notifier_->AbortConnection());
  EXPECT_EQ(bench_.CallCount("Stop"), 1);
  // By now the state is neither connected nor connecting, so a second abort sends nothing and the
  // count stays at 1.
  QCoro::waitFor(notifier_->AbortConnection());
  EXPECT_EQ(bench_.CallCount("Stop"), 1);
}

TEST_F(ConnectionNotifierTest, NoActiveProfileIsShownAsAnInvalidConfiguration) {
  SetUpCore();
  bench_.active_profile.Set(std::nullopt);
  Toggle(true);
  ASSERT_EQ(state().form, ConnectionState::Form::kError);
  EXPECT_EQ(*state().error, ConnectionFailure::InvalidConfig("No active profile selected"));
  ASSERT_TRUE(WaitUntil([&] { return alerts_.size() == 1; }));
  EXPECT_EQ(alerts_[0], (ErrorPair{"Invalid configuration", std::nullopt}));
  // The missing profile is found before the settings are sent, so the core sees no call at all.
  EXPECT_THAT(bench_.Calls(), IsEmpty());
}

TEST_F(ConnectionNotifierTest, WarpTermsDeclinedOrOvertakenByAModeChange) {
  SetUpCore();
  bench_.options->enableWarp().Notifier().Update(true);
  bench_.warp.answer = false;
  Toggle(true);
  ASSERT_EQ(state().form, ConnectionState::Form::kError);
  EXPECT_EQ(*state().error, ConnectionFailure::MissingWarpLicense());
  ASSERT_TRUE(WaitUntil([&] { return alerts_.size() == 1; }));
  EXPECT_EQ(alerts_[0].type, "Warp license");
  EXPECT_THAT(bench_.Calls(), IsEmpty());

  // The mode changes while the dialog is open; the user then accepts.
  bench_.warp.hold = true;
  // Starts from the error state left by the declined terms, which a toggle treats like
  // disconnected. It must not be awaited yet, since it is suspended in the open dialog.
  auto toggle = notifier_->ToggleConnection(true);
  ASSERT_TRUE(WaitUntil([&] { return bench_.warp.dialog_open(); }));
  bench_.SetMode(ServiceMode::kProxy);
  ASSERT_TRUE(WaitUntil([&] {
    return bench_.CallCount("Stop") == 1 && !notifier_->consent().cleanup_running();
  }));
  bench_.warp.Close(true);
  QCoro::waitFor(std::move(toggle));
  // Stop is the clean-up's. The accepted connect goes on to send its settings, but its token was
  // issued before the clean-up raised the generation, so it is turned down before Start.
  EXPECT_THAT(bench_.Calls(), ElementsAre("Stop", "ChangeQuarnVPNSettings"));
  ASSERT_EQ(state().form, ConnectionState::Form::kError);
  EXPECT_EQ(*state().error, ConnectionFailure::Unexpected("Connection cancelled during cleanup"));
}

TEST_F(ConnectionNotifierTest, AFailedCleanUpBlocksConnectsUntilADisconnectSucceeds) {
  SetUpCore();
  ConnectFully();
  // Stop answers with an error message while new status streams still report STARTED, so the
  // clean-up fails with the core still running.
  bench_.Script(R"({"CoreInfoListener": {"responses": [{"core_state": "STARTED"}], "hold": true},
                    "Stop": {"response": {"message_type": "UNEXPECTED_ERROR", "message": "busy"}}})");
  bench_.SetMode(ServiceMode::kProxy);
  ASSERT_TRUE(WaitUntil([&] { return notifier_->consent().cleanup_failed(); }));
  EXPECT_EQ(state().form, ConnectionState::Form::kError);
  EXPECT_TRUE(bench_.log.Has("ConnectionNotifier WARNING error disconnecting"));

  // Every toggle retries the disconnect, even an explicit one.
  Toggle(true);
  EXPECT_EQ(bench_.CallCount("Stop"), 2);
  EXPECT_TRUE(notifier_->consent().cleanup_failed());
  // This script has no entry for Stop, so the scripted failure is gone and the next disconnect
  // succeeds.
  bench_.Script(kStarted);
  Toggle(true);
  EXPECT_EQ(bench_.CallCount("Stop"), 3);
  EXPECT_FALSE(notifier_->consent().cleanup_failed());
  // The toggle that clears the failed clean-up just disconnects; it does not go on to connect, so
  // a further press is needed.
  EXPECT_EQ(bench_.CallCount("Start"), 1);
  // One alert for the failed clean-up and one for the failed retry; the third Stop succeeds and
  // adds none.
  ASSERT_TRUE(WaitUntil([&] { return alerts_.size() == 2; }));

  ConnectFully();
  EXPECT_EQ(bench_.CallCount("Start"), 2);
}

TEST_F(ConnectionNotifierTest, ProfileAndListChangesReconnectOnlyWhileConnected) {
  SetUpCore();
  // Disconnected: a list change is heard but reconnects nothing.
  preferences_.includeApps().Notifier().Update(QStringList{"firefox"});
  EXPECT_TRUE(bench_.log.Has(
      "ConnectionNotifier INFO per-app include list changed, reconnecting for hot-reload"));
  Settle();
  EXPECT_EQ(bench_.CallCount("Restart"), 0);

  ConnectFully();
  bench_.active_profile.Set(Profile("p2", "Two"));
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Restart") == 1; }));
  EXPECT_TRUE(bench_.log.Has("ConnectionNotifier INFO active profile changed, reconnecting"));
  EXPECT_THAT(bench_.Requests("Restart")[0]["config_path"].toString().toStdString(),
              ::testing::EndsWith("/configs/p2.json"));
  // The restart has to be over before the next change is made, because a change heard while not
  // connected reconnects nothing.
  ASSERT_TRUE(WaitUntil([&] { return notifier_->service_running(); }));

  // A new record of the same profile does not reconnect here.
  bench_.active_profile.Set(Profile("p2", "Two renamed"));
  // The same list stored again counts as a change.
  preferences_.excludeApps().Notifier().Update(QStringList{});
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Restart") == 2; }));
  EXPECT_TRUE(bench_.log.Has(
      "ConnectionNotifier INFO per-app exclude list changed, reconnecting for hot-reload"));
  ASSERT_TRUE(WaitUntil([&] { return notifier_->service_running(); }));
  Settle();
  // One restart for the switch to p2 and one for the exclude list. Had the renamed record counted
  // as well, this would be 3.
  EXPECT_EQ(bench_.CallCount("Restart"), 2);

  // No profile while connected disconnects.
  bench_.active_profile.Set(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Stop") == 1; }));
  EXPECT_TRUE(bench_.log.Has("ConnectionNotifier INFO no active profile, disconnecting"));
  EXPECT_THAT(alerts_, IsEmpty());
}

TEST_F(ConnectionNotifierTest, ATunReconnectWithdrawsConsent) {
  bench_.SetMode(ServiceMode::kTun);
  SetUpCore();
  ConnectFully();
  // The switch to TUN above already withdrew consent once, before the bridge existed.
  const int stops = bench_.CallCount("Stop");
  const uint64_t before = notifier_->consent().generation();
  QCoro::waitFor(notifier_->Reconnect(Profile("p1", "One")));
  // In TUN mode the reconnect is carried out as a disconnect under a clean-up, with no Restart;
  // the user must then connect explicitly.
  EXPECT_EQ(bench_.CallCount("Stop"), stops + 1);
  EXPECT_EQ(bench_.CallCount("Restart"), 0);
  EXPECT_TRUE(notifier_->consent().revoked());
  // One clean-up raises the generation by exactly one, so this also shows that the reconnect did
  // not start or join a second.
  EXPECT_EQ(notifier_->consent().generation(), before + 1);
}

TEST_F(ConnectionNotifierTest, ACoreThatStopsWithAnAlertEndsDisconnectedWithoutADialog) {
  SetUpCore();
  ConnectFully();
  ASSERT_TRUE(StartedByUser());
  // The next status stream brings the core's own stop.
  bench_.Script(R"({"CoreInfoListener": {"responses": [
      {"core_state": "STOPPED", "message_type": "START_SERVICE", "message": "core died"}],
      "hold": true}})");
  // Opened to make the core service read the new script; its own listener ignores what arrives.
  // The status reaches the notifier through the watch it already holds.
  auto watch = bench_.service->WatchStatus([](const quarnvpncore::model::CoreStatus&) {});
  ASSERT_TRUE(WaitUntil([&] { return state().Is(Kind::kDisconnected); }));
  // The failure travels inside an ordinary disconnected status, not as kError, which is why no
  // alert follows.
  EXPECT_TRUE(state().status.connection_failure);
  EXPECT_FALSE(StartedByUser());
  EXPECT_FALSE(notifier_->service_running());
  EXPECT_TRUE(bench_.log.Has("ConnectionNotifier INFO connection status: CONNECTION FAILURE"));
  EXPECT_THAT(alerts_, IsEmpty());
}

TEST(ConnectionConsentTest, CleanUpsAreSharedAndVoidEarlierTokens) {
  ConnectionConsent consent;
  const auto token = consent.Token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(consent.Permits(token, false));
  EXPECT_FALSE(consent.Permits(std::nullopt, true));

  utils::AsyncEvent release;
  int runs = 0;
  // Counts its runs and waits for the event, so the clean-up stays open until the test releases
  // it, then reports failure.
  ConnectionConsent::Action action = [&]() -> QCoro::Task<bool> {
    ++runs;
    co_await release.Wait();
    co_return false;
  };
  auto first = consent.InvalidateAndClean(action);
  // Joins the clean-up in progress: the action is not run again, yet the call still voids earlier
  // tokens. This is why runs ends at 1 and the generation at 2.
  auto second = consent.InvalidateAndClean(action);
  EXPECT_TRUE(consent.cleanup_running());
  EXPECT_FALSE(consent.Token());
  release.Set();
  EXPECT_FALSE(QCoro::waitFor(std::move(first)));
  EXPECT_FALSE(QCoro::waitFor(std::move(second)));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(consent.generation(), 2u);
  EXPECT_TRUE(consent.cleanup_failed());
  EXPECT_FALSE(consent.Token());
  // The token carries generation 0 and the consent is now at 2, so even an explicit connect is
  // refused.
  EXPECT_FALSE(consent.Permits(token, true));

  ConnectionConsent::Action succeed = []() -> QCoro::Task<bool> { co_return true; };
  // A later successful clean-up clears the failure, so tokens are issued again, but consent stays
  // revoked until an explicit Begin.
  EXPECT_TRUE(QCoro::waitFor(consent.InvalidateAndClean(succeed)));
  const auto fresh = consent.Token();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(consent.Begin(fresh, false));  // revoked
  EXPECT_TRUE(consent.Begin(fresh, true));
  EXPECT_FALSE(consent.revoked());
  // Once an explicit Begin has lifted the revocation, the same token serves a connect that is not
  // explicit.
  EXPECT_TRUE(consent.Permits(fresh, false));
}

// An options watcher whose state the test sets; `alive` tells whether it still exists.
class ScriptedOptionsWatcher : public domain::vpn::OptionsWatcher {
 public:
  explicit ScriptedOptionsWatcher(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {
    *alive_ = true;
  }
  ~ScriptedOptionsWatcher() override { *alive_ = false; }
  std::shared_ptr<void> ListenState(std::function<void(bool)> listener) override {
    listener_ = std::move(listener);
    // The handle owns no object, but a shared_ptr runs its deleter even for a null pointer, so
    // dropping the last copy removes the listener. The deleter uses the watcher, so the handle
    // must go first. There is one slot: a second listener would replace the first.
    return std::shared_ptr<void>(nullptr, [this](void*) { listener_ = nullptr; });
  }
  bool listened() const { return listener_ != nullptr; }
  void Set(bool state) {
    if (listener_) listener_(state);
  }

 private:
  std::shared_ptr<bool> alive_;
  std::function<void(bool)> listener_;
};

class ConnectionWrapperTest : public ConnectionNotifierTest {
 protected:
  void SetUp() override {
    // The base goes first because the wrapper is given the notifier it creates.
    ConnectionNotifierTest::SetUp();
    ConnectionWrapperDependencies deps;
    deps.notifier = notifier_.get();
    deps.active_profile = &bench_.active_profile;
    deps.make_options_watcher = [this]() -> std::unique_ptr<domain::vpn::OptionsWatcher> {
      ++watchers_made_;
      return std::make_unique<ScriptedOptionsWatcher>(watcher_alive_);
    };
    deps.show_info_toast = [this](const QString& text) { toasts_.push_back(text.toStdString()); };
    wrapper_ = std::make_unique<ConnectionWrapper>(std::move(deps));
  }
  void TearDown() override {
    Settle(5);
    // The wrapper holds a pointer to the notifier and so goes before it. After a test that has
    // already reset the wrapper this does nothing.
    wrapper_.reset();
    ConnectionNotifierTest::TearDown();
  }
  ScriptedOptionsWatcher& watcher() {
    // The cast holds because the factory above makes no other type of watcher; it needs a living
    // wrapper.
    return static_cast<ScriptedOptionsWatcher&>(*wrapper_->options_watcher());
  }

  int watchers_made_ = 0;
  // Shared with the watcher, so the flag can still be read once the watcher is destroyed.
  std::shared_ptr<bool> watcher_alive_ = std::make_shared<bool>(false);
  std::vector<std::string> toasts_;
  std::unique_ptr<ConnectionWrapper> wrapper_;
};

TEST_F(ConnectionWrapperTest, TheOptionsWatcherLivesWithTheWrapperAndItsTrueStateReconnects) {
  // Made once, at the wrapper's start, and listened to from then on.
  EXPECT_EQ(watchers_made_, 1);
  EXPECT_TRUE(watcher().listened());
  SetUpCore();
  ConnectFully();
  EXPECT_EQ(watchers_made_, 1);

  watcher().Set(false);
  Settle();
  EXPECT_THAT(toasts_, IsEmpty());
  EXPECT_EQ(bench_.CallCount("Restart"), 0);

  // True: the toast, then a reconnect with the active profile.
  watcher().Set(true);
  // The toast is there as soon as Set returns, whereas the restart has to be waited for.
  EXPECT_THAT(toasts_, ElementsAre("Reconnecting for taking into account the changes..."));
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Restart") == 1; }));
  EXPECT_THAT(bench_.Requests("Restart")[0]["config_path"].toString().toStdString(),
              ::testing::EndsWith("/configs/p1.json"));
  ASSERT_TRUE(WaitUntil([&] { return notifier_->service_running(); }));

  // Only a change to true counts.
  watcher().Set(true);
  Settle();
  EXPECT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(bench_.CallCount("Restart"), 1);
  // Going back to false does nothing by itself but arms the next true, which counts as a change
  // again.
  watcher().Set(false);
  watcher().Set(true);
  EXPECT_EQ(toasts_.size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Restart") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return notifier_->service_running(); }));

  // The watcher ends with the wrapper, not before.
  EXPECT_TRUE(*watcher_alive_);
  wrapper_.reset();
  EXPECT_FALSE(*watcher_alive_);
}

TEST_F(ConnectionWrapperTest, TheScreensSeeTheStateAndReachTheNotifier) {
  // The model is one object for the whole process, so a binding would outlast the test if the
  // wrapper's end did not undo it.
  ConnectionModel& model = *ConnectionModel::Instance();
  EXPECT_FALSE(model.bound());
  EXPECT_EQ(model.state(), "Loading");
  // Unbound, requests go nowhere.
  model.toggle(true);
  Settle();
  EXPECT_THAT(bench_.Records(), IsEmpty());

  int changes = 0;
  QObject::connect(&model, &ConnectionModel::changed, &model, [&] { ++changes; });
  ConnectionModel::Bind(wrapper_.get());
  EXPECT_TRUE(model.bound());
  EXPECT_GT(changes, 0);
  SetUpCore();
  EXPECT_EQ(model.state(), "Disconnected");
  EXPECT_EQ(model.statusText(), "Tap to connect");
  EXPECT_FALSE(model.serviceRunning());

  bench_.Script(R"({"Start": {"delay": 0.3}, "CoreInfoListener": {"hold": true}})");
  // The model's requests return nothing to await, so the test polls the core's calls and the
  // model's state instead.
  model.toggle(true);
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Start") == 1; }));
  bench_.Script(kStarted);
  ASSERT_TRUE(WaitUntil([&] { return model.serviceRunning(); }));
  EXPECT_EQ(model.state(), "Connected");
  EXPECT_EQ(model.statusText(), "Proxy ready · outbound unverified");

  // The same profile again: a restart.
  model.reconnect();
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Restart") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return model.serviceRunning(); }));

  // Without this, a status stream opened after the stop would report STARTED again from the
  // earlier script.
  bench_.Script(kHeld);
  model.abortConnection();
  ASSERT_TRUE(WaitUntil([&] { return bench_.CallCount("Stop") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return model.state() == "Disconnected"; }));

  // A failed connect is the error state, shown as disconnected with the failure's text.
  bench_.active_profile.Set(std::nullopt);
  model.toggle(true);
  ASSERT_TRUE(WaitUntil([&] { return model.state() == "Error"; }));
  EXPECT_EQ(model.failureText(), "Invalid configuration");
  EXPECT_EQ(model.statusText(), "Tap to connect");

  // A configuration change withdraws consent: only an explicit connect may follow.
  bench_.active_profile.Set(Profile("p1", "One"));
  model.disconnectForConfigurationChange();
  ASSERT_TRUE(WaitUntil([&] { return notifier_->consent().revoked(); }));

  // The wrapper's end unbinds it.
  wrapper_.reset();
  EXPECT_FALSE(model.bound());
  EXPECT_EQ(model.state(), "Loading");
  EXPECT_EQ(model.failureText(), "");
}

}  // namespace
}  // namespace app::features::connection
