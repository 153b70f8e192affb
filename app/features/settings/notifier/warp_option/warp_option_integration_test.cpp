// The WARP accounts against the core facade over the fake core library and its scripted peer:
// the two generations with the one licence key, what they store, their toasts and log lines,
// failures of either call, the single running generation, the initial state, and the consent a
// connect asks for.

#include "app/features/settings/notifier/warp_option/warp_license_notifier.h"
#include "app/features/settings/notifier/warp_option/warp_option_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/infrastructure/vpn/connection_repository.h"
#include "app/infrastructure/vpn/connection_test_support.h"

namespace app::features::settings::notifier::warp_option {
namespace {

using infrastructure::vpn::testing::Profile;
using infrastructure::vpn::testing::WaitUntil;
using quarnvpncore::model::ConnectionFailure;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = WarpOptionNotifier::Kind;

// The first reply serves the first account and the second reply the other. The second has no local
// address, which shows how an absent field is treated.
constexpr char kTwoAccounts[] = R"({"GenerateWarpConfig": {"sequence": [
  {"response": {"account": {"account_id": "id-1", "access_token": "token-1"}, "log": "first log",
   "config": {"private_key": "k1", "local_address_ipv4": "172.16.0.2/32", "peer_public_key": "p"}}},
  {"response": {"account": {"account_id": "id-2", "access_token": "token-2"}, "log": "second log",
   "config": {"private_key": "k2", "peer_public_key": "p"}}}]}})";
// The form in which a config is stored: the reply's underscores become hyphens, as in
// "private_key" to "private-key", and the text is compact.
constexpr char kFirstConfig[] =
    R"({"private-key":"k1","local-address-ipv4":"172.16.0.2/32","peer-public-key":"p"})";
// The reply had no address, so the key is left out instead of being stored empty.
constexpr char kSecondConfig[] = R"({"private-key":"k2","peer-public-key":"p"})";

// Runs the notifier against the bench's core service and preferences, and collects toast texts in
// two vectors instead of showing them.
class WarpOptionTest : public ::testing::Test {
 protected:
  // An empty optional from `Setup` means success; the tests here call the core directly and need
  // it set up first.
  void SetUp() override { ASSERT_EQ(QCoro::waitFor(bench_.service->Setup()), std::nullopt); }

  // Each call builds a fresh notifier over the same options and store, so a test can prepare
  // stored values first. The toast callbacks capture the fixture, which must outlive the notifier.
  std::unique_ptr<WarpOptionNotifier> MakeNotifier() {
    WarpOptionDependencies deps;
    deps.options = bench_.options.get();
    deps.store = bench_.store;
    deps.core = bench_.service.get();
    deps.show_error_toast = [this](const QString& text) { errors_.push_back(text.toStdString()); };
    deps.show_success_toast = [this](const QString& text) {
      successes_.push_back(text.toStdString());
    };
    return std::make_unique<WarpOptionNotifier>(std::move(deps));
  }
  // The preferences file as it is on disk.
  QJsonObject StoredFile() const {
    // Reads the file and not the store object, so the checks on it prove that values were
    // persisted.
    const std::string text = tarvex::testing::ReadText(bench_.dir.File("base/preferences.json"));
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  }
  // Gives the two accounts different old values, so a test can tell a kept value from a replaced
  // one and notice if the accounts were swapped.
  void StorePreviousAccounts() {
    data::ConfigOptions& o = *bench_.options;
    o.warpLicenseKey().Notifier().Update("LICENSE-1234");
    o.warpAccountId().Notifier().Update("old-1");
    o.warpAccessToken().Notifier().Update("old-token-1");
    o.warpWireguardConfig().Notifier().Update("old-config-1");
    o.warp2AccountId().Notifier().Update("old-2");
    o.warp2AccessToken().Notifier().Update("old-token-2");
    o.warp2WireguardConfig().Notifier().Update("old-config-2");
  }

  infrastructure::vpn::testing::ConnectionBench bench_;
  std::vector<std::string> errors_, successes_;
};

TEST_F(WarpOptionTest, BothAccountsAreGeneratedWithTheOneLicenceKeyAndStored) {
  StorePreviousAccounts();
  bench_.Script(kTwoAccounts);
  auto notifier = MakeNotifier();
  QCoro::waitFor(notifier->GenWarps());

  // The requests are in call order: index 0 belongs to the first account and index 1 to the
  // second.
  const auto requests = bench_.Requests("GenerateWarpConfig");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["license_key"].toString(), "LICENSE-1234");
  EXPECT_EQ(requests[1]["license_key"].toString(), "LICENSE-1234");
  // Each account is sent as the previous one, so the core can remove its device.
  EXPECT_EQ(requests[0]["account_id"].toString(), "old-1");
  EXPECT_EQ(requests[0]["access_token"].toString(), "old-token-1");
  EXPECT_EQ(requests[1]["account_id"].toString(), "old-2");
  EXPECT_EQ(requests[1]["access_token"].toString(), "old-token-2");

  const QJsonObject stored = StoredFile();
  EXPECT_EQ(stored["warp-account-id"].toString(), "id-1");
  EXPECT_EQ(stored["warp-access-token"].toString(), "token-1");
  EXPECT_EQ(stored["warp-wireguard-config"].toString(), kFirstConfig);
  EXPECT_EQ(stored["warp2-account-id"].toString(), "id-2");
  EXPECT_EQ(stored["warp2-access-token"].toString(), "token-2");
  EXPECT_EQ(stored["warp2-wireguard-config"].toString(), kSecondConfig);

  // Two accounts give a single success toast, and its text carries the log of the first one only.
  // The second log is found just in the log lines below.
  EXPECT_THAT(successes_, ElementsAre("Warp config is generated first log"));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_TRUE(bench_.log.Has("WarpOptionNotifier INFO generated warp log : first log"));
  EXPECT_TRUE(bench_.log.Has("WarpOptionNotifier INFO generated warp2 log : second log"));
  // The state too keeps the first account's log.
  EXPECT_EQ(notifier->state(), (WarpOptionNotifier::State{Kind::kData, "first log"}));
}

TEST_F(WarpOptionTest, AFailedGenerationKeepsThatAccountAndShowsTheMissingConfig) {
  constexpr char kOk[] = R"({"response": {"account": {"account_id": "id-new",
    "access_token": "token-new"}, "log": "ok", "config": {"private_key": "k"}}})";
  constexpr char kFail[] = R"({"error": [14, "connection refused"]})";
  // `first` and `second` are the scripted replies, and the two flags say which account should end
  // up with new values.
  struct Case {
    const char* name;
    std::string first, second;
    bool warp_generated, warp2_generated;
  };
  const Case cases[] = {
      {"second fails", kOk, kFail, true, false},
      {"first fails", kFail, kOk, false, true},
      {"both fail", kFail, kFail, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    successes_.clear();
    // Restores the old accounts, because the case before may have stored "id-new" in one of them.
    StorePreviousAccounts();
    // Builds a sequence of two replies, so "first fails" scripts the error for the first account
    // and the good reply for the second.
    bench_.Script(R"({"GenerateWarpConfig": {"sequence": [)" + c.first + "," + c.second + "]}}");
    auto notifier = MakeNotifier();
    // Counting from here keeps requests of earlier cases out of the comparison.
    const size_t before = bench_.Requests("GenerateWarpConfig").size();
    QCoro::waitFor(notifier->GenWarps());
    // The second generation runs even when the first failed.
    EXPECT_EQ(bench_.Requests("GenerateWarpConfig").size(), before + 2);

    // The accounts are judged apart: with "second fails" the file holds "id-new" for the first and
    // still "old-2" for the second.
    const QJsonObject stored = StoredFile();
    EXPECT_EQ(stored["warp-account-id"].toString(), c.warp_generated ? "id-new" : "old-1");
    EXPECT_EQ(stored["warp-access-token"].toString(),
              c.warp_generated ? "token-new" : "old-token-1");
    EXPECT_EQ(stored["warp-wireguard-config"].toString(),
              c.warp_generated ? R"({"private-key":"k"})" : "old-config-1");
    EXPECT_EQ(stored["warp2-account-id"].toString(), c.warp2_generated ? "id-new" : "old-2");
    EXPECT_EQ(stored["warp2-wireguard-config"].toString(),
              c.warp2_generated ? R"({"private-key":"k"})" : "old-config-2");
    // One error toast is expected even when both calls fail, and a half success shows no success
    // toast and still ends in the failure state.
    EXPECT_THAT(errors_, ElementsAre("Missing WARP config"));
    EXPECT_THAT(successes_, IsEmpty());
    EXPECT_EQ(notifier->state().kind, Kind::kFailure);
  }
}

TEST_F(WarpOptionTest, ASecondRequestWhileOneRunsStartsNothing) {
  // A single reply without a sequence answers both calls. The delay keeps the generation running
  // long enough for the further requests to meet it.
  bench_.Script(R"({"GenerateWarpConfig": {"delay": 0.3, "response": {"log": "slow"}}})");
  auto notifier = MakeNotifier();
  int changes = 0;
  QObject::connect(notifier.get(), &WarpOptionNotifier::stateChanged, [&changes] { ++changes; });
  // Starts the generation without waiting; the loading state must be visible as soon as the call
  // returns.
  notifier->genWarps();
  EXPECT_TRUE(notifier->loading());
  notifier->genWarps();
  QCoro::waitFor(notifier->GenWarps(false));  // returns at once: one is running
  EXPECT_TRUE(notifier->loading());
  ASSERT_TRUE(WaitUntil([&] { return !notifier->loading(); }));
  // Three requests were made, yet the core got two calls, one for each account of the one
  // generation.
  EXPECT_EQ(bench_.Requests("GenerateWarpConfig").size(), 2u);
  EXPECT_THAT(successes_, ElementsAre("Warp config is generated slow"));
  EXPECT_EQ(changes, 2);  // loading, then the data
}

// The state at construction depends on whether both the id and the token are stored with the right
// type.
TEST_F(WarpOptionTest, TheInitialStateFollowsTheStoredAccount) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, core::preferences::PreferenceValue>> stored;
    Kind kind;
    bool warned;
  };
  // Empty strings count as stored and give the data state, while a lone id does not. A number in
  // place of the id gives a failure and, unlike a missing value, a warning in the log.
  const Case cases[] = {
      {"nothing stored", {}, Kind::kFailure, false},
      {"empty id and token", {{"warp-account-id", QString()}, {"warp-access-token", QString()}},
       Kind::kData, false},
      {"only an id", {{"warp-account-id", QString("a")}}, Kind::kFailure, false},
      {"an id of another kind",
       {{"warp-account-id", int64_t{5}}, {"warp-access-token", QString("t")}},
       Kind::kFailure, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench_.log.Clear();
    // Clears what the previous case stored. In the first round nothing is there, so removing an
    // absent key has to succeed as well.
    for (const char* key : {"warp-account-id", "warp-access-token"}) {
      ASSERT_TRUE(bench_.store->Remove(key).ok());
    }
    for (const auto& [key, value] : c.stored) ASSERT_TRUE(bench_.store->Set(key, value).ok());
    auto notifier = MakeNotifier();
    // The message is empty in both kinds, since no generation has run to supply a log.
    EXPECT_EQ(notifier->state(), (WarpOptionNotifier::State{c.kind, ""}));
    bool warned = false;
    for (const auto& line : bench_.log.lines()) {
      // `rfind` with position 0 matches only at the start of the line, so the words further inside
      // a message do not count.
      warned |= line.rfind("WarpOptionNotifier WARNING", 0) == 0;
    }
    EXPECT_EQ(warned, c.warned);
  }
  // Building a notifier must only read the preferences and not call the core.
  EXPECT_THAT(bench_.Requests("GenerateWarpConfig"), IsEmpty());
}

// The detail "bad" of the unexpected failure does not appear in what is presented; only the
// general message does.
TEST(PresentConfigOptionFailureTest, EachCaseHasItsMessageAndNoType) {
  const auto t = core::localization::Translations::CreateEnglish();
  data::ConfigOptionFailure missing{data::ConfigOptionFailure::Kind::kMissingWarpConfig, "", {}};
  data::ConfigOptionFailure unexpected{data::ConfigOptionFailure::Kind::kUnexpected, "bad", {}};
  EXPECT_EQ(PresentConfigOptionFailure(missing, *t),
            (PresentedFailure{std::nullopt, "Missing WARP config"}));
  EXPECT_EQ(PresentConfigOptionFailure(unexpected, *t),
            (PresentedFailure{std::nullopt, "Unexpected error"}));
}

// The connect path with the consent of the preferences and the dialog answered as told.
class WarpConsentTest : public WarpOptionTest {
 protected:
  // Replaces the base `SetUp` without calling it, so the fixture does not set up the service
  // itself before `Connect`. The licence notifier is made before the repository, which takes a raw
  // pointer to it.
  void SetUp() override {
    warp_option_ = MakeNotifier();
    license_ = MakeLicense();
    infrastructure::vpn::ConnectionRepositoryDependencies deps;
    deps.core_service = bench_.service.get();
    deps.config_option_repository = bench_.option_repository.get();
    deps.profile_path_resolver = std::make_shared<profile::model::ProfilePathResolver>(
        QString::fromStdString(bench_.dir.File("base")));
    deps.service_mode = [this] { return bench_.options->serviceMode().Read(); };
    deps.warp_terms = license_.get();
    repository_ = std::make_unique<infrastructure::vpn::ConnectionRepositoryImpl>(std::move(deps));
  }
  // Drops the repository while the licence notifier and the bench it points to are still alive.
  void TearDown() override { repository_.reset(); }

  std::unique_ptr<WarpLicenseNotifier> MakeLicense() {
    WarpLicenseDependencies deps;
    deps.store = bench_.store;
    // `warp_option_` is looked up when the generation is asked for, so consent and generation work
    // on the same notifier as the rest of the test.
    deps.gen_warps = [this](bool show_toast) { return warp_option_->GenWarps(show_toast); };
    // Counts each question and reads `answer_` at that moment, so a test can decline one connect
    // and agree to the next.
    deps.show_dialog = [this]() -> QCoro::Task<bool> {
      ++dialogs_;
      co_return answer_;
    };
    return std::make_unique<WarpLicenseNotifier>(std::move(deps));
  }
  // Blocks until the connect has ended; an empty optional means success, otherwise the result
  // holds the failure.
  domain::vpn::ConnectionResult Connect() {
    return QCoro::waitFor(repository_->Connect(Profile("p1", "one"), false, true));
  }

  std::unique_ptr<WarpOptionNotifier> warp_option_;
  std::unique_ptr<WarpLicenseNotifier> license_;
  std::unique_ptr<infrastructure::vpn::ConnectionRepositoryImpl> repository_;
  bool answer_ = false;
  int dialogs_ = 0;
};

TEST_F(WarpConsentTest, DeclineStopsTheConnectAndAgreeStoresTheConsentAndGenerates) {
  bench_.Script(kTwoAccounts);
  bench_.options->enableWarp().Notifier().Update(true);

  // Declining must leave no trace: no stored flag, no changed state and no request to the core.
  EXPECT_EQ(Connect(), ConnectionFailure::MissingWarpLicense());
  EXPECT_EQ(dialogs_, 1);
  EXPECT_FALSE(StoredFile().contains("warp-consent-given"));
  EXPECT_FALSE(license_->ConsentGiven());
  EXPECT_THAT(bench_.Requests("GenerateWarpConfig"), IsEmpty());

  answer_ = true;
  // The same repository connects again with the answer changed, so the earlier refusal must not
  // have been remembered.
  EXPECT_EQ(Connect(), std::nullopt);
  EXPECT_EQ(dialogs_, 2);
  EXPECT_TRUE(StoredFile()["warp-consent-given"].toBool());
  EXPECT_TRUE(license_->ConsentGiven());
  EXPECT_EQ(bench_.Requests("GenerateWarpConfig").size(), 2u);
  // The declined connect used up no scripted reply, so the second account receives the second one,
  // "id-2".
  EXPECT_EQ(StoredFile()["warp2-account-id"].toString(), "id-2");
  // Generated without the success toast; the connect sent both accounts.
  EXPECT_THAT(successes_, IsEmpty());
  EXPECT_TRUE(bench_.LastSettings()["warp"].toObject()["enable"].toBool());
  EXPECT_EQ(bench_.CallCount("Start"), 1);

  // Agreed for good: a new notifier reads it, and no dialog is shown again.
  EXPECT_TRUE(MakeLicense()->ConsentGiven());
  // The running service is stopped first, so the next `Connect` goes through the consent check
  // from a stopped state. The dialog count staying at 2 shows that the stored consent was enough.
  ASSERT_EQ(QCoro::waitFor(bench_.service->Stop()), std::nullopt);
  EXPECT_EQ(Connect(), std::nullopt);
  EXPECT_EQ(dialogs_, 2);
}

TEST_F(WarpConsentTest, TheConnectGoesOnWhenTheGenerationFails) {
  // One error reply serves the calls for both accounts, so neither can be generated.
  bench_.Script(R"({"GenerateWarpConfig": {"error": [13, "no service"]}})");
  bench_.options->enableWarp().Notifier().Update(true);
  answer_ = true;
  EXPECT_EQ(Connect(), std::nullopt);
  // Agreeing leaves out only the success toast; the failure is still shown, once for both
  // accounts.
  EXPECT_THAT(errors_, ElementsAre("Missing WARP config"));
  // A failed generation does not take the consent back, and the core is started all the same.
  EXPECT_TRUE(license_->ConsentGiven());
  EXPECT_EQ(bench_.CallCount("Start"), 1);
}

}  // namespace
}  // namespace app::features::settings::notifier::warp_option
