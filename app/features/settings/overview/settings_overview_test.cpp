// The option presenters, the approximate time and slider of the URL-test interval, the sharing
// link, the masked WARP+ key, the settings home's entries and menu, and the quick-settings
// sheet over real preferences, with the pages drawn offscreen.

#include "app/features/settings/overview/settings_home.h"
#include "app/features/settings/overview/settings_presenters.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QtPlugin>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/features/settings/overview/settings_test_support.h"
#include "app/testing/offscreen_scene.h"

// A statically linked QML plugin registers its types only if the executable imports it. The macros
// declare global symbols, so they stay outside the namespaces.
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_OverviewPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_RouterPlugin)

namespace app::features::settings::overview {
namespace {

using namespace std::chrono_literals;
using model::OptionalRange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One instance serves all the presenter tests; they only read from it.
std::shared_ptr<core::localization::Translations> English() {
  static const auto t = core::localization::Translations::CreateEnglish();
  return t;
}

// The texts are compared literally, so a changed English translation fails here too. The trailing
// space after "Detour proxies through WARP " is part of the expected text.
TEST(SettingsPresentersTest, EveryValueHasItsText) {
  const auto& t = *English();
  using model::ServiceMode;
  EXPECT_EQ(Present(ServiceMode::kProxy, t), "Proxy service only");
  EXPECT_EQ(Present(ServiceMode::kSystemProxy, t), "Set system proxy");
  EXPECT_EQ(Present(ServiceMode::kTun, t), "VPN (Windows beta)");
  EXPECT_EQ(PresentShort(ServiceMode::kProxy, t), "Proxy");
  EXPECT_EQ(PresentShort(ServiceMode::kSystemProxy, t), "System proxy");
  EXPECT_EQ(PresentShort(ServiceMode::kTun, t), "VPN");
  EXPECT_EQ(Present(model::IPv6Mode::kDisable, t), "Disable");
  EXPECT_EQ(Present(model::IPv6Mode::kOnly, t), "Exclusive");
  EXPECT_EQ(Present(model::BalancerStrategy::kConsistentHash, t), "Consistent hash");
  EXPECT_EQ(Present(model::DomainStrategy::kIpv4Only, t), "IPv4 only");
  EXPECT_EQ(Present(model::WarpDetourMode::kProxyOverWarp, t), "Detour proxies through WARP ");
  EXPECT_EQ(PresentExplain(model::WarpDetourMode::kProxyOverWarp, t), "Unblock proxies by WARP");
  EXPECT_EQ(PresentExplain(model::WarpDetourMode::kWarpOverProxy, t), "Extra security by WARP");
  EXPECT_EQ(Present(model::Region::kCn, t), "China (cn)");
  EXPECT_EQ(Present(model::Region::kOther, t), "Other");
  EXPECT_EQ(Present(OptionalRange{10, 30}, t), "10-30");
  EXPECT_EQ(Present(OptionalRange{5, std::nullopt}, t), "5");
  EXPECT_EQ(Present(OptionalRange{}, t), "Not set");
  EXPECT_EQ(PresentLogLevel(model::LogLevel::kWarn), "WARN");
  EXPECT_EQ(PresentLogLevel(model::LogLevel::kTrace), "TRACE");

  // "1-6" and "2-3" lie outside the numbered choices and must come back unchanged, as must an
  // empty value. The tlshello text is looked up and not spelled out, so that case checks the key
  // and not the wording.
  const struct {
    const char* packets;
    QString text;
  } fragments[] = {{"tlshello", TextOf(t, u"pages.settings.tlsTricks.packetsTlsHello")},
                   {"1-1", "1-1"}, {"1-5", "1-5"}, {"1-6", "1-6"}, {"", ""}, {"2-3", "2-3"}};
  for (const auto& f : fragments) EXPECT_EQ(PresentFragmentPackets(f.packets, t), f.text);
}

TEST(SettingsPresentersTest, IntervalsReadAsApproximateTime) {
  // The cases cover exact units and rounding. 90 s is 1.5 minutes and rounds up to 2, 36 h is 1.5
  // days and rounds up to 2, and 400 days is about 1.1 years and rounds down to 1.
  const struct {
    std::chrono::milliseconds interval;
    const char* text;
  } cases[] = {{0ms, "zero"},          {1s, "1 second"},     {30s, "30 seconds"},
               {90s, "2 minutes"},     {600s, "10 minutes"}, {1h, "1 hour"},
               {2h, "2 hours"},        {36h, "2 days"},      {24h * 7, "1 week"},
               {24h * 30, "1 month"},  {24h * 400, "1 year"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ApproximateTime(c.interval), c.text);
  }
}

// Both directions drop fractions. 10 min 59 s starts the slider at 10, and a slider at 5.9 gives 5
// minutes, or 300 s. 30 s is 0 whole minutes and is raised to 1, while 2 h is 120 and is lowered
// to 60.
TEST(SettingsPresentersTest, TheSliderHoldsWholeMinutesFromOneToSixty) {
  EXPECT_EQ(UrlTestSliderStart(2h), 60);
  EXPECT_EQ(UrlTestSliderStart(30s), 1);
  EXPECT_EQ(UrlTestSliderStart(0s), 1);
  EXPECT_EQ(UrlTestSliderStart(10min + 59s), 10);
  EXPECT_EQ(UrlTestIntervalOfSlider(5), 300s);
  EXPECT_EQ(UrlTestIntervalOfSlider(5.9), 300s);
  EXPECT_EQ(UrlTestIntervalOfSlider(60), 3600s);
}

TEST(SettingsPresentersTest, TheSharingLinkAndTheMaskedKey) {
  const LanShareLink link = LanShareLinkOf("192.168.1.5", 12334);
  EXPECT_EQ(link.qr_text, "#profile-title: LAN only\nsocks://192.168.1.5:12334#LAN only");
  EXPECT_EQ(link.caption, "socks://192.168.1.5:12334");

  const auto& t = *English();
  EXPECT_EQ(MaskedLicenseKey("", t), "Not set");
  // The key has 14 characters: 10 become bullets and the last 4 stay readable.
  EXPECT_EQ(MaskedLicenseKey("abcd-1234-WXYZ", t), QString(10, QChar(0x2022)) + "WXYZ");
  // A key of exactly 4 characters shows none of them, since its tail would be the whole key.
  EXPECT_EQ(MaskedLicenseKey("abcd", t), QString(4, QChar(0x2022)));
  EXPECT_FALSE(MaskedLicenseKey("1234567890", t).contains("123456"));
}

// The menu's operations as they were called.
class RecordingOperations : public SettingsMenuOperations {
 public:
  QCoro::Task<void> ImportFromClipboard() override { return Note("import clipboard"); }
  QCoro::Task<void> ImportFromJsonFile() override { return Note("import file"); }
  QCoro::Task<void> ExportJsonClipboard(bool exclude_private) override {
    return Note(exclude_private ? "export anonymous clipboard" : "export all clipboard");
  }
  QCoro::Task<void> ExportJsonFile(bool exclude_private) override {
    return Note(exclude_private ? "export anonymous file" : "export all file");
  }
  QCoro::Task<void> ResetOption() override { return Note("reset"); }
  std::vector<std::string> calls;

 private:
  // Takes the string by value so that the coroutine frame owns it. One shared list, and not one
  // counter per operation, lets the tests check the order of calls as well.
  QCoro::Task<void> Note(std::string call) {
    calls.push_back(std::move(call));
    co_return;
  }
};

// The page is as wide as the window, so resizing the window switches the page's layout. The sheet
// starts at y 420, below the page's 400 pixels, so a click on one cannot land on the other.
// goNamed records route names in visited, so no router is needed.
constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.Settings.Overview
ApplicationWindow {
    width: 1024; height: 700; visible: true
    property alias page: page
    property alias sheet: sheet
    property var visited: []
    SettingsPage {
        id: page; width: parent.width; height: 400
        goNamed: (name) => { visited.push(name) }
    }
    QuickSettingsModal { id: sheet; y: 420; width: parent.width }
}
)";

// The home and the sheet over a real preferences store, with a dialog host that answers as told.
class SettingsOverviewTest : public ::testing::Test {
 protected:
  // Both singletons outlive a test, so each fixture binds them again to its own objects. The empty
  // translation sources make them fall back to English, which the expected texts rely on.
  SettingsOverviewTest() {
    store_ = *core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    options_ = std::make_unique<data::ConfigOptions>(store_);
    EXPECT_TRUE(texts_.ready());
    SettingsHome::Instance()->Bind(
        {&operations_, core::router::dialog::DialogNotifier::Instance(), {}});
    QuickSettings::Instance()->Bind(
        {options_.get(), {}, [this](const QString& name) { routes_.push_back(name); }});
  }
  ~SettingsOverviewTest() override {
    // The scene goes first, while the objects its QML reads are still bound. The empty binds then
    // drop the subscriptions and pointers to options_ and operations_ before those members are
    // destroyed; otherwise the singletons would carry dangling pointers into the next test.
    scene_.reset();
    SettingsHome::Instance()->Bind({});
    QuickSettings::Instance()->Bind({});
  }
  // A fatal assertion here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void Show() {
    scene_ = std::make_unique<app::testing::OffscreenScene>(kScene);
    ASSERT_TRUE(scene_->ready()) << scene_->error();
  }
  // Gives -1 when the list is not found, which tells a missing list from an empty one.
  int EntryCount() const {
    auto* list = scene_->Find("settingsEntries");
    return list ? list->property("count").toInt() : -1;
  }
  // Runs the event loop for about 200 ms (10 waits of 20 ms) so that bindings, layout and detached
  // tasks can catch up before the next check.
  void Settle() {
    for (int i = 0; i < 10; ++i) QTest::qWait(20);
  }

  // Declared first and so destroyed last: the preferences file's directory outlasts the store that
  // uses it.
  QTemporaryDir dir_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<data::ConfigOptions> options_;
  testing::ScopedScreenTexts texts_;
  RecordingOperations operations_;
  testing::AnsweringDialogHost host_;
  // Context object for connections to the singletons. They end when it is destroyed with the
  // fixture, though the sender lives on.
  QObject receiver_;
  std::vector<QString> routes_;
  std::unique_ptr<app::testing::OffscreenScene> scene_;
};

TEST_F(SettingsOverviewTest, TheHomeListsSixEntriesAndEightOnTheMobileLayout) {
  EXPECT_EQ(SettingsSections(false).size(), 6u);
  EXPECT_EQ(SettingsSections(true).size(), 8u);
  EXPECT_EQ(SettingsSections(true).back().route, "about");
  ASSERT_NO_FATAL_FAILURE(Show());
  EXPECT_EQ(EntryCount(), 6);
  auto* general = scene_->Find("settingsEntry_general");
  ASSERT_TRUE(general);
  EXPECT_EQ(general->property("text").toString(), "General");
  scene_->Click(general);
  EXPECT_THAT(scene_->window()->property("visited").toStringList(), ElementsAre("general"));

  // At 500 pixels the page must take the mobile layout and at 1024 leave it again, so the list has
  // to follow the width both ways.
  scene_->window()->setWidth(500);
  Settle();
  EXPECT_EQ(EntryCount(), 8);
  EXPECT_TRUE(scene_->Find("settingsEntry_logs"));
  scene_->window()->setWidth(1024);
  Settle();
  EXPECT_EQ(EntryCount(), 6);
}

TEST_F(SettingsOverviewTest, AnImportRunsOnlyAfterItsConfirmation) {
  const struct {
    const char* name;
    std::optional<QVariant> answer;
    bool imported;
  } cases[] = {{"confirmed", QVariant(true), true},
               {"declined", QVariant(false), false},
               {"dismissed", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    operations_.calls.clear();
    host_.requests.clear();
    // Two answers, because each case runs two imports. The dismissed case supplies none.
    if (c.answer) host_.answers = {*c.answer, *c.answer};
    QCoro::waitFor(SettingsHome::Instance()->Import(false));
    QCoro::waitFor(SettingsHome::Instance()->Import(true));
    // The dialog must be asked for in each case, even where nothing is imported afterwards.
    ASSERT_EQ(host_.requests.size(), 2u);
    for (const auto& request : host_.requests) {
      EXPECT_EQ(request.name, "confirmation");
      EXPECT_EQ(request.arguments["title"].toString(), "Confirm import");
      EXPECT_EQ(request.arguments["message"].toString(),
                "This will rewrite all config options with provided values. Are you sure?");
    }
    if (c.imported) {
      EXPECT_THAT(operations_.calls, ElementsAre("import clipboard", "import file"));
    } else {
      EXPECT_THAT(operations_.calls, IsEmpty());
    }
  }
  // Exports and the reset ask nothing.
  operations_.calls.clear();
  host_.requests.clear();
  // These slots return nothing to wait on, so Settle gives their detached tasks time before the
  // calls are checked.
  SettingsHome& home = *SettingsHome::Instance();
  home.exportAnonymousToClipboard();
  home.exportAnonymousToFile();
  home.exportAllToClipboard();
  home.exportAllToFile();
  home.resetOptions();
  Settle();
  EXPECT_THAT(operations_.calls,
              ElementsAre("export anonymous clipboard", "export anonymous file",
                          "export all clipboard", "export all file", "reset"));
  EXPECT_TRUE(host_.requests.empty());
}

TEST_F(SettingsOverviewTest, TheQuickSettingsSheetStoresTheModeAndWarpWithoutGenerating) {
  ASSERT_NO_FATAL_FAILURE(Show());
  auto* proxy = scene_->Find("serviceModeSegment0");
  auto* vpn = scene_->Find("serviceModeSegment1");
  ASSERT_TRUE(proxy && vpn);
  EXPECT_EQ(proxy->property("text").toString(), "System proxy");
  EXPECT_EQ(vpn->property("text").toString(), "VPN");
  EXPECT_TRUE(proxy->property("checked").toBool());
  EXPECT_FALSE(vpn->property("checked").toBool());

  scene_->Click(vpn);
  Settle();
  // Reads the store directly to check the persisted form: kTun is saved as "vpn".
  EXPECT_EQ(store_->Get("windows-beta-service-mode-v1"),
            core::preferences::PreferenceValue(QString("vpn")));
  EXPECT_TRUE(vpn->property("checked").toBool());
  EXPECT_FALSE(proxy->property("checked").toBool());
  // The selected segment stays selected when clicked again.
  scene_->Click(vpn);
  Settle();
  EXPECT_TRUE(vpn->property("checked").toBool());

  // A fresh store has the WARP-over-proxy mode, hence the "Extra security" title before anything
  // is changed.
  auto* title = scene_->Find("quickWarpTitle");
  auto* toggle = scene_->Find("quickWarpSwitch");
  auto* row = scene_->Find("quickWarpRow");
  ASSERT_TRUE(title && toggle && row);
  EXPECT_EQ(title->property("text").toString(), "Extra security by WARP");
  scene_->Click(toggle);
  Settle();
  EXPECT_TRUE(options_->enableWarp().Read());
  // Clicks the title near its left edge, at mid height, in scene coordinates. WARP was just turned
  // on with the switch, so this click must turn it off, which shows that the row toggles too.
  QTest::mouseClick(scene_->window(), Qt::LeftButton, {},
                    title->mapToScene(QPointF(4, title->height() / 2)).toPoint());
  Settle();
  EXPECT_FALSE(options_->enableWarp().Read());
  EXPECT_FALSE(toggle->property("checked").toBool());
  // Changes the preference from outside the sheet. The title can follow only through the listener
  // made in Bind and its changed signal.
  options_->warpDetourMode().Notifier().Update(model::WarpDetourMode::kProxyOverWarp);
  Settle();
  EXPECT_EQ(title->property("text").toString(), "Unblock proxies by WARP");

  // The long press: the sheet asks to close before the WARP screen opens.
  std::vector<std::string> order;
  QObject::connect(QuickSettings::Instance(), &QuickSettings::closeRequested, &receiver_,
                   [&order] { order.push_back("close"); });
  // Binding again swaps in a go_named that writes to the same list as the closeRequested handler,
  // so the relative order of the two is visible.
  QuickSettings::Instance()->Bind({options_.get(), {}, [&order](const QString& name) {
                                     order.push_back("go " + name.toStdString());
                                   }});
  // Raises the signal by name, which avoids simulating a timed press.
  QMetaObject::invokeMethod(row, "pressAndHold");
  Settle();
  EXPECT_THAT(order, ElementsAre("close", "go warpOptions"));
}

}  // namespace
}  // namespace app::features::settings::overview
