/*
 * Loads the real IntroPage into an offscreen window and works it by mouse and keyboard, checking
 * what reaches the stores, the dialog service and the desktop. The fixture first builds
 * preferences and texts, then binds them through SetUpIntro, and only then creates the scene,
 * because loading the page already triggers the automatic selection. A signal handler plays the
 * dialog host and answers each request from answer_. Controller, dialog service and texts are
 * process-wide, so the destructor detaches them again.
 */
#include <QtQml/qqmlextensionplugin.h>
#include <QDesktopServices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtPlugin>

#include <gtest/gtest.h>

#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/localization/qml/tr.h"
#include "app/core/preferences/preferences.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/intro/auto_region_selection.h"
#include "app/features/intro/intro_controller.h"
#include "app/features/settings/widget/preference_widgets.h"
#include "app/testing/log_recorder.h"
#include "app/testing/offscreen_scene.h"

// The QML modules are linked in statically. Without these imports their plugins would not be
// registered and the scene's import statements would fail.
Q_IMPORT_QML_PLUGIN(QuarnVPN_IntroPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_WidgetPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ThemePlugin)

namespace app::features::intro {
namespace {

using core::localization::AppLocale;

// The alias lets tests reach the page through the window's "page" property. The fixed width of 600
// puts the middle at 300, which the layout test uses to tell left from right.
constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.Intro
ApplicationWindow {
    width: 600; height: 800; visible: true
    property alias page: page
    IntroPage { id: page; anchors.fill: parent }
}
)";

// Records the links handed to the desktop.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;

 public slots:
  // Has to be a slot of a Q_OBJECT class, since QDesktopServices calls the handler by its name;
  // that is also why the .moc file is included at the end.
  void open(const QUrl& url) { urls.push_back(url); }
};

// The intro page in an offscreen window over real preferences, English or Persian texts and a
// dialog host that answers the region picker as told.
class intro_page : public ::testing::Test {
 protected:
  intro_page() {
    store_ = *core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    options_ = std::make_unique<settings::data::ConfigOptions>(store_);
    preferences_ = std::make_unique<core::preferences::Preferences>(store_);
    locale_store_ = std::make_shared<core::localization::InMemoryStringPreferences>();
    locale_ = std::make_unique<core::localization::LocalePreferences>(locale_store_);
    translations_ = std::make_unique<core::localization::TranslationsProvider>(locale_.get());
    // The texts load asynchronously. Each qWait runs the event loop for 10 ms, so this gives up
    // after about two seconds and the check below reports it.
    for (int i = 0; i < 200 && !translations_->root(); ++i) QTest::qWait(10);
    EXPECT_TRUE(translations_->root());
    core::localization::qml::Tr::Bind(locale_.get(), translations_.get());
    analytics_ = std::make_unique<core::analytics::AnalyticsController>(
        [this](bool value) { analytics_writes_.push_back(value); });
    completed_ =
        preferences_->introCompleted().Listen([this](const bool&) { ++completed_notices_; });
    // Zeroed after subscribing, so that a notice given by Listen itself would not be counted as a
    // press of Start.
    completed_notices_ = 0;

    auto* dialogs = core::router::dialog::DialogNotifier::Instance();
    settings::widget::RegisterPreferenceDialogs(*dialogs);
    dialogs->setHost(&host_);
    QObject::connect(dialogs, &core::router::dialog::DialogNotifier::openRequested, &host_,
                     [this, dialogs](int id, const QString& name, const QVariantMap& arguments) {
                       requests_.push_back({name, arguments});
                       // Answers while the request is still being emitted, so no test has to
                       // operate a real dialog. An empty answer_ passes false, which stands for a
                       // picker closed without a choice.
                       dialogs->finish(id, answer_.value_or(QVariant()), answer_.has_value());
                     });

    IntroServices services;
    services.options = options_.get();
    services.locale = locale_.get();
    services.translations = translations_.get();
    services.intro_completed = &preferences_->introCompleted();
    services.analytics = analytics_.get();
    // A detection that succeeds keeps the fixture off the network: no geo-IP address is bound
    // here, so the fallback would contact the build's service.
    services.detect = [this] {
      ++detections_;
      return tarvex::Result<QString>(QString("US"));
    };
    SetUpIntro(std::move(services));
    // Must precede the scene, since the page starts the selection as it is shown and an earlier
    // test may have taken the flag.
    AutoRegionSelection::ResetFirstStartForTesting();

    scene_ = std::make_unique<app::testing::OffscreenScene>(kScene);
    EXPECT_TRUE(scene_->ready()) << scene_->error();
    window_ = scene_->window();
    // The selection writes the region and resets the DNS option, so it has to finish before a test
    // sets either of them.
    QCoro::waitFor(IntroController::Instance()->AutoSelectionFinished());
  }
  ~intro_page() override {
    // The scene goes first, because its items still read the controller and the texts. The host,
    // services and texts are detached next, before the members they point to are destroyed.
    scene_.reset();
    core::router::dialog::DialogNotifier::Instance()->setHost(nullptr);
    IntroController::Instance()->Bind({});
    core::localization::qml::Tr::Bind(nullptr, nullptr);
  }

  QQuickItem* Find(const char* name) const { return scene_->Find(name); }
  QPoint CentreOf(QQuickItem* item) const { return scene_->CentreOf(item); }
  void Click(QQuickItem* item) { scene_->Click(item); }
  // Processes events for about 200 ms, which gives key handling and layout time to take effect
  // before a check, above all before one that expects nothing to have happened.
  void Settle() {
    for (int i = 0; i < 10; ++i) QTest::qWait(20);
  }

  struct Request {
    QString name;
    QVariantMap arguments;
  };
  QTemporaryDir dir_;
  app::testing::ScopedLogRecorder log_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<settings::data::ConfigOptions> options_;
  std::unique_ptr<core::preferences::Preferences> preferences_;
  std::shared_ptr<core::localization::InMemoryStringPreferences> locale_store_;
  std::unique_ptr<core::localization::LocalePreferences> locale_;
  std::unique_ptr<core::localization::TranslationsProvider> translations_;
  std::unique_ptr<core::analytics::AnalyticsController> analytics_;
  std::vector<bool> analytics_writes_;
  core::preferences::PreferencesProvider<bool>::Subscription completed_;
  int completed_notices_ = 0;
  int detections_ = 0;
  QObject host_;
  // The index the next picker returns; empty means it is dismissed.
  std::optional<QVariant> answer_;
  std::vector<Request> requests_;
  std::unique_ptr<app::testing::OffscreenScene> scene_;
  QQuickWindow* window_ = nullptr;
};

// The controller's starting flag outlives the fixture, because Bind does not clear it. Start can
// therefore take effect only once in the process, and no other test here presses it.
TEST_F(intro_page, StartTwiceStoresTheIntroOnceAndDisablesAnalyticsOnce) {
  ASSERT_TRUE(window_);
  EXPECT_EQ(detections_, 1);
  QQuickItem* start = Find("introStart");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->property("text").toString(), "Start");
  Click(start);
  Click(start);
  // Calls the method directly, so the guard is tested whatever the button itself does with the
  // later clicks.
  IntroController::Instance()->start();
  EXPECT_TRUE(IntroController::Instance()->starting());
  EXPECT_TRUE(Find("introStartProgress")->isVisible());
  EXPECT_EQ(completed_notices_, 1);
  EXPECT_TRUE(preferences_->introCompleted().Read());
  // Reads the store below the provider, to show that the value was written and not just held in
  // memory.
  EXPECT_EQ(std::get<bool>(*store_->Get("intro_completed")), true);
  // Exactly one write of false: analytics starts out not enabled here, and the repeated presses
  // must not write again.
  EXPECT_EQ(analytics_writes_, std::vector<bool>{false});
  EXPECT_EQ(std::count(log_.lines().begin(), log_.lines().end(),
                       "IntroPage INFO disabling analytics per user request"),
            1);
}

TEST_F(intro_page, SetUpRegistersThePageOfTheRoute) {
  const QUrl url =
      core::router::adaptive_layout::PageRegistry::Instance()->componentOf("IntroPage");
  // Loads the registered address with the scene's engine, so a wrong path or a QML error fails
  // here with the engine's message.
  QQmlComponent component(scene_->engine(), url);
  EXPECT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
}

TEST_F(intro_page, LinksOpenThroughTheDesktopByKeyUp) {
  ASSERT_TRUE(window_);
  UrlRecorder recorder;
  // Sends https links to the recorder, which keeps the test from opening a browser.
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  QQuickItem* source = Find("introSourceHolder");
  QQuickItem* license = Find("introLicenseHolder");
  ASSERT_TRUE(source && license);
  EXPECT_EQ(window_->property("page").value<QObject*>()->property("linkColor").value<QColor>(),
            QColor("blue"));
  source->forceActiveFocus();
  EXPECT_EQ(window_->property("page").value<QObject*>()->property("linkColor").value<QColor>(),
            QColor("green"));
  // Only the key-up counts; other keys are ignored.
  QTest::keyPress(window_, Qt::Key_Return);
  // Without this pause the empty list would prove little, as a link opened on key-down might not
  // have arrived yet.
  Settle();
  EXPECT_TRUE(recorder.urls.empty());
  QTest::keyRelease(window_, Qt::Key_Return);
  QTest::keyClick(window_, Qt::Key_A);
  license->forceActiveFocus();
  // Select works like Return, and its press and release open the link once. With the ignored A key
  // this makes two links in total.
  QTest::keyClick(window_, Qt::Key_Select);
  Settle();
  // Removed before the size check, which leaves the test when it fails.
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(recorder.urls.size(), 2u);
  EXPECT_EQ(recorder.urls[0], IntroController::Instance()->sourceUrl());
  EXPECT_EQ(recorder.urls[1], IntroController::Instance()->licenseUrl());
  EXPECT_TRUE(log_.Has("UriUtils DEBUG launching [" +
                       IntroController::Instance()->sourceUrl().toString().toStdString() + "]"));
}

TEST_F(intro_page, RegionRowOffersTheEightRegionsWithFlagsAndResetsTheDns) {
  ASSERT_TRUE(window_);
  // Set after the fixture's own selection has reset the option, so only the picker can change it
  // from here on.
  options_->directDnsAddress().Notifier().Update("udp://8.8.8.8");
  QQuickItem* tile = Find("introRegionTile");
  ASSERT_TRUE(tile);
  // The detected "US" has no region of its own in the list, so the row starts at "Other".
  EXPECT_EQ(tile->property("subtitle").toString(), "Other");
  // Counting from zero in the picker's list, ir is 0, cn 1, ru 2, af 3, id 4 and tr 5, so this
  // chooses Türkiye.
  answer_ = 5;
  Click(tile);
  QCoro::waitFor(IntroController::Instance()->RegionChoiceFinished());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].name, "settingPicker");
  const QVariantMap& arguments = requests_[0].arguments;
  EXPECT_EQ(arguments.value("title").toString(), "Region");
  EXPECT_TRUE(arguments.value("showFlag").toBool());
  // The current "Other" is the last of eight entries, hence 7.
  EXPECT_EQ(arguments.value("selectedIndex").toInt(), 7);
  EXPECT_EQ(arguments.value("options").toStringList(),
            QStringList({"Iran (ir)", "China (cn)", "Russia (ru)", "Afghanistan (af)",
                         "Indonesia (id)", "Türkiye (tr)", "Brazil (br)", "Other"}));
  EXPECT_EQ(options_->region().Read(), Region::kTr);
  EXPECT_NE(options_->directDnsAddress().Read(), "udp://8.8.8.8");
  EXPECT_EQ(tile->property("subtitle").toString(), "Türkiye (tr)");

  // Closed without a choice: nothing changes.
  answer_.reset();
  options_->directDnsAddress().Notifier().Update("udp://8.8.8.8");
  Click(tile);
  QCoro::waitFor(IntroController::Instance()->RegionChoiceFinished());
  EXPECT_EQ(options_->region().Read(), Region::kTr);
  // A dismissed picker must not run the change callback either, or the DNS option would have been
  // reset although the region stayed the same.
  EXPECT_EQ(options_->directDnsAddress().Read(), "udp://8.8.8.8");
}

TEST_F(intro_page, PersianLaysThePageOutRightToLeft) {
  ASSERT_TRUE(window_);
  QQuickItem* start = Find("introStart");
  // Position and picture are taken before the switch, because the same item moves once the layout
  // is mirrored.
  const QPoint english_start = CentreOf(start);
  const QImage english = window_->grabWindow();
  EXPECT_GT(english_start.x(), window_->width() / 2);

  QCoro::waitFor(locale_->changeLocale(AppLocale::kFa));
  // The new texts arrive some time after the locale is stored, so this polls for up to about a
  // second; the assertion below catches a load that never finished.
  for (int i = 0; i < 50 && translations_->locale() != AppLocale::kFa; ++i) QTest::qWait(20);
  Settle();
  ASSERT_EQ(translations_->locale(), AppLocale::kFa);
  const QPoint persian_start = CentreOf(start);
  EXPECT_LT(persian_start.x(), window_->width() / 2);
  EXPECT_NE(start->property("text").toString(), "Start");
  // The region row's title stands at the right edge.
  QQuickItem* title = Find("introRegionTile")->findChild<QQuickItem*>("tileTitle");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->property("effectiveHorizontalAlignment").toInt(), Qt::AlignRight);

  const QImage persian = window_->grabWindow();
  ASSERT_FALSE(persian.isNull());
  // Equal sizes are needed for the pixel checks, which compare the same coordinates in both
  // pictures.
  EXPECT_EQ(persian.size(), english.size());
  // The button's pixels moved to the other side.
  EXPECT_NE(persian.pixelColor(persian_start), english.pixelColor(persian_start));
  // The place the button left has to change as well, so a button drawn on both sides would not
  // pass.
  EXPECT_NE(persian.pixelColor(english_start), english.pixelColor(english_start));
}

}  // namespace
}  // namespace app::features::intro

#include "intro_page_integration_test.moc"
