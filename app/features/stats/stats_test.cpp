// The statistics' failure, state holder, provider and panel, with a scripted sample source, the
// hand-run clock, a preferences file in a temporary folder and the panel offscreen.

#include <QQuickItem>
#include <QTemporaryDir>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/core/preferences/preferences_store.h"
#include "app/features/stats/stats_notifier.h"
#include "app/features/stats/stats_panel_model.h"
#include "app/features/stats/stats_repository.h"
#include "app/testing/manual_clock.h"
#include "app/testing/offscreen_scene.h"

// The QML modules are linked in statically, so their plugins must be imported here for the scene's
// import of QuarnVPN.Stats to resolve.
Q_IMPORT_QML_PLUGIN(QuarnVPN_StatsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_CommonPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ThemePlugin)

namespace app::features::stats {
namespace {

using std::chrono::seconds;

// A sample source the test drives: it records the streams and hands out what it is told.
class ScriptedRepository : public StatsRepository {
 public:
  struct Watch {
    std::function<void(StatsItem)> on_item;
    bool cancelled = false;
  };
  class Handle : public StatsSubscription {
   public:
    explicit Handle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    // Dropping the handle cancels too, so a stream counts as closed whichever way the notifier
    // lets go of it. Cancelling twice only sets the flag again.
    ~Handle() override { Cancel(); }
    void Cancel() override { watch_->cancelled = true; }

   private:
    // Shared with the repository's list, so the test can still read the flag after the handle is
    // gone.
    std::shared_ptr<Watch> watch_;
  };

  // The end callback is ignored: a scripted stream stops only by being cancelled.
  std::unique_ptr<StatsSubscription> WatchStats(std::function<void(StatsItem)> on_item,
                                                std::function<void()>) override {
    auto watch = std::make_shared<Watch>(Watch{std::move(on_item)});
    watches.push_back(watch);
    return std::make_unique<Handle>(watch);
  }

  void Emit(StatsItem item) {
    // These assertions leave only Emit, not the calling test, but still mark the test as failed.
    // They catch a sample sent while nobody is following the source.
    ASSERT_FALSE(watches.empty());
    ASSERT_FALSE(watches.back()->cancelled);
    watches.back()->on_item(std::move(item));
  }
  // Counts the streams not yet cancelled, while watches.size() counts each one opened so far.
  int open() const {
    int count = 0;
    for (const auto& watch : watches) count += watch->cancelled ? 0 : 1;
    return count;
  }

  std::vector<std::shared_ptr<Watch>> watches;
};

qcore::SystemInfo Sample(int64_t uplink, int64_t downlink, int64_t uplink_total,
                         int64_t downlink_total) {
  qcore::SystemInfo info;
  info.set_uplink(uplink);
  info.set_downlink(downlink);
  info.set_uplink_total(uplink_total);
  info.set_downlink_total(downlink_total);
  return info;
}

bool IsEmpty(const qcore::SystemInfo& info) {
  return info.uplink() == 0 && info.downlink() == 0 && info.uplink_total() == 0 &&
         info.downlink_total() == 0;
}

TEST(StatsFailureTest, TextFormAndEquality) {
  const StatsFailure failure{"boom", "at line 3"};
  EXPECT_EQ(failure.ToString(), "StatsFailure.unexpected(error: boom, stackTrace: at line 3)");
  EXPECT_EQ((StatsFailure{"boom", std::nullopt}).ToString(),
            "StatsFailure.unexpected(error: boom, stackTrace: null)");
  // Equality covers both members, so a missing trace differs from a present one even when the
  // error text is the same.
  EXPECT_EQ(failure, (StatsFailure{"boom", "at line 3"}));
  EXPECT_NE(failure, (StatsFailure{"boom", std::nullopt}));
  EXPECT_NE(failure, (StatsFailure{"bang", "at line 3"}));
}

TEST(StatsNotifierTest, NotConnectedHoldsOneEmptySampleAndOpensNoStream) {
  ScriptedRepository repository;
  StatsNotifier notifier(repository, false);
  // The constructor already stored the empty sample, so the value is there without waiting for a
  // stream.
  EXPECT_TRUE(notifier.has_value());
  EXPECT_TRUE(IsEmpty(notifier.state()));
  EXPECT_TRUE(repository.watches.empty());
}

TEST(StatsNotifierTest, ConnectedFollowsSamplesAndAFailureBecomesAnEmptySample) {
  ScriptedRepository repository;
  StatsNotifier notifier(repository, true);
  int changes = 0;
  // Connected after construction, so only what is emitted below is counted.
  QObject::connect(&notifier, &StatsNotifier::stateChanged, [&] { ++changes; });
  EXPECT_FALSE(notifier.has_value());
  ASSERT_EQ(repository.open(), 1);

  repository.Emit(Sample(10, 1536, 100, 1048576));
  ASSERT_TRUE(notifier.has_value());
  EXPECT_EQ(notifier.state().downlink(), 1536);
  EXPECT_EQ(notifier.state().downlink_total(), 1048576);
  repository.Emit(StatsFailure{"stream broke", std::nullopt});
  EXPECT_TRUE(IsEmpty(notifier.state()));
  repository.Emit(Sample(1, 2, 3, 4));
  EXPECT_EQ(notifier.state().uplink_total(), 3);
  // Two samples and one failure: the failure signals a change like a sample does.
  EXPECT_EQ(changes, 3);
}

TEST(StatsNotifierTest, EveryChangeOfTheConnectionRebuilds) {
  ScriptedRepository repository;
  StatsNotifier notifier(repository, true);
  repository.Emit(Sample(5, 5, 5, 5));

  // A stop ends the stream and leaves an empty sample.
  notifier.SetServiceRunning(false);
  // The handle was cancelled during SetServiceRunning itself; no event loop has to run.
  EXPECT_EQ(repository.open(), 0);
  EXPECT_TRUE(notifier.has_value());
  EXPECT_TRUE(IsEmpty(notifier.state()));

  // The next connection opens a new stream, from no value.
  notifier.SetServiceRunning(true);
  // One stream from the construction and one from the reconnection; the first stays in the list as
  // cancelled.
  ASSERT_EQ(repository.watches.size(), 2u);
  EXPECT_EQ(repository.open(), 1);
  EXPECT_FALSE(notifier.has_value());
  repository.Emit(Sample(0, 7, 0, 9));
  EXPECT_EQ(notifier.state().downlink(), 7);

  // The same state again is no change.
  notifier.SetServiceRunning(true);
  // A rebuild would have opened a third stream and thrown away the sample just received.
  EXPECT_EQ(repository.watches.size(), 2u);
}

TEST(StatsProviderTest, KeepsTheNotifier10SecondsAfterTheLastListener) {
  app::testing::ManualClock clock;
  ScriptedRepository repository;
  bool running = true;
  StatsProvider provider(repository, [&] { return running; }, clock);
  auto first = provider.Listen();
  StatsNotifier* notifier = provider.notifier();
  ASSERT_NE(notifier, nullptr);
  auto second = provider.Listen();
  EXPECT_EQ(provider.notifier(), notifier);
  // One listener is still left after this, so the countdown starts only with the next line.
  first.reset();
  second.reset();

  // One second short of kKeepAlive, so the notifier must still be there.
  clock.Advance(seconds(9));
  ASSERT_EQ(provider.notifier(), notifier);
  // A listener back within the 10 s keeps the same notifier, and stops the countdown.
  auto back = provider.Listen();
  clock.Advance(seconds(30));
  EXPECT_EQ(provider.notifier(), notifier);
  back.reset();
  // This countdown starts afresh from the last release: the 9 s spent earlier do not count, and
  // exactly 10 s is enough.
  clock.Advance(seconds(10));
  EXPECT_EQ(provider.notifier(), nullptr);
  // Destroying the notifier cancelled its stream.
  EXPECT_EQ(repository.open(), 0);

  // A new notifier reads whether the connection is up when it is made; changes reach it.
  running = false;
  auto again = provider.Listen();
  // The one stream listed is the first notifier's. The new notifier was made while not connected
  // and opened none.
  EXPECT_EQ(repository.watches.size(), 1u);
  provider.OnServiceRunningChanged(true);
  EXPECT_EQ(repository.open(), 1);
}

// Gives each panel test its own preferences file, clock and scripted source, bound the way the
// application binds its real ones.
class StatsPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    auto store = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    ASSERT_TRUE(store.ok());
    store_ = *store;
    show_all_ = ShowAllSidebarStats::Create(store_, kShowAllSidebarStatsKey, false);
    provider_ = std::make_unique<StatsProvider>(repository_, [this] { return running_; }, clock_);
    StatsPanelModel::Bind(provider_.get(), show_all_.get());
  }
  // The binding is static and outlives the fixture, so it is cleared before the objects it points
  // to are destroyed.
  void TearDown() override { StatsPanelModel::Bind(nullptr, nullptr); }

  QTemporaryDir dir_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<ShowAllSidebarStats> show_all_;
  app::testing::ManualClock clock_;
  ScriptedRepository repository_;
  bool running_ = true;
  // Declared last and so destroyed first, while the repository and clock it refers to still exist.
  std::unique_ptr<StatsProvider> provider_;
};

TEST_F(StatsPanelTest, ModelWritesRatesAndTotalsAndZerosWithoutASample) {
  StatsPanelModel model;
  // Loading: an empty sample.
  EXPECT_EQ(model.downlink(), "0B/s");
  // The model's listener has opened the stream, but no item has come, so the getters fall back to
  // the static empty sample.
  EXPECT_EQ(model.downlinkTotal(), "0B");
  // Units step by 1024: 1536 / 1024 gives 1.5KiB, 2048 / 1024 gives 2KiB, and 1048576 is 1024 *
  // 1024, so 1MiB. 512 stays in bytes.
  repository_.Emit(Sample(512, 1536, 2048, 1048576));
  EXPECT_EQ(model.uplink(), "512B/s");
  EXPECT_EQ(model.downlink(), "1.5KiB/s");
  EXPECT_EQ(model.uplinkTotal(), "2KiB");
  EXPECT_EQ(model.downlinkTotal(), "1MiB");
  // Counters the core should never send below zero read as zero.
  repository_.Emit(Sample(-1, -1, -1, -1));
  // Cast to unsigned without the clamp, -1 would become 18446744073709551615 bytes.
  EXPECT_EQ(model.uplink(), "0B/s");
  EXPECT_EQ(model.downlinkTotal(), "0B");
  provider_->OnServiceRunningChanged(false);
  EXPECT_EQ(model.downlink(), "0B/s");
  EXPECT_EQ(model.downlinkTotal(), "0B");
}

TEST_F(StatsPanelTest, ExpandedIsThePreferenceAndSurvivesARestart) {
  {
    // The scope ends both panels, and their subscriptions with them, before the preference is read
    // again.
    StatsPanelModel model;
    EXPECT_FALSE(model.expanded());
    StatsPanelModel other;
    // The toggle only updates the preference. Each panel's subscription then sets its own flag,
    // within the call, so both can be checked at once.
    model.toggle();
    EXPECT_TRUE(model.expanded());
    EXPECT_TRUE(other.expanded());  // every panel follows the one preference
  }
  // A second store loaded from the same file plays the part of the restarted application. It also
  // shows that the toggle had already reached the disk.
  auto reread = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
  ASSERT_TRUE(reread.ok());
  auto stored = (*reread)->Get(kShowAllSidebarStatsKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::get<bool>(*stored), true);
  auto show_all = ShowAllSidebarStats::Create(*reread, kShowAllSidebarStatsKey, false);
  StatsPanelModel::Bind(provider_.get(), show_all.get());
  // Declared after show_all, so its subscription is released before the preference it listens to.
  StatsPanelModel model;
  EXPECT_TRUE(model.expanded());
}

// The marker for a missing item keeps a failed lookup from looking like an item with empty text.
QString TextOf(QQuickItem* item) { return item ? item->property("text").toString() : "<none>"; }

// Walks the visual children depth first, a parent before its children, so the values come out in
// child order and the tests can compare whole lists.
QStringList Values(QQuickItem* card) {
  QStringList values;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->objectName() == "rowValue") values << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  if (card) walk(card);
  return values;
}

TEST_F(StatsPanelTest, PanelShowsTheDownloadCollapsedAndBothCardsAfterShowMore) {
  // The panel is created from QML and gets its data through the binding made in SetUp, so the
  // scene must be built after it.
  app::testing::OffscreenScene scene(R"(
    import QtQuick
    import QuarnVPN.Stats
    Window { width: 260; height: 400; visible: true
             SideBarStatsOverview { objectName: "panel"; width: 240 } })");
  ASSERT_TRUE(scene.ready()) << scene.error();
  // This needs the panel to be listening already: its model opened the stream that Emit delivers
  // to.
  repository_.Emit(Sample(512, 1536, 2048, 1048576));
  QCoreApplication::processEvents();

  QQuickItem* toggle = scene.Find("statsToggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(TextOf(toggle), "Show more");
  QQuickItem* traffic = scene.Find("trafficCard");
  ASSERT_NE(traffic, nullptr);
  EXPECT_TRUE(traffic->isVisible());
  EXPECT_EQ(TextOf(scene.Find("cardTitle")), "Traffic");
  // Collapsed, the card has the download side only: the rate from 1536 and the total from 1048576.
  EXPECT_EQ(Values(traffic), (QStringList{"1.5KiB/s", "1MiB"}));
  // The icon rests at 180 degrees when collapsed and at 360 when expanded.
  EXPECT_EQ(scene.Find("toggleIcon")->rotation(), 180);

  scene.Click(toggle);
  // The click went through to the preference, not just to the panel's own flag.
  EXPECT_TRUE(show_all_->Read());
  EXPECT_EQ(TextOf(toggle), "Show less");
  QQuickItem* live = scene.Find("liveTrafficCard");
  QQuickItem* total = scene.Find("totalTrafficCard");
  ASSERT_NE(live, nullptr);
  ASSERT_NE(total, nullptr);
  // The cross-fade and the turn of the icon end.
  QTRY_VERIFY_WITH_TIMEOUT(!traffic->isVisible() && live->opacity() == 1, 5000);
  // Checks again while events run, for up to 5 s, because the rotation is animated and has no
  // final value right after the click.
  QTRY_COMPARE_WITH_TIMEOUT(scene.Find("toggleIcon")->rotation(), 360.0, 5000);
  EXPECT_TRUE(live->isVisible());
  EXPECT_TRUE(total->isVisible());
  // Upload comes before download in both cards, here 512 and then 1536.
  EXPECT_EQ(Values(live), (QStringList{"512B/s", "1.5KiB/s"}));
  EXPECT_EQ(Values(total), (QStringList{"2KiB", "1MiB"}));

  provider_->OnServiceRunningChanged(false);
  QCoreApplication::processEvents();
  // The rebuilt notifier signals its empty sample, so the rows of the open cards turn to zero.
  EXPECT_EQ(Values(live), (QStringList{"0B/s", "0B/s"}));
  EXPECT_EQ(Values(total), (QStringList{"0B", "0B"}));
}

}  // namespace
}  // namespace app::features::stats
