// The connection repository against the fake core library and its scripted peer: the order of
// the connect checks, the option set sent before the start, the WARP terms, reconnect and
// disconnect.

#include "app/infrastructure/vpn/connection_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/infrastructure/vpn/connection_test_support.h"

namespace app::infrastructure::vpn {
namespace {

using features::settings::model::ServiceMode;
using quarnvpncore::model::ConnectionFailure;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Profile;

// GoogleTest builds a new fixture for each test, so each one starts with its own bench, an empty
// call record and a repository that has not been set up.
class ConnectionRepositoryTest : public ::testing::Test {
 protected:
  // Blocks in an event loop until the coroutine finishes, so a test can compare the result
  // directly. A test that must act in the middle of a connect calls the repository itself and
  // keeps the task.
  ConnectionResult Connect(std::optional<ProfileEntity> profile, bool explicit_connect = true) {
    return QCoro::waitFor(bench_.repository->Connect(std::move(profile), false, explicit_connect));
  }
  ConnectionResult Reconnect(std::optional<ProfileEntity> profile) {
    return QCoro::waitFor(bench_.repository->Reconnect(std::move(profile), false));
  }

  testing::ConnectionBench bench_;
};

// Both refusals return before Connect reaches Setup. The first needs no mode; the second needs TUN
// mode together with a connect that is not explicit.
TEST_F(ConnectionRepositoryTest, ChecksBeforeTheCoreReachNoPeer) {
  EXPECT_EQ(Connect(std::nullopt), ConnectionFailure::InvalidConfig("No active profile selected"));
  bench_.SetMode(ServiceMode::kTun);
  EXPECT_EQ(Connect(Profile("p1", "one"), /*explicit_connect=*/false),
            ConnectionFailure::InvalidConfig("TUN requires an explicit Connect action"));
  // Not even the bridge was set up: the peer never ran.
  EXPECT_THAT(bench_.Records(), IsEmpty());
  // The record lists what reached the peer, while this counter comes from the library, so the two
  // together rule out a setup that made no peer call.
  EXPECT_EQ(bench_.fake->Count("setup"), 0);
  EXPECT_FALSE(bench_.repository->initialized());
}

TEST_F(ConnectionRepositoryTest, AFullConnectSendsTheOptionsThenStartsTheProfileFile) {
  ASSERT_EQ(Connect(Profile("p1", "First profile")), std::nullopt);
  // The order matters: ApplyConfigOption must finish before Start, so the core starts with the
  // options just sent.
  EXPECT_THAT(bench_.Calls(), ElementsAre("ChangeQuarnVPNSettings", "Start"));
  const auto starts = bench_.Requests("Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_THAT(starts[0]["config_path"].toString().toStdString(),
              EndsWith("/base/configs/p1.json"));
  // The bench sets no mode here, so these two flags show the default is the system proxy mode;
  // with any other mode the override check would have refused them.
  EXPECT_TRUE(bench_.LastSettings()["set-system-proxy"].toBool());
  EXPECT_FALSE(bench_.LastSettings()["enable-tun"].toBool());
  ASSERT_TRUE(bench_.repository->last_applied_options());
  EXPECT_TRUE(bench_.repository->last_applied_options()->set_system_proxy);
  EXPECT_TRUE(bench_.log.Has("ConnectionRepositoryImpl DEBUG setting up tarvex"));

  // The setup runs once per repository.
  ASSERT_EQ(QCoro::waitFor(bench_.service->Stop()), std::nullopt);
  ASSERT_EQ(Connect(Profile("p2", "Second")), std::nullopt);
  // The second connect finds `initialized_` true and returns from Setup at once, so the count
  // stays at 1.
  EXPECT_EQ(bench_.fake->Count("setup"), 1);
  EXPECT_THAT(bench_.Requests("Start").back()["config_path"].toString().toStdString(),
              EndsWith("/base/configs/p2.json"));

  // TUN from an explicit connect passes the checks and reaches the core.
  ASSERT_EQ(QCoro::waitFor(bench_.service->Stop()), std::nullopt);
  bench_.SetMode(ServiceMode::kTun);
  EXPECT_EQ(Connect(Profile("p1", "one")), std::nullopt);
  EXPECT_TRUE(bench_.LastSettings()["enable-tun"].toBool());
  // The record is never cleared between connects: p1, p2 and p1 again in TUN mode make three
  // starts.
  EXPECT_EQ(bench_.CallCount("Start"), 3);
}

// In the first case the override makes enable_tun true while the mode is kSystemProxy, so the flag
// and the mode disagree and Connect stops before the terms and the core. The last three cases
// leave both proxy flags alone and are refused for execute-config-as-is by itself, once in each
// mode.
TEST_F(ConnectionRepositoryTest, OverridesThatContradictTheModeSendNothing) {
  struct Case {
    ServiceMode mode;
    const char* override_text;
  };
  const std::vector<Case> cases = {
      {ServiceMode::kSystemProxy, R"({"enable-tun": true})"},
      {ServiceMode::kSystemProxy, R"({"set-system-proxy": false})"},
      {ServiceMode::kProxy, R"({"set-system-proxy": true})"},
      {ServiceMode::kTun, R"({"enable-tun": false})"},
      {ServiceMode::kProxy, R"({"execute-config-as-is": true})"},
      {ServiceMode::kSystemProxy, R"({"execute-config-as-is": true})"},
      {ServiceMode::kTun, R"({"execute-config-as-is": true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_text);
    bench_.SetMode(c.mode);
    // The helper connects explicitly by default, so the kTun cases get past the explicit check and
    // fail on the override instead.
    EXPECT_EQ(Connect(Profile("p1", "one", c.override_text)),
              ConnectionFailure::InvalidConfig(
                  "Profile cannot override the selected Windows beta mode"));
  }
  // Checked once after the loop, since the cases share one bench and its record adds up. The
  // options stay unset because they are stored only after the mode check.
  EXPECT_THAT(bench_.Calls(), IsEmpty());
  EXPECT_FALSE(bench_.repository->last_applied_options());
}

TEST_F(ConnectionRepositoryTest, TheOverrideIsMergedKeyByKey) {
  // A text without "{" is ignored.
  ASSERT_EQ(Connect(Profile("p1", "one", "enable-tun: true")), std::nullopt);
  const QJsonObject plain = bench_.LastSettings();
  // LastSettings gives an empty object when nothing was sent, and comparing against that would say
  // nothing about the merge.
  ASSERT_FALSE(plain.isEmpty());
  ASSERT_EQ(QCoro::waitFor(bench_.service->Stop()), std::nullopt);

  ASSERT_EQ(Connect(Profile("p1", "one",
                            R"({"tls-tricks": {"enable-fragment": true}, "mixed-port": 2345})")),
            std::nullopt);
  QJsonObject merged = bench_.LastSettings();
  EXPECT_EQ(merged["mixed-port"].toInt(), 2345);
  EXPECT_TRUE(merged["tls-tricks"].toObject()["enable-fragment"].toBool());
  // Only the named keys changed.
  QJsonObject tricks = merged["tls-tricks"].toObject();
  // Puts the earlier values back under the two overridden keys. If the objects are then equal, the
  // override touched nothing else, including the other keys inside tls-tricks. The nested object
  // is a copy, so it has to be written back into `merged`.
  tricks["enable-fragment"] = plain["tls-tricks"].toObject()["enable-fragment"];
  merged["tls-tricks"] = tricks;
  merged["mixed-port"] = plain["mixed-port"];
  EXPECT_EQ(merged, plain);
}

TEST_F(ConnectionRepositoryTest, AnOverrideThatDoesNotParseIsAnInvalidOptionSet) {
  // The text contains "{", so unlike the plain text in the test above it is not ignored but has to
  // parse.
  auto failure = Connect(Profile("p1", "one", "{not json"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ConnectionFailure::Kind::kInvalidConfigOption);
  ASSERT_TRUE(failure->config_option_failure);
  EXPECT_THAT(bench_.Calls(), IsEmpty());
}

TEST_F(ConnectionRepositoryTest, WarpNeedsItsTermsAgreedOnce) {
  bench_.options->enableWarp().Notifier().Update(true);
  bench_.warp.answer = false;
  EXPECT_EQ(Connect(Profile("p1", "one")), ConnectionFailure::MissingWarpLicense());
  EXPECT_EQ(bench_.warp.shown, 1);
  EXPECT_FALSE(bench_.warp.consent);
  // The setup may have probed the core; nothing was sent or started.
  EXPECT_THAT(bench_.Calls(), IsEmpty());

  bench_.warp.answer = true;
  EXPECT_EQ(Connect(Profile("p1", "one")), std::nullopt);
  // One dialog for the refusal and one for this connect: a refusal stores no consent, so the
  // question comes up again.
  EXPECT_EQ(bench_.warp.shown, 2);
  EXPECT_EQ(bench_.warp.agreed, 1);
  EXPECT_TRUE(bench_.LastSettings()["warp"].toObject()["enable"].toBool());
  // The complete list for both connects, as the refused one sent nothing.
  EXPECT_THAT(bench_.Calls(), ElementsAre("ChangeQuarnVPNSettings", "Start"));

  ASSERT_EQ(QCoro::waitFor(bench_.service->Stop()), std::nullopt);
  EXPECT_EQ(Connect(Profile("p1", "one")), std::nullopt);
  // Consent is now stored, so ConsentGiven returns true and the dialog is skipped; the count stays
  // at 2.
  EXPECT_EQ(bench_.warp.shown, 2);
}

TEST_F(ConnectionRepositoryTest, RefusalsOfTheCoreComeBackAsFailures) {
  // A reply that arrives normally but carries an error in its message. The "error" pairs further
  // down make the call itself fail instead.
  bench_.Script(R"({"ChangeQuarnVPNSettings": {"response": {"message_type": "UNEXPECTED_ERROR",
                                                            "message": "bad settings"}}})");
  auto refused = Connect(Profile("p1", "one"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ConnectionFailure::Kind::kUnexpected);
  EXPECT_THAT(refused->error, HasSubstr("bad settings"));
  // Recorded as sent even though the core refused it; no start followed.
  EXPECT_TRUE(bench_.repository->last_applied_options());
  EXPECT_THAT(bench_.Calls(), ElementsAre("ChangeQuarnVPNSettings"));

  // Replaces the whole script, so the settings are accepted again and only Start fails. The
  // failure comes from this script, not from the profile's id.
  bench_.Script(R"({"Start": {"error": [2, "config file not found"]}})");
  EXPECT_EQ(Connect(Profile("gone", "missing file")),
            ConnectionFailure::Unexpected(
                "failed to start background core: UNKNOWN config file not found"));

  ASSERT_EQ(QCoro::waitFor(bench_.service->Stop()), std::nullopt);
  bench_.Script(R"({"Start": {"error": [14, "connection refused"]}})");
  // This error yields a fixed message, and the scripted text does not appear in it.
  EXPECT_EQ(Connect(Profile("p1", "one")),
            ConnectionFailure::Unexpected("background core is not started yet!"));
}

TEST_F(ConnectionRepositoryTest, AStopDuringTheOptionStepVoidsTheStart) {
  // Done beforehand so that the connect below goes straight to the option step.
  ASSERT_EQ(QCoro::waitFor(bench_.repository->Setup()), std::nullopt);
  bench_.Script(R"({"ChangeQuarnVPNSettings": {"delay": 0.5}})");
  // A QCoro task runs at once up to its first wait, so the generation is already taken when this
  // line returns.
  auto connect = bench_.repository->Connect(Profile("p1", "one"), false, true);
  // Waits until the peer has the settings request, so the stop surely falls between the option
  // step and Start. The delayed answer keeps that gap open.
  ASSERT_TRUE(testing::WaitUntil([&] { return bench_.CallCount("ChangeQuarnVPNSettings") == 1; }));
  auto stop = bench_.service->Stop();
  EXPECT_EQ(QCoro::waitFor(std::move(connect)),
            ConnectionFailure::Unexpected("Connection cancelled during cleanup"));
  EXPECT_EQ(QCoro::waitFor(std::move(stop)), std::nullopt);
  // The start is turned down on the stale generation before a request goes out to the peer.
  EXPECT_EQ(bench_.CallCount("Start"), 0);
}

TEST_F(ConnectionRepositoryTest, ReconnectRestartsUnlessTheModeOrLifecycleMoved) {
  ASSERT_EQ(Connect(Profile("p1", "one")), std::nullopt);
  EXPECT_EQ(Reconnect(Profile("p2", "two")), std::nullopt);
  ASSERT_EQ(bench_.CallCount("Restart"), 1);
  EXPECT_THAT(bench_.Requests("Restart")[0]["config_path"].toString().toStdString(),
              EndsWith("/base/configs/p2.json"));
  // Still the one setup of the first connect, as Reconnect does not run Setup.
  EXPECT_EQ(bench_.fake->Count("setup"), 1);

  // The mode changes while the options are on their way.
  bench_.Script(R"({"ChangeQuarnVPNSettings": {"delay": 0.5}})");
  auto reconnect = bench_.repository->Reconnect(Profile("p2", "two"), false);
  // The third settings request: one from the connect, one from the finished reconnect and this
  // one, still waiting for its answer.
  ASSERT_TRUE(testing::WaitUntil([&] { return bench_.CallCount("ChangeQuarnVPNSettings") == 3; }));
  // Reconnect noted kSystemProxy at its start and now reads kProxy after the wait, so it gives up
  // before Restart.
  bench_.SetMode(ServiceMode::kProxy);
  EXPECT_EQ(QCoro::waitFor(std::move(reconnect)),
            ConnectionFailure::Unexpected("Mode changed; explicit Connect required"));
  EXPECT_EQ(bench_.CallCount("Restart"), 1);
}

TEST_F(ConnectionRepositoryTest, ATunReconnectDisconnects) {
  bench_.SetMode(ServiceMode::kTun);
  ASSERT_EQ(Connect(Profile("p1", "one")), std::nullopt);
  // With the mode no longer TUN, only the stored options can tell Reconnect that the core was
  // configured for it.
  bench_.SetMode(ServiceMode::kSystemProxy);
  // The options last sent had TUN on: the reconnect stops the core instead.
  EXPECT_EQ(Reconnect(Profile("p1", "one")), std::nullopt);
  // A single settings request shows that the reconnect returned before its option step.
  EXPECT_THAT(bench_.Calls(), ElementsAre("ChangeQuarnVPNSettings", "Start", "Stop"));
}

TEST_F(ConnectionRepositoryTest, AFailedStopIsAnUnexpectedFailure) {
  ASSERT_EQ(Connect(Profile("p1", "one")), std::nullopt);
  bench_.Script(R"({"Stop": {"response": {"message_type": "UNEXPECTED_ERROR", "message": "busy"}}})");
  EXPECT_EQ(QCoro::waitFor(bench_.repository->Disconnect()), ConnectionFailure::Unexpected("busy"));
  // An empty script drops the scripted refusal, and a second disconnect then succeeds: a failed
  // stop does not block a later one.
  bench_.Script("{}");
  EXPECT_EQ(QCoro::waitFor(bench_.repository->Disconnect()), std::nullopt);
}

TEST(ConnectionStatusMapping, FollowsTheCoreOneToOne) {
  using quarnvpncore::model::CoreAlert;
  using quarnvpncore::model::CoreStatus;
  using S = domain::vpn::ConnectionStatus;
  EXPECT_EQ(ToConnectionStatus(CoreStatus::Stopping()), S::Disconnecting());
  EXPECT_EQ(ToConnectionStatus(CoreStatus::Started()), S::Connected());
  EXPECT_EQ(ToConnectionStatus(CoreStatus::Starting()), S::Connecting());
  // A default-constructed status counts as stopped without an alert, so the result carries no
  // failure.
  EXPECT_EQ(ToConnectionStatus(CoreStatus()), S::Disconnected());
  // With an alert, the stop carries a matching failure: kMissingPrivilege becomes
  // MissingPrivilege.
  EXPECT_EQ(ToConnectionStatus(CoreStatus::Stopped(CoreAlert::kMissingPrivilege, "denied")),
            S::Disconnected(ConnectionFailure::MissingPrivilege()));
}

}  // namespace
}  // namespace app::infrastructure::vpn
