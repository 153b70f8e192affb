/*
 * Runs the periodic profile refresh and the per-profile update notifiers against in-memory fakes
 * and a clock moved by hand. The fixture fills one set of dependencies whose toast and alert
 * callbacks append to vectors, and the tests read these back together with the log, the stored
 * check time and the fakes' records. A worker test sets up the list and any stored time first,
 * then builds the worker, then advances the clock, often by zero, to let the first cycle run. An
 * update test acquires a notifier by profile id and waits for its coroutine.
 */
#include "app/features/profile/update/update_profile_notifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <set>

#include "app/features/profile/add/add_profile_test_support.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"
#include "tarvex/testing/files_test_support.h"

namespace app::features::profile::update {
namespace {

using data::ProfileStatus;
using model::LocalProfileEntity;
using model::ProfileEntity;
using model::ProfileFailure;
using model::RemoteProfileEntity;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The repository with a fixed list; refreshes end at once, failing for the URLs in `failing`.
class ListedProfiles : public add::ProfileActions {
 public:
  QCoro::Task<ProfileStatus> addLocal(std::string) override { co_return std::nullopt; }
  QCoro::Task<ProfileStatus> upsertRemote(
      std::string url, std::optional<model::UserOverride> user_override,
      std::shared_ptr<core::http_client::CancelToken> cancel) override {
    // Recorded before the failure check, so a refused URL still counts as attempted.
    refreshed.push_back(url);
    // These are EXPECT and not ASSERT because ASSERT leaves with a plain return, which a coroutine
    // does not allow.
    EXPECT_FALSE(user_override.has_value());
    EXPECT_EQ(cancel, nullptr);
    if (failing.count(url)) co_return ProfileFailure::InvalidConfig("refused");
    co_return std::nullopt;
  }
  QCoro::Task<data::ProfileResult<std::vector<ProfileEntity>>> firstList() override {
    // Counted before the failure check too, so a run that was skipped (no read) can be told from
    // one whose read failed.
    ++lists;
    if (list_failure) co_return *list_failure;
    co_return list;
  }

  std::vector<ProfileEntity> list;
  std::optional<ProfileFailure> list_failure;
  std::set<std::string> failing;
  std::vector<std::string> refreshed;
  int lists = 0;
};

// Hands out the active profile a test has set and records the id of every reconnect. A reconnect
// without a profile is recorded as "none", so it cannot pass unnoticed.
class ConnectionDouble : public ProfileReconnect {
 public:
  QCoro::Task<std::optional<ProfileEntity>> ActiveProfile() override { co_return active; }
  QCoro::Task<void> Reconnect(std::optional<ProfileEntity> profile) override {
    reconnected.push_back(profile ? model::IdOf(*profile) : "none");
    co_return;
  }
  std::optional<ProfileEntity> active;
  std::vector<std::string> reconnected;
};

// The URL is derived from the id, so an expectation can name it without looking at the profile.
// Without an interval the options stay unset, and a periodic run then never finds the profile due,
// however old its last update is.
RemoteProfileEntity Remote(std::string id, std::string name, QDateTime last_update,
                           std::optional<hours> interval) {
  RemoteProfileEntity profile;
  profile.id = id;
  profile.name = std::move(name);
  profile.url = "https://sub.example.com/" + id;
  profile.last_update = std::move(last_update);
  if (interval) profile.options = model::ProfileOptions{*interval};
  return profile;
}

class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    // The file lies in a directory of this fixture's own, so no check time or intro flag carries
    // over from one test to the next.
    store_ = *core::preferences::PreferencesStore::Load(
        QString::fromStdString(dir_.File("preferences.json")));
    intro_ = core::preferences::PreferencesProvider<bool>::Create(store_, "intro_completed", false);
    deps_.profiles = &profiles_;
    deps_.connection = &connection_;
    deps_.translations = core::localization::Translations::CreateEnglish();
    deps_.show_success_toast = [this](const QString& text) { toasts_.push_back("ok " + text); };
    deps_.show_error_toast = [this](const QString& text) { toasts_.push_back("error " + text); };
    // Finishes without suspending, so no update is left waiting for a dialog to be closed.
    deps_.show_alert = [this](core::notification::ErrorPair pair) -> QCoro::Task<void> {
      alerts_.push_back(pair);
      co_return;
    };
    deps_.clock = &clock_;
    // The wall clock moves with the test's clock, plus any jump the test makes.
    deps_.wall_clock = [this] {
      // The jump is in seconds and is brought to milliseconds before the sum. With the clock at 15
      // minutes and a jump of -24 hours: 900000 - 86400000 = -85500000 ms, so the wall clock shows
      // 23 h 45 min before the start.
      return start_.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 clock_.Now()).count() + jump_.count() * 1000);
    };
  }

  // Reads the same callback the worker is given, so as long as the clock stands still an expected
  // time matches the worker's to the millisecond.
  QDateTime WallNow() const { return deps_.wall_clock(); }
  // The text form has to keep the milliseconds, as the tests compare stored and logged times as
  // strings. A failing ASSERT leaves only this helper; the calling test goes on.
  void StoreLastCheck(QDateTime time) {
    ASSERT_TRUE(store_->Set(ForegroundProfilesUpdateNotifier::kLastCheckKey,
                            time.toString(Qt::ISODateWithMs))
                    .ok());
  }
  // Empty when no check was stored yet. A value of another type than a string would throw from
  // std::get.
  QString LastCheck() const {
    auto value = store_->Get(ForegroundProfilesUpdateNotifier::kLastCheckKey);
    return value ? std::get<QString>(*value) : QString();
  }
  // The intro flag is set before the worker is built, so the worker finds it on its start. With
  // false the worker stays idle until a test sets the flag to true itself.
  std::unique_ptr<ForegroundProfilesUpdateNotifier> Worker(bool intro_done) {
    intro_->Notifier().Update(intro_done);
    return std::make_unique<ForegroundProfilesUpdateNotifier>(deps_, store_, *intro_);
  }

  tarvex::testing::TempDir dir_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<core::preferences::PreferencesProvider<bool>> intro_;
  testing::ManualClock clock_;
  QDateTime start_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0));
  // Shifts the wall clock only. Timers follow the manual clock and fire as planned whatever this
  // holds.
  seconds jump_{0};
  ListedProfiles profiles_;
  ConnectionDouble connection_;
  // Holds raw pointers to the fakes and the clock. They are declared above it and so outlive it. A
  // test that needs another fake replaces the pointer here before it builds its notifiers.
  UpdateDependencies deps_;
  std::vector<QString> toasts_;
  std::vector<core::notification::ErrorPair> alerts_;
};

TEST_F(UpdatesTest, ARunSoonAfterTheLastIsSkippedButATriggerRefreshesAll) {
  app::testing::ScopedLogRecorder log;
  // Ten minutes count as too soon. Fifteen are enough, as the test with the clock that jumps back
  // shows.
  const QDateTime earlier = WallNow().addSecs(-600);
  StoreLastCheck(earlier);
  profiles_.list = {Remote("a", "A", WallNow().addDays(-3), hours(1)),
                    Remote("b", "B", WallNow(), std::nullopt),
                    LocalProfileEntity{.id = "l", .name = "L"}};
  auto worker = Worker(true);
  // A step of zero runs what is due now without moving the time, so WallNow() still equals the
  // time of the cycle.
  clock_.Advance(seconds(0));
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG cycle [0]"));
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG too soon! previous run: [" +
                      earlier.toString(Qt::ISODateWithMs).toStdString() + "]"));
  // A skipped run does not even read the list, yet it stores its own time as the last check.
  EXPECT_EQ(profiles_.lists, 0);
  EXPECT_EQ(LastCheck(), WallNow().toString(Qt::ISODateWithMs));

  // The forced run therefore logs a previous run five seconds ago, the time of the skipped cycle,
  // and not the one stored at the start. Five seconds would be too soon for a periodic run; a
  // trigger is not held to that limit.
  clock_.Advance(seconds(5));
  worker->trigger();
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG triggering update"));
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG [FORCED] running, previous run: [" +
                      WallNow().addSecs(-5).toString(Qt::ISODateWithMs).toStdString() + "]"));
  // Every remote profile, with or without an interval; local ones are never touched.
  EXPECT_EQ(profiles_.refreshed,
            (std::vector<std::string>{"https://sub.example.com/a", "https://sub.example.com/b"}));
  EXPECT_EQ(toasts_, (std::vector<QString>{"ok \"A\" updated successfully",
                                           "ok \"B\" updated successfully"}));
  // The state holds one outcome, that of the profile handled last, so A's result is already
  // replaced.
  EXPECT_EQ(worker->state(), (ForegroundProfilesUpdateNotifier::Outcome{"B", true}));
}

TEST_F(UpdatesTest, PeriodicRunsRefreshOnlyDueProfiles) {
  app::testing::ScopedLogRecorder log;
  const QDateTime now = WallNow();
  // The interval is inclusive: with 24 hours, an age of 23 hours is not due and an age of exactly
  // 24 is. The third profile is 30 days old but has no interval, so only a trigger would refresh
  // it.
  profiles_.list = {Remote("23h", "Fresh", now.addSecs(-23 * 3600), hours(24)),
                    Remote("24h", "Due", now.addSecs(-24 * 3600), hours(24)),
                    Remote("none", "Manual", now.addDays(-30), std::nullopt)};
  auto worker = Worker(true);
  clock_.Advance(seconds(0));
  // With no stored time there is nothing to be too soon after, so the first run goes ahead.
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG running, previous run: [null]"));
  EXPECT_EQ(profiles_.refreshed, std::vector<std::string>{"https://sub.example.com/24h"});
  EXPECT_TRUE(log.Has(
      "ForegroundProfilesUpdateNotifier DEBUG skipping profile [23h] update. last successful "
      "update: [" + now.addSecs(-23 * 3600).toString(Qt::ISODateWithMs).toStdString() +
      "] - interval: [24:00:00.000000]"));
  EXPECT_TRUE(log.Has(
      "ForegroundProfilesUpdateNotifier DEBUG skipping profile [none] update. last successful "
      "update: [" + now.addDays(-30).toString(Qt::ISODateWithMs).toStdString() +
      "] - interval: [null]"));
  EXPECT_EQ(LastCheck(), now.toString(Qt::ISODateWithMs));
}

TEST_F(UpdatesTest, AFailingProfileDoesNotStopTheNext) {
  app::testing::ScopedLogRecorder log;
  profiles_.list = {Remote("a", "A", WallNow().addDays(-2), hours(1)),
                    Remote("b", "B", WallNow().addDays(-2), hours(1))};
  // The refused profile comes first in the list; a run that stopped at a failure would leave B
  // untouched.
  profiles_.failing = {"https://sub.example.com/a"};
  auto worker = Worker(true);
  clock_.Advance(seconds(0));
  EXPECT_EQ(profiles_.refreshed.size(), 2u);
  EXPECT_EQ(toasts_, (std::vector<QString>{"error Failed to update \"A\"",
                                           "ok \"B\" updated successfully"}));
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG error updating profile [a]"));
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG profile [b] updated successfully"));
  // A's failure shows in the toast and the log only, since B's success came later.
  EXPECT_EQ(worker->state(), (ForegroundProfilesUpdateNotifier::Outcome{"B", true}));
}

TEST_F(UpdatesTest, NothingRunsBeforeTheIntroIsDone) {
  app::testing::ScopedLogRecorder log;
  profiles_.list = {Remote("a", "A", WallNow().addDays(-2), hours(1))};
  auto worker = Worker(false);
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG intro in process, skipping"));
  // Two hours before and after the trigger give both a timer and a forced run ample time to fire.
  // The list must stay unread through all of it.
  clock_.Advance(hours(2));
  worker->trigger();
  clock_.Advance(hours(2));
  EXPECT_EQ(profiles_.lists, 0);

  // Setting the flag is enough to start the existing worker; it need not be built again.
  intro_->Notifier().Update(true);
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG intro done, starting"));
  clock_.Advance(seconds(0));
  // A single read: the owed trigger and the first scheduled run are one cycle, not two.
  EXPECT_EQ(profiles_.lists, 1);
  // The trigger made before the start is still owed: this first run was a forced one.
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG [FORCED] running, previous run: "
                      "[null]"));
}

TEST_F(UpdatesTest, AFailedListEndsTheRunAndIsRetriedAsTooSoon) {
  app::testing::ScopedLogRecorder log;
  profiles_.list_failure = ProfileFailure::Unexpected("db closed");
  auto worker = Worker(true);
  clock_.Advance(seconds(0));
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier ERROR error getting profiles"));
  // The check time is stored although the list could not be read, which is why the retry below is
  // turned away.
  EXPECT_EQ(LastCheck(), WallNow().toString(Qt::ISODateWithMs));
  // The scheduler retries five minutes later; that run comes too soon after the stored time.
  log.Clear();
  clock_.Advance(minutes(5));
  // Still the one failed read from before; the retry ended before it reached the repository.
  EXPECT_EQ(profiles_.lists, 1);
  EXPECT_TRUE(log.Has("ForegroundProfilesUpdateNotifier DEBUG cycle [1]"));
  // ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines().back().find("too soon! previous run: ["), std::string::npos);
}

TEST_F(UpdatesTest, AClockThatJumpsBackDoesNotStopTheChecks) {
  profiles_.list = {Remote("a", "A", WallNow().addDays(-2), hours(1))};
  auto worker = Worker(true);
  clock_.Advance(seconds(0));
  EXPECT_EQ(profiles_.lists, 1);
  // The wall clock goes back a day: the next periodic run finds the stored time in the future,
  // skips, and rewrites it, so the one after runs again.
  jump_ = -hours(24);
  // The stored time is now 23 h 45 min ahead of the wall clock. Were it left as it is, each check
  // would be skipped until the wall clock had caught up.
  clock_.Advance(minutes(15));
  EXPECT_EQ(profiles_.lists, 1);
  // The skipped run stored its own time, so the gap is 15 minutes again and the list is read.
  clock_.Advance(minutes(15));
  EXPECT_EQ(profiles_.lists, 2);
}

TEST_F(UpdatesTest, UpdatingTheActiveProfileReconnects) {
  struct Case {
    std::string updated;
    std::optional<std::string> active;
    std::vector<std::string> reconnected;
  };
  // In turn: the active profile is updated, another one is updated, and no profile is active. Only
  // the first may reconnect.
  const std::vector<Case> cases = {
      {"a", "a", {"a"}},
      {"b", "a", {}},
      {"a", std::nullopt, {}},
  };
  UpdateProfileNotifiers notifiers(deps_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updated);
    // All rows share the fixture, so what the row before has recorded must go first.
    connection_.reconnected.clear();
    toasts_.clear();
    connection_.active.reset();
    if (c.active) connection_.active = Remote(*c.active, "Active", WallNow(), std::nullopt);
    // The clock stands still, so "a" is kept after its release and the third row gets the same
    // notifier again. A finished update does not block the next one.
    auto& notifier = notifiers.Acquire(c.updated);
    QCoro::waitFor(notifier.UpdateProfile(Remote(c.updated, "P", WallNow(), std::nullopt)));
    EXPECT_EQ(connection_.reconnected, c.reconnected);
    EXPECT_EQ(notifier.state(), UpdateProfileNotifier::State::kSuccess);
    EXPECT_EQ(toasts_, std::vector<QString>{"ok Profile updated successfully"});
    notifiers.Release(c.updated);
  }
}

TEST_F(UpdatesTest, AFailedUpdateShowsTheDialogAndDoesNotReconnect) {
  UpdateProfileNotifiers notifiers(deps_);
  // The failing profile is also the active one, so the missing reconnect can only come from the
  // failure.
  connection_.active = Remote("a", "A", WallNow(), std::nullopt);
  profiles_.failing = {"https://sub.example.com/a"};
  auto& notifier = notifiers.Acquire("a");
  QCoro::waitFor(notifier.UpdateProfile(Remote("a", "A", WallNow(), std::nullopt)));
  // Lets work still queued in the event loop run before the alerts are counted.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(notifier.state(), UpdateProfileNotifier::State::kError);
  EXPECT_TRUE(connection_.reconnected.empty());
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].type, "Failed to update the profile");
  // The second line is the detail the fake gave to InvalidConfig.
  EXPECT_EQ(alerts_[0].message, "Invalid configs\nrefused");
  EXPECT_TRUE(toasts_.empty());
}

// The calls the connection notifier and the active profile source offer.
struct ConnectionStandIn {
  QCoro::Task<void> Reconnect(std::optional<ProfileEntity> profile) {
    reconnected.push_back(profile ? model::IdOf(*profile) : "none");
    co_return;
  }
  std::vector<std::string> reconnected;
};
struct ActiveStandIn {
  QCoro::Task<std::optional<ProfileEntity>> Load() { co_return active; }
  std::optional<ProfileEntity> active;
};

TEST_F(UpdatesTest, ConnectionReconnectForwardsToTheConnection) {
  ConnectionStandIn connection;
  ActiveStandIn active{Remote("a", "A", WallNow(), std::nullopt)};
  ConnectionReconnect<ConnectionStandIn, ActiveStandIn> reconnect(connection, active);
  deps_.connection = &reconnect;
  UpdateProfileNotifiers notifiers(deps_);
  QCoro::waitFor(notifiers.Acquire("a").UpdateProfile(Remote("a", "A", WallNow(), std::nullopt)));
  // Only "a" is active, so this update must add nothing to the record.
  QCoro::waitFor(notifiers.Acquire("b").UpdateProfile(Remote("b", "B", WallNow(), std::nullopt)));
  EXPECT_EQ(connection.reconnected, std::vector<std::string>{"a"});
}

TEST_F(UpdatesTest, ASecondUpdateWhileLoadingIsIgnored) {
  // Keeps each call pending until it is released, which holds the first update in its loading
  // state.
  add::testing::HeldActions held;
  deps_.profiles = &held;
  UpdateProfileNotifiers notifiers(deps_);
  auto& a = notifiers.Acquire("a");
  auto first = a.UpdateProfile(Remote("a", "A", WallNow(), std::nullopt));
  EXPECT_TRUE(a.loading());
  // Returns while the first update is still held. If it queued behind that one, this wait would
  // never end.
  QCoro::waitFor(a.UpdateProfile(Remote("a", "A", WallNow(), std::nullopt)));
  // Another profile has a notifier of its own and updates meanwhile.
  auto other = notifiers.Acquire("b").UpdateProfile(Remote("b", "B", WallNow(), std::nullopt));
  // One call for "a" and one for "b"; the ignored update did not reach the repository. Each needs
  // a release of its own.
  EXPECT_EQ(held.calls.size(), 2u);
  held.Release();
  held.Release();
  QCoro::waitFor(std::move(first));
  QCoro::waitFor(std::move(other));
  EXPECT_EQ(a.state(), UpdateProfileNotifier::State::kSuccess);
  EXPECT_EQ(toasts_.size(), 2u);
}

TEST_F(UpdatesTest, UpdateNotifiersLiveSixtySecondsAfterTheLastViewer) {
  UpdateProfileNotifiers notifiers(deps_);
  notifiers.Acquire("a");
  notifiers.Release("a");
  // The notifier is there at 59 seconds and gone at exactly 60. The lookup in between does not
  // extend its life.
  clock_.Advance(seconds(59));
  EXPECT_NE(notifiers.Find("a"), nullptr);
  clock_.Advance(seconds(1));
  EXPECT_EQ(notifiers.Find("a"), nullptr);
}

}  // namespace
}  // namespace app::features::profile::update
