// The section screens over real options: the region's reset of the direct resolver, the
// URL-test slider, the LAN sharing code (decoded with zbarimg), the service-mode picker, the
// general switches, port and range rows, the TLS tricks and WARP screens drawn offscreen at
// 1024 px, the WARP generation through the fake core's scripted peer, and the terms dialog.

#include "app/features/settings/overview/sections/settings_screens.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QtPlugin>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/core/router/dialog/qr_code.h"
#include "app/features/settings/overview/settings_test_support.h"
#include "app/features/settings/widget/preference_rules.h"
#include "app/features/settings/widget/preference_widgets.h"
#include "app/infrastructure/vpn/connection_test_support.h"
#include "app/testing/offscreen_scene.h"

// Exercises the settings section screens through their process-wide singleton, either by awaiting
// `Tap` and `SetFlag` directly or by clicking rows of a page loaded offscreen. The fixture binds
// that singleton to services of its own for each test and unbinds it again afterwards, so nothing
// stays pointed at a finished test. A dialog never waits for a person: the host records the
// request and replies from a queue that the test fills beforehand. Results are then checked in the
// options, in the preferences file, in the recorded requests and in the drawn items.
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_SectionsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_WidgetPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ThemePlugin)

namespace app::features::settings::overview::sections {
namespace {

using namespace std::chrono_literals;
using infrastructure::vpn::testing::WaitUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Request = testing::AnsweringDialogHost::Request;

// Records the pages handed to the desktop.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;

 public slots:
  // `setUrlHandler` finds this by its name and calls it with the URL, so it has to stay an
  // invokable slot called "open" with a single QUrl argument.
  void open(const QUrl& url) { urls.push_back(url); }
};

// Renders the text as a QR code and reads it back with an independent decoder, so a test compares
// what a phone would scan, not merely the string handed to the dialog. Text that cannot be encoded
// fails the test and gives an empty string.
QString Decode(const QString& text) {
  auto symbol = core::router::dialog::EncodeQr(text);
  EXPECT_TRUE(symbol);
  if (!symbol) return {};
  // zbarimg reads image files, so the code goes through a temporary PNG. The directory is removed
  // on return, which is after the decoder has finished.
  QTemporaryDir dir;
  const QString png = dir.filePath("qr.png");
  EXPECT_TRUE(core::router::dialog::QrImage(*symbol, 6).save(png));
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", png});
  // This is also false when the program could not be started, hence the hint in the message.
  EXPECT_TRUE(zbar.waitForFinished(30000)) << "zbarimg (zbar-tools) missing";
  // With --raw the output is the decoded text followed by a line break. Chopping one character
  // removes that break and keeps those inside the text.
  return QString::fromUtf8(zbar.readAllStandardOutput()).chopped(1);
}

// The screens over the fake core's bench (its store and options), the app preferences, an
// injected Wi-Fi source and a dialog host that answers each request with the next answer queued
// (none: dismissed).
class SettingsScreensTest : public ::testing::Test {
 protected:
  // Both preference objects are built on the bench's store, so what a row writes through them can
  // be read back from `bench_.store`. The dialogs are registered with the process-wide service
  // because `services.dialogs` stays null below.
  void SetUp() override {
    preferences_ = std::make_unique<core::preferences::Preferences>(bench_.store);
    debug_mode_ = std::make_unique<core::preferences::DebugModeNotifier>(bench_.store, false);
    ASSERT_TRUE(texts_.ready());
    widget::RegisterPreferenceDialogs(*core::router::dialog::DialogNotifier::Instance());
    // Picks up the slider's own label text while its request is being made. The value 5 is a
    // sample: the slider test expects "5 minutes" for it.
    host_.on_request = [this](const Request& request) {
      if (request.name != "settingSlider") return;
      auto* actions = request.arguments["actions"].value<QObject*>();
      slider_label_ = qobject_cast<widget::DialogActions*>(actions)->label(5);
    };

    SettingsScreensServices services;
    services.options = bench_.options.get();
    services.preferences = preferences_.get();
    services.debug_mode = debug_mode_.get();
    // An injected source keeps the interfaces of the machine running the tests out of the LAN
    // sharing result.
    services.wifi = &wifi_;
    // Every call makes a new generation state over the same options, store and core, so a newly
    // made state knows earlier accounts only through what was stored. Toasts are recorded with an
    // "ok " or "error " prefix, which lets one list check both kind and order.
    services.make_warp_option = [this] {
      notifier::warp_option::WarpOptionDependencies deps;
      deps.options = bench_.options.get();
      deps.store = bench_.store;
      deps.core = bench_.service.get();
      deps.show_error_toast = [this](const QString& text) { toasts_.push_back("error " + text); };
      deps.show_success_toast = [this](const QString& text) { toasts_.push_back("ok " + text); };
      return std::make_unique<WarpOptionNotifier>(std::move(deps));
    };
    SetUpSettingsScreens(std::move(services));
  }
  // The order matters. The window goes first, so no binding reads the screens while they are taken
  // apart. A running generation is then waited for, since it uses the bench's core and reports
  // into `toasts_`. Unbinding comes last, because the singleton outlives this fixture and would
  // otherwise keep pointers to its members.
  void TearDown() override {
    scene_.reset();
    ASSERT_TRUE(WaitUntil([] { return !SettingsScreens::Instance()->warpLoading(); }));
    SettingsScreens::Instance()->Bind({});
  }

  SettingsScreens& Screens() { return *SettingsScreens::Instance(); }
  // Runs the event loop until the row's whole task is done, its dialog and the storing included,
  // so the caller can check results on the next line.
  void Tap(const char* key) { QCoro::waitFor(Screens().Tap(key)); }
  void SetFlag(const char* key, bool value) { QCoro::waitFor(Screens().SetFlag(key, value)); }
  // Loads a window holding just the named page type. A failed assertion here only leaves this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well. On a second
  // call the new window is built before the old one is destroyed.
  void Show(const char* page) {
    const std::string qml = std::string(R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.Settings.Sections
ApplicationWindow {
    width: 1024; height: 1000; visible: true
    )") + page + " { anchors.fill: parent }\n}\n";
    scene_ = std::make_unique<app::testing::OffscreenScene>(qml.c_str());
    ASSERT_TRUE(scene_->ready()) << scene_->error();
  }
  QQuickItem* Find(const std::string& name) const { return scene_->Find(name.c_str()); }
  // The effective state: an item inside a disabled parent counts as disabled too. A missing item
  // records a failure of its own, so expecting false cannot pass merely because a name is
  // misspelt.
  bool Enabled(const std::string& name) const {
    QQuickItem* item = Find(name);
    EXPECT_TRUE(item) << name;
    return item && item->isEnabled();
  }
  // Processes events for about 200 ms (10 × 20). It serves checks that something did not happen,
  // where there is no condition to wait for, and lets bindings catch up after a change.
  void Settle() {
    for (int i = 0; i < 10; ++i) QTest::qWait(20);
  }
  std::vector<QString> RequestNames() const {
    std::vector<QString> names;
    for (const Request& r : requests_) names.push_back(r.name);
    return names;
  }
  // Reads the file on disk, not the store in memory. A file that does not parse gives an empty
  // object, so a check that a key is absent means something only if the key was seen there before.
  QJsonObject StoredFile() const {
    const std::string text = tarvex::testing::ReadText(bench_.dir.File("base/preferences.json"));
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  }

  // Declared first and so destroyed last: the preferences, the debug mode and the bound services
  // all use its store, options or core.
  infrastructure::vpn::testing::ConnectionBench bench_;
  std::unique_ptr<core::preferences::Preferences> preferences_;
  std::unique_ptr<core::preferences::DebugModeNotifier> debug_mode_;
  testing::ScopedScreenTexts texts_;
  core::wifi_address::FixedWifiAddressSource wifi_;
  testing::AnsweringDialogHost host_;
  // These two are references into `host_` and must be declared after it.
  std::deque<QVariant>& answers_ = host_.answers;
  std::vector<Request>& requests_ = host_.requests;
  QString slider_label_;
  std::vector<QString> toasts_;
  std::unique_ptr<app::testing::OffscreenScene> scene_;
};

TEST_F(SettingsScreensTest, EveryScreenShowsItsRowsInOrder) {
  const struct {
    const char* page;
    std::vector<std::string> rows;
  } screens[] = {
      {"GeneralPage",
       {"auto-check-ip", "auto-start", "silent-start", "memory-limit", "debug-mode", "log-level",
        "connection-test-url", "url-test-interval", "clash-api-port",
        "use-xray-core-when-possible"}},
      {"InboundOptionsPage",
       {"windows-beta-service-mode-v1", "strict-route", "tun-implementation", "mixed-port",
        "direct-port", "allow-connection-from-lan"}},
      {"RouteOptionsPage",
       {"region", "balancer-strategy", "block-ads", "bypass-lan", "resolve-destination",
        "ipv6-mode"}},
      {"DnsOptionsPage",
       {"remote-dns-address", "remote-dns-domain-strategy", "enable-fake-dns",
        "direct-dns-address", "direct-dns-domain-strategy"}},
      {"TlsTricksPage",
       {"enable-tls-fragment", "fragment-packets", "tls-fragment-size", "tls-fragment-sleep",
        "force-hysteria2-obfs", "enable-tls-mixed-sni-case", "enable-tls-padding",
        "tls-padding-size"}},
      {"WarpOptionsPage",
       {"enable-warp", "generate-warp", "warp-detour-mode", "warp-license-key", "warp-clean-ip",
        "warp-port", "warp-noise", "warp-noise-mode", "warp-noise-size", "warp-noise-delay"}},
  };
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.page);
    ASSERT_NO_FATAL_FAILURE(Show(screen.page));
    // Starts below zero so that a first row at the very top, y = 0, still passes.
    double last_y = -1;
    for (const std::string& key : screen.rows) {
      QQuickItem* row = Find("row_" + key);
      ASSERT_TRUE(row) << key;
      // Scene coordinates make rows comparable even when they sit in different parents. The
      // comparison is strict, so two rows at the same height fail.
      const double y = row->mapToScene(QPointF(0, 0)).y();
      EXPECT_GT(y, last_y) << key;
      last_y = y;
    }
  }
  // The inbound screen's service-mode row offers the two modes.
  ASSERT_NO_FATAL_FAILURE(Show("InboundOptionsPage"));
  EXPECT_EQ(Find("row_windows-beta-service-mode-v1")->property("subtitle").toString(),
            "Set system proxy");
  // A click only starts the row's task, unlike the fixture's `Tap`, so the request has to be
  // waited for. No answer is queued, so the picker is dismissed and the mode stays.
  scene_->Click(Find("row_windows-beta-service-mode-v1"));
  ASSERT_TRUE(WaitUntil([this] { return !requests_.empty(); }));
  EXPECT_EQ(requests_[0].arguments["options"].toStringList(),
            QStringList({"Set system proxy", "VPN (Windows beta)"}));
}

TEST_F(SettingsScreensTest, ANewRegionResetsTheDirectResolverToItsDefault) {
  bench_.options->directDnsAddress().Notifier().Update("udp://9.9.9.9");
  // Shows that the override really reached the file. Without this, the later check that the key is
  // gone would also pass if it had never been written.
  ASSERT_TRUE(StoredFile().contains("direct-dns-address"));
  answers_ = {QVariant(1)};  // China
  Tap("region");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].name, "settingPicker");
  EXPECT_TRUE(requests_[0].arguments["showFlag"].toBool());
  EXPECT_EQ(requests_[0].arguments["options"].toStringList(),
            QStringList({"Iran (ir)", "China (cn)", "Russia (ru)", "Afghanistan (af)",
                         "Indonesia (id)", "Türkiye (tr)", "Brazil (br)", "Other"}));
  EXPECT_EQ(bench_.options->region().Read(), model::Region::kCn);
  // The reset removes the stored key instead of writing the default's value, so reading the option
  // falls back to its default.
  EXPECT_FALSE(StoredFile().contains("direct-dns-address"));
  EXPECT_EQ(bench_.options->directDnsAddress().Read(), data::Resolvers::kD);
  EXPECT_EQ(bench_.options->TarvexConfigOptions().direct_dns_address, data::Resolvers::kD);
  EXPECT_EQ(Screens().subtitle("region"), "China (cn)");

  // A dismissed picker changes nothing.
  bench_.options->directDnsAddress().Notifier().Update("udp://9.9.9.9");
  // The only queued answer was used by the first tap, so this picker is dismissed. The region
  // stays China and the override must survive, since only an actual choice resets it.
  Tap("region");
  EXPECT_EQ(bench_.options->directDnsAddress().Read(), "udp://9.9.9.9");
}

TEST_F(SettingsScreensTest, TheUrlTestSliderHoldsWholeMinutes) {
  // The slider's start is kept within 1 to 60 minutes: 2h is 120 and starts at 60, 30s is half a
  // minute and starts at 1, and 10min starts at 10 unchanged.
  const struct {
    std::chrono::milliseconds stored;
    double start;
  } cases[] = {{2h, 60}, {30s, 1}, {10min, 10}};
  for (const auto& c : cases) {
    requests_.clear();
    bench_.options->urlTestInterval().Notifier().Update(c.stored);
    Tap("url-test-interval");  // dismissed
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].arguments["title"].toString(), "URL test interval");
    EXPECT_EQ(requests_[0].arguments["value"].toDouble(), c.start);
    // Dismissing must leave the stored value as it was, even one the slider cannot show, such as
    // 30s. The adjusted start is for display only.
    EXPECT_EQ(bench_.options->urlTestInterval().Read(), c.stored);
  }
  EXPECT_EQ(slider_label_, "5 minutes");
  // The answer is in minutes, so 5.0 is stored as 300 seconds.
  answers_ = {QVariant(5.0)};
  Tap("url-test-interval");
  EXPECT_EQ(bench_.options->urlTestInterval().Read(), 300s);
  EXPECT_EQ(Screens().subtitle("url-test-interval"), "5 minutes");
  bench_.options->urlTestInterval().Notifier().Update(0ms);
  EXPECT_EQ(Screens().subtitle("url-test-interval"), "zero");
}

TEST_F(SettingsScreensTest, LanSharingShowsTheCodeOfTheWifiAddressOnly) {
  // The link-local IPv6 address is listed first on purpose: the code must carry the IPv4 address,
  // not simply the first one.
  core::wifi_address::NetworkInterfaceInfo wlan{"wlan0", true, true, false,
                                               {QHostAddress("fe80::3"), QHostAddress("192.168.1.5")}};
  wifi_.Set({wlan});
  // The expected texts below contain this port, so a changed default stops the test here rather
  // than as a puzzling mismatch.
  ASSERT_EQ(bench_.options->mixedPort().Read(), 12334);
  SetFlag("allow-connection-from-lan", true);
  EXPECT_TRUE(bench_.options->allowConnectionFromLan().Read());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].name, "qrCode");
  // The code carries a profile title line and a named link, while the dialog's message shows the
  // bare link without either.
  EXPECT_EQ(Decode(requests_[0].arguments["qrData"].toString()),
            "#profile-title: LAN only\nsocks://192.168.1.5:12334#LAN only");
  EXPECT_EQ(requests_[0].arguments["message"].toString(), "socks://192.168.1.5:12334");

  // Off, or on without a Wi-Fi address: stored, and no dialog.
  requests_.clear();
  SetFlag("allow-connection-from-lan", false);
  EXPECT_FALSE(bench_.options->allowConnectionFromLan().Read());
  wlan.addresses = {QHostAddress("fe80::3")};
  // Wi-Fi now has only its link-local address, while eth0 has an IPv4 one. The wired address must
  // not be offered in its place.
  wifi_.Set({wlan, {"eth0", false, true, false, {QHostAddress("10.0.0.4")}}});
  SetFlag("allow-connection-from-lan", true);
  EXPECT_TRUE(bench_.options->allowConnectionFromLan().Read());
  EXPECT_THAT(requests_, IsEmpty());
}

TEST_F(SettingsScreensTest, PickersOfferTheirValuesInTheirTexts) {
  // One answer for each tap below: index 1 picks the second service mode, and the empty value
  // dismisses the log-level picker, which therefore stays at WARN.
  answers_ = {QVariant(1), QVariant()};
  Tap("windows-beta-service-mode-v1");
  Tap("log-level");
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].arguments["options"].toStringList(),
            QStringList({"Set system proxy", "VPN (Windows beta)"}));
  // The store holds the mode's key, "vpn", and not the translated text that the subtitle shows.
  EXPECT_EQ(bench_.store->Get("windows-beta-service-mode-v1"),
            core::preferences::PreferenceValue(QString("vpn")));
  EXPECT_EQ(Screens().subtitle("windows-beta-service-mode-v1"), "VPN (Windows beta)");
  EXPECT_EQ(requests_[1].arguments["options"].toStringList(),
            QStringList({"TRACE", "DEBUG", "INFO", "WARN"}));
  EXPECT_EQ(Screens().subtitle("log-level"), "WARN");
  EXPECT_EQ(Screens().subtitle("fragment-packets"), "TLS hello");
}

TEST_F(SettingsScreensTest, GeneralSwitchesStoreTheirFlags) {
  // The memory limit shows the inverse of the stored flag (which disables it by default).
  EXPECT_TRUE(preferences_->disableMemoryLimit().Read());
  EXPECT_FALSE(Screens().flag("memory-limit"));
  // Switching the limit on stores false, because the stored flag says that the limit is disabled.
  SetFlag("memory-limit", true);
  EXPECT_FALSE(preferences_->disableMemoryLimit().Read());
  EXPECT_TRUE(Screens().flag("memory-limit"));
  SetFlag("memory-limit", false);
  EXPECT_TRUE(preferences_->disableMemoryLimit().Read());

  // Debug mode on first shows the restart notice, then stores; off stores at once.
  SetFlag("debug-mode", true);
  // No answer was queued, so the notice was merely dismissed, and the mode is stored all the same:
  // the dialog informs and does not ask.
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].name, "ok");
  EXPECT_EQ(requests_[0].arguments["title"].toString(), "Debug mode");
  EXPECT_TRUE(debug_mode_->state());
  EXPECT_EQ(bench_.store->Get("debug_mode"), core::preferences::PreferenceValue(true));
  SetFlag("debug-mode", false);
  // The count still includes the notice from switching on, so 1 means that switching off showed
  // nothing.
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_FALSE(debug_mode_->state());

  SetFlag("silent-start", true);
  EXPECT_TRUE(preferences_->silentStart().Read());
}

TEST_F(SettingsScreensTest, PortAndRangeRowsStoreOnlyWhatParses) {
  // The cases run in order on the same options, so each starts from what the previous one left.
  // 70000 exceeds the highest port, 65535, and leaves 16756, while 2080 is stored. "abc" leaves
  // 10-30, then "5-9" replaces it. "1-3-4" has three parts and is refused, while a single number
  // such as "7" is a valid range.
  const struct {
    const char* key;
    const char* text;
    QString subtitle;
  } cases[] = {
      {"clash-api-port", "70000", "16756"},   {"clash-api-port", "2080", "2080"},
      {"warp-port", "0", "0"},                {"tls-fragment-size", "abc", "10-30"},
      {"tls-fragment-size", "", "10-30"},     {"tls-fragment-size", "5-9", "5-9"},
      {"tls-padding-size", "", "1-1500"},     {"warp-noise", "", "Not set"},
      {"warp-noise", "1-3-4", "Not set"},     {"warp-noise-size", "7", "7"},
  };
  // The fragment and WARP rows are disabled while their main switches are off, so both are turned
  // on before tapping.
  bench_.options->enableTlsFragment().Notifier().Update(true);
  bench_.options->enableWarp().Notifier().Update(true);
  // The noise starts out as 1-3, so it is cleared here for "Not set" to be the expected text.
  bench_.options->warpNoise().Notifier().Update(model::OptionalRange{});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    const QString before = Screens().subtitle(c.key);
    // The rejected port must leave the earlier subtitle, so this first confirms that 16756 was
    // there before the tap.
    if (QString(c.key) == "clash-api-port" && QString(c.text) == "70000") {
      EXPECT_EQ(before, c.subtitle);
    }
    answers_ = {QVariant(QString(c.text))};
    Tap(c.key);
    EXPECT_EQ(Screens().subtitle(c.key), c.subtitle);
  }
  EXPECT_EQ(bench_.options->warpNoise().Read(), model::OptionalRange{});
}

TEST_F(SettingsScreensTest, WithoutFragmentationItsRowsAreDisabledButHysteriaStillSwitches) {
  ASSERT_NO_FATAL_FAILURE(Show("TlsTricksPage"));
  // Padding is on while fragmentation is off, which lets the test tell a disabled switch from one
  // that is merely off.
  bench_.options->enableTlsPadding().Notifier().Update(true);
  Settle();
  for (const char* row : {"row_fragment-packets", "row_tls-fragment-size",
                          "row_tls-fragment-sleep", "row_tls-padding-size"}) {
    EXPECT_FALSE(Enabled(row)) << row;
  }
  for (const char* toggle : {"switch_enable-tls-mixed-sni-case", "switch_enable-tls-padding"}) {
    EXPECT_FALSE(Enabled(toggle)) << toggle;
  }
  // Both clicks land on disabled rows. Had they got through, mixed SNI case would turn on and
  // padding would turn off, so the two checks catch a change in either direction.
  scene_->Click(Find("switch_enable-tls-mixed-sni-case"));
  scene_->Click(Find("row_enable-tls-padding"));
  Settle();
  EXPECT_FALSE(bench_.options->enableTlsMixedSniCase().Read());
  EXPECT_TRUE(bench_.options->enableTlsPadding().Read());
  EXPECT_TRUE(Find("switch_enable-tls-padding")->property("checked").toBool());

  scene_->Click(Find("switch_force-hysteria2-obfs"));
  Settle();
  EXPECT_TRUE(bench_.options->enableHysteria2Obfs().Read());
  EXPECT_TRUE(Find("switch_force-hysteria2-obfs")->property("checked").toBool());

  // Turning fragmentation on enables the dependent rows in the open window, without loading the
  // page again.
  scene_->Click(Find("switch_enable-tls-fragment"));
  Settle();
  EXPECT_TRUE(bench_.options->enableTlsFragment().Read());
  for (const char* row : {"row_fragment-packets", "row_tls-fragment-size",
                          "row_tls-fragment-sleep", "row_tls-padding-size",
                          "switch_enable-tls-mixed-sni-case"}) {
    EXPECT_TRUE(Enabled(row)) << row;
  }
  scene_->Click(Find("switch_enable-tls-mixed-sni-case"));
  Settle();
  EXPECT_TRUE(bench_.options->enableTlsMixedSniCase().Read());
}

// One generation asks for two accounts, so the script has two answers in sequence. The delay on
// the first keeps the loading state up long enough to be observed.
constexpr char kTwoAccounts[] = R"({"GenerateWarpConfig": {"sequence": [
  {"delay": 0.3, "response": {"account": {"account_id": "id-1", "access_token": "token-1"},
   "log": "first log", "config": {"private_key": "k1"}}},
  {"response": {"account": {"account_id": "id-2", "access_token": "token-2"}, "log": "second",
   "config": {"private_key": "k2"}}}]}})";

TEST_F(SettingsScreensTest, TheWarpScreenGeneratesWhenSwitchedOnAndMasksTheKey) {
  ASSERT_EQ(QCoro::waitFor(bench_.service->Setup()), std::nullopt);
  bench_.Script(kTwoAccounts);
  bench_.options->warpLicenseKey().Notifier().Update("ab12-cd34-EF56");
  ASSERT_NO_FATAL_FAILURE(Show("WarpOptionsPage"));
  const char* rows[] = {"row_generate-warp", "row_warp-detour-mode", "row_warp-license-key",
                        "row_warp-clean-ip", "row_warp-port", "row_warp-noise",
                        "row_warp-noise-mode", "row_warp-noise-size", "row_warp-noise-delay"};
  for (const char* row : rows) EXPECT_FALSE(Enabled(row)) << row;
  // Nothing stored yet: a failure, shown only while WARP is on.
  EXPECT_FALSE(Find("generateWarpSubtitle")->isVisible());
  // The key has 14 characters. The first 10, dashes included, become bullets and the last four
  // stay readable.
  EXPECT_EQ(Screens().subtitle("warp-license-key"), QString(10, QChar(0x2022)) + "EF56");
  EXPECT_EQ(Screens().subtitle("warp-noise"), "1-3");

  // Nothing is stored yet, so switching WARP on starts a generation by itself, with no tap on the
  // generate row.
  scene_->Click(Find("switch_enable-warp"));
  ASSERT_TRUE(WaitUntil([this] { return Screens().warpLoading(); }));
  EXPECT_FALSE(Enabled("row_generate-warp"));
  EXPECT_TRUE(Find("generateWarpBusy")->isVisible());
  // A tap while the generation runs starts nothing.
  Screens().tap("generate-warp");
  ASSERT_TRUE(WaitUntil([this] { return !Screens().warpLoading(); }));
  Settle();
  for (const char* row : rows) EXPECT_TRUE(Enabled(row)) << row;
  const auto requests = bench_.Requests("GenerateWarpConfig");
  // Exactly one pair of requests: the tap made during loading would have added more if it had
  // started a second generation.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["license_key"].toString(), "ab12-cd34-EF56");
  EXPECT_EQ(requests[1]["license_key"].toString(), "ab12-cd34-EF56");
  // The toast appears once for the pair and quotes the log of the first account only.
  EXPECT_THAT(toasts_, ElementsAre("ok Warp config is generated first log"));
  // The second account is kept under keys of its own, with the "warp2-" prefix, beside the first
  // one's "warp-" keys.
  EXPECT_EQ(StoredFile()["warp2-access-token"].toString(), "token-2");
  EXPECT_FALSE(Find("generateWarpSubtitle")->isVisible());

  // A failing generation: the missing config under the row, in the error colour.
  bench_.Script(R"({"GenerateWarpConfig": {"error": [14, "down"]}})");
  scene_->Click(Find("row_generate-warp"));
  ASSERT_TRUE(WaitUntil([this] { return toasts_.size() == 2; }));
  Settle();
  EXPECT_EQ(toasts_.back(), "error Missing WARP config");
  EXPECT_TRUE(Find("generateWarpSubtitle")->isVisible());
  EXPECT_EQ(Find("generateWarpSubtitle")->property("text").toString(), "Missing WARP config");
  EXPECT_TRUE(Screens().subtitleIsError("generate-warp"));
  // A failed generation changes the state on screen but does not erase the account stored earlier.
  EXPECT_EQ(StoredFile()["warp-account-id"].toString(), "id-1");
  // Off: no subtitle although the state is a failure, and switching off generates nothing.
  scene_->Click(Find("switch_enable-warp"));
  Settle();
  EXPECT_FALSE(Find("generateWarpSubtitle")->isVisible());
  // The count must stay where the failed generation left it. Any further request would mean that
  // switching off had started one.
  EXPECT_EQ(bench_.Requests("GenerateWarpConfig").size(), 4u);
}

TEST_F(SettingsScreensTest, TheTermsDialogLinksOpenTheirPagesFromTheKeyboard) {
  const QString text = Screens().warpLicenseDescription(false, false);
  EXPECT_TRUE(text.startsWith("Cloudflare WARP is a free WireGuard VPN provider."));
  EXPECT_TRUE(text.contains(
      R"(<a href="warp-terms-of-service"><font color="#1565c0">Terms of service</font></a>)"));
  EXPECT_TRUE(text.contains(
      R"(<a href="warp-privacy-policy"><font color="#1565c0">Privacy policy</font></a>)"));
  EXPECT_TRUE(Screens().warpLicenseDescription(true, false).contains(
      R"(<font color="#2e7d32">Terms of service)"));
  EXPECT_TRUE(Screens().warpLicenseDescription(false, true).contains(
      R"(<font color="#2e7d32">Privacy policy)"));

  UrlRecorder recorder;
  // Sends https pages to the recorder instead of a real browser. The recorder is a local object,
  // so the handler is removed at the end of the test, before the recorder goes away.
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  const char* scene = R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.Settings.Sections
ApplicationWindow {
    width: 1024; height: 700; visible: true
    property var results: []
    WarpLicenseDialog {
        id: dialog
        objectName: "dialog"
        onDialogClosed: (value, hasValue) => results.push(hasValue ? value : "none")
        Component.onCompleted: open()
    }
}
)";
  auto window = std::make_unique<app::testing::OffscreenScene>(scene);
  ASSERT_TRUE(window->ready()) << window->error();
  Settle();
  QQuickItem* terms = window->Find("warp-terms-of-service");
  QQuickItem* privacy = window->Find("warp-privacy-policy");
  ASSERT_TRUE(terms && privacy);
  // Focus alone drives the colour: the link's target takes it and the description is drawn again
  // with that link in green.
  terms->forceActiveFocus();
  Settle();
  EXPECT_TRUE(window->Find("warpLicenseDescription")
                  ->property("text").toString().contains(R"(<font color="#2e7d32">Terms)"));
  QTest::keyClick(window->window(), Qt::Key_Return);
  privacy->forceActiveFocus();
  // Tab opens the focused link just as Return does, which accounts for the second recorded page.
  QTest::keyClick(window->window(), Qt::Key_Tab);
  // Another key is passed on and opens nothing.
  QTest::keyClick(window->window(), Qt::Key_A);
  Settle();
  // One page from Return and one from Tab. A third would mean that the letter key had opened
  // something.
  ASSERT_EQ(recorder.urls.size(), 2u);
  EXPECT_EQ(recorder.urls[0], Screens().warpPageOf("warp-terms-of-service"));
  EXPECT_EQ(recorder.urls[1], Screens().warpPageOf("warp-privacy-policy"));
  EXPECT_NE(recorder.urls[0], recorder.urls[1]);

  window->Click(window->Find("warpLicenseAgree"));
  Settle();
  // The list shows both that the dialog closed exactly once and that it gave the value true.
  // Closing without a value would have added "none".
  EXPECT_EQ(window->window()->property("results").toList(), QVariantList({true}));
  QDesktopServices::unsetUrlHandler("https");
}

}  // namespace
}  // namespace app::features::settings::overview::sections

#include "settings_screens_integration_test.moc"
