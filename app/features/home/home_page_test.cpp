/*
 * Tests the hint rules and the button theme as plain functions, then the whole home page in an
 * offscreen window. For the page, `Sources` stands in for the run: a test sets its fields, calls
 * `Set` or `HomeSources::Changed()`, and the model refreshes, after which the test reads items by
 * object name. Clicks travel back through the model into `Sources`, which records toggles, delay
 * tests and check invalidations, while `SheetRecorder` records the sheets asked for. Clicks start
 * coroutines, so their results are awaited with `qWaitFor` before they are compared.
 */
#include "app/features/home/home_page.h"

#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/bottom_sheets/bottom_sheets_test_support.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/home/connection_button_theme.h"
#include "app/features/home/home_insights.h"
#include "app/core/router/breakpoint.h"
#include "app/core/router/router.h"
#include "app/features/home/home_page_model.h"
#include "app/testing/offscreen_scene.h"
#include "app/testing/quick_scene_leaks.h"

// Statically linked QML plugins have to be imported by name, or the linker may drop them and the
// scene's imports fail.
Q_IMPORT_QML_PLUGIN(QuarnVPN_HomePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_CommonPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_BottomSheetsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AdaptiveLayoutPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ThemePlugin)

namespace app::features::home {
namespace {

using core::router::bottom_sheets::testing::SheetRecorder;

using connection::CheckEvidence;
using connection::ConnectionCheck;
using connection::ConnectionState;
using profile::model::ProfileEntity;
using profile::model::RemoteProfileEntity;
using profile::model::SubscriptionInfo;
using Kind = quarnvpncore::model::ConnectionStatus::Kind;

// A fixed present, used both for expiry dates and as the page's clock, so results do not depend on
// when the test runs.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

// Passing none gives a profile without subscription information, which rules out the expiry and
// traffic hints.
ProfileEntity Remote(std::optional<SubscriptionInfo> info) {
  RemoteProfileEntity profile;
  profile.id = "p1";
  profile.name = "Main";
  profile.url = "https://example.com/s";
  profile.sub_info = std::move(info);
  return profile;
}

// Expiry is relative to `kNow`, so a negative value has already expired. All used traffic is put
// into the download; the default total of 0 brings no traffic hint.
SubscriptionInfo Expiring(int64_t seconds_left, int64_t total = 0, int64_t used = 0) {
  SubscriptionInfo info;
  info.expire = kNow.addSecs(seconds_left);
  info.total = total;
  info.download = used;
  return info;
}

// Keeps the order, so the comparisons also check which hint comes first.
std::vector<std::string> Ids(const std::vector<HomeInsight>& insights) {
  std::vector<std::string> ids;
  for (const HomeInsight& insight : insights) ids.push_back(insight.id);
  return ids;
}

constexpr int64_t kDay = 24 * 60 * 60;
// 400 days, far enough ahead that cases about traffic get no expiry hint.
constexpr int64_t kYear = 400 * kDay;

// One row of the table. For `profile`, the outer none means not loaded and the inner none no
// profile; `connection` is none when the state is not data.
struct InsightCase {
  const char* name;
  std::optional<std::optional<ProfileEntity>> profile;
  std::optional<Kind> connection;
  int delay;
  std::vector<std::string> ids;
};

// The rows sit on both sides of each limit. With a total of 1000, 900 used leaves 100, exactly
// 10%, and brings the hint, while 895 leaves 105 and does not. A delay of 800 is not slow yet, 900
// is, and 65000 no longer counts as slow. An expired subscription suppresses the traffic hint, and
// a missing profile suppresses the one about protection.
TEST(HomeInsightsTest, TheHintsFollowTheProfileTheConnectionAndTheDelay) {
  const std::optional<ProfileEntity> plain = Remote(std::nullopt);
  const std::vector<InsightCase> cases = {
      {"no profile at all", std::optional<ProfileEntity>(), Kind::kDisconnected, 900,
       {"addSubscription"}},
      {"profile not loaded yet", std::nullopt, std::nullopt, 0, {}},
      {"3 days 23 hours left", Remote(Expiring(3 * kDay + 23 * 3600)), Kind::kConnected, 100,
       {"subExpiring"}},
      {"4 days left", Remote(Expiring(4 * kDay)), Kind::kConnected, 100, {}},
      {"10% traffic left", Remote(Expiring(kYear, 1000, 900)), Kind::kConnected, 100,
       {"lowTraffic"}},
      {"10.5% traffic left", Remote(Expiring(kYear, 1000, 895)), Kind::kConnected, 100, {}},
      {"used beyond the total", Remote(Expiring(kYear, 1000, 5000)), Kind::kConnected, 100,
       {"lowTraffic"}},
      {"a total of 0", Remote(Expiring(kYear, 0, 0)), Kind::kConnected, 100, {}},
      {"expiring, low and disconnected", Remote(Expiring(kDay, 1000, 950)), Kind::kDisconnected,
       0, {"subExpiring", "lowTraffic", "notProtected"}},
      {"expired long ago and disconnected", Remote(Expiring(-3 * kYear, 1000, 999)),
       Kind::kDisconnected, 0, {"subExpired", "notProtected"}},
      {"expiring right now", Remote(Expiring(0)), Kind::kConnected, 100, {"subExpired"}},
      {"no subscription information", plain, Kind::kConnected, 100, {}},
      {"connected with 900 ms", plain, Kind::kConnected, 900, {"slowServer"}},
      {"connected with 800 ms", plain, Kind::kConnected, 800, {}},
      {"connected with 65000 ms", plain, Kind::kConnected, 65000, {}},
      {"connected with delay 0", plain, Kind::kConnected, 0, {}},
      {"disconnected", plain, Kind::kDisconnected, 0, {"notProtected"}},
      {"connecting", plain, Kind::kConnecting, 0, {}},
      {"a failed connection", plain, std::nullopt, 0, {}},
  };
  for (const InsightCase& c : cases) {
    HomeInsightInputs inputs;
    inputs.active_profile = c.profile;
    inputs.connection = c.connection;
    inputs.delay = c.delay;
    inputs.now = kNow;
    // The case's name is printed on failure, since all rows share this line.
    EXPECT_EQ(Ids(BuildHomeInsights(inputs)), c.ids) << c.name;
  }
  HomeInsightInputs expiring;
  expiring.active_profile = std::optional<ProfileEntity>(Remote(Expiring(3 * kDay + 23 * 3600)));
  expiring.now = kNow;
  // 3 days and 23 hours are shown as 3: days are cut down to whole ones, not rounded.
  EXPECT_EQ(BuildHomeInsights(expiring).front().message, QStringLiteral("Осталось 3 дн."));
  HomeInsightInputs slow;
  slow.connection = Kind::kConnected;
  slow.delay = 900;
  EXPECT_EQ(BuildHomeInsights(slow).front().message,
            QStringLiteral("Задержка 900 ms — выберите быстрее"));
}

// Position 0 must give the first theme exactly and 1 the second. Halfway, halves round up: 0x4D is
// 77, and 38.5 becomes 39, or 0x27.
TEST(ConnectionButtonThemeTest, TwoThemesMixColourByColourAnotherKindKeepsTheFirst) {
  const ConnectionButtonTheme& base = ConnectionButtonTheme::Default();
  EXPECT_EQ(base.idle_color, QColor("#4A4D8B"));
  EXPECT_EQ(base.connected_color, QColor("#44A334"));
  const ConnectionButtonTheme other{QColor("#000000"), QColor("#FFFFFF")};
  EXPECT_EQ(base.Lerp(&other, 0), base);
  EXPECT_EQ(base.Lerp(&other, 1), other);
  const ConnectionButtonTheme half = base.Lerp(&other, 0.5);
  EXPECT_EQ(half.idle_color, QColor(0x25, 0x27, 0x46));
  // Towards white: 0x44 is 68, and (68 + 255) / 2 = 161.5 becomes 162, or 0xA2.
  EXPECT_EQ(half.connected_color, QColor(0xA2, 0xD1, 0x9A));
  EXPECT_EQ(base.Lerp(nullptr, 0.5), base);
}

// The run's sources as the test sets them, bound for the page.
struct Sources {
  // The functions capture `this` and read the fields at each call, so a changed field is seen at
  // the next refresh. `translations` and `experimental_notice_disabled` stay unset: the page falls
  // back to English and the notice counts as not disabled.
  Sources() {
    bound.connection = [this] { return state; };
    bound.toggle = [this](bool explicit_connect) { toggles.push_back(explicit_connect); };
    bound.check = [this] { return evidence; };
    bound.invalidate_check = [this] { ++invalidations; };
    bound.active_delay = [this] { return delay; };
    bound.url_test = [this]() -> QCoro::Task<bool> {
      ++url_tests;
      // Finishes without suspending and reports a started test, so the model logs no error.
      co_return true;
    };
    bound.active_profile = [this] { return profile; };
    bound.now = [] { return kNow; };
    // Comes last, because binding notifies the pages, which may call the functions at once.
    HomeSources::Bind(&bound);
  }
  // Unbinds while the fields still exist; the functions would otherwise read destroyed members.
  ~Sources() { HomeSources::Bind(nullptr); }
  // Only the state is set here. Other fields must be assigned before this call, or be followed by
  // `HomeSources::Changed()`.
  void Set(ConnectionState new_state) {
    state = std::move(new_state);
    HomeSources::Changed();
  }

  HomeSources bound;
  std::optional<ConnectionState> state;
  std::optional<CheckEvidence> evidence;
  std::optional<int> delay;
  // Starts as loaded with no active profile, not as still loading.
  std::optional<std::optional<ProfileEntity>> profile = std::optional<ProfileEntity>();
  std::vector<bool> toggles;
  int invalidations = 0;
  int url_tests = 0;
};

// Depth-first search for an exact text. Hidden items do not match, so a closed dialog's text is
// not found.
QQuickItem* FindText(QQuickItem* item, const QString& text) {
  if (item->property("text").toString() == text && item->isVisible()) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = FindText(child, text)) return found;
  }
  return nullptr;
}

class HomePageTest : public ::testing::Test {
 protected:
  HomePageTest() {
    // Registration has to come first, as the page's URL is then looked up in the registry.
    RegisterHomePage();
    const QUrl url =
        core::router::adaptive_layout::PageRegistry::Instance()->componentOf("HomePage");
    // The scene holds a `DialogHost` beside the page, so dialogs asked for by the model really
    // open and can be clicked.
    scene_ = "import QtQuick\nimport QtQuick.Controls\nimport QuarnVPN.Dialogs\n"
             "ApplicationWindow { width: 800; height: 1000; visible: true\n"
             "  Loader { anchors.fill: parent; source: \"" +
             url.toString().toStdString() + "\" }\n  DialogHost {} }";
  }

  QQuickItem* Button(testing::OffscreenScene& page) { return page.Find("home_connection_button"); }
  QColor StateColor(testing::OffscreenScene& page) {
    return Button(page)->property("stateColor").value<QColor>();
  }
  // The label under the button changes with a short cross-fade: its new text comes after it.
  QString Label(testing::OffscreenScene& page, const QString& expected) {
    (void)QTest::qWaitFor([&] { return Text(page, "home_connection_label") == expected; }, 1000);
    // Returns whatever is shown, also after the wait of up to a second has run out, so a failed
    // comparison prints the actual label.
    return Text(page, "home_connection_label");
  }
  QString Text(testing::OffscreenScene& page, const char* name) {
    QQuickItem* item = page.Find(name);
    // Tells a missing item from one whose text is empty.
    return item ? item->property("text").toString() : QString("<none>");
  }
  // Goes one level above the content item where there is a parent, so that a search also covers
  // items placed beside the page's content.
  QQuickItem* Root(testing::OffscreenScene& page) {
    QQuickItem* root = page.window()->contentItem();
    return root->parentItem() ? root->parentItem() : root;
  }

  // Declared first, so it is bound before the other members exist and unbound after they are gone.
  // A test's `page` is a local and is destroyed earlier still.
  Sources sources_;
  SheetRecorder sheets_;
  std::string scene_;
};

// Follows a tap without a profile: dialog first, then the add sheet, and no toggle at any point.
TEST_F(HomePageTest, WithoutProfilesTheButtonAsksForOneAndOpensTheAddSheet) {
  sources_.Set(ConnectionState::Data(quarnvpncore::model::ConnectionStatus::Disconnected()));
  testing::OffscreenScene page(scene_.c_str());
  ASSERT_TRUE(page.ready()) << page.error();
  ASSERT_NE(page.Find("profile_add_button"), nullptr);
  ASSERT_NE(page.Find("profile_quick_settings"), nullptr);
  EXPECT_NE(page.Find("home_insight_addSubscription"), nullptr);
  // Although disconnected, the page gives no hint about protection while there is no profile to
  // connect with.
  EXPECT_EQ(page.Find("home_insight_notProtected"), nullptr);
  EXPECT_EQ(Label(page, "Tap to connect"), "Tap to connect");
  EXPECT_EQ(StateColor(page), QColor("#4A4D8B"));
  EXPECT_FALSE(page.Find("home_profile_tile")->property("active").toBool());

  int dialog_id = 0;  // the open request's id, set when the dialog is asked for
  QString dialog_name;
  QObject::connect(core::router::dialog::DialogNotifier::Instance(),
                   &core::router::dialog::DialogNotifier::openRequested, &sheets_,
                   [&](int id, const QString& name, const QVariantMap&) {
                     dialog_id = id;
                     dialog_name = name;
                   });
  page.Click(Button(page));
  // The id is still 0 until a request arrives, so a nonzero one shows that the tap reached the
  // notifier.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_id != 0; }));
  EXPECT_EQ(dialog_name, "noActiveProfile");
  EXPECT_TRUE(QTest::qWaitFor([&] { return FindText(Root(page), "Choose a profile") != nullptr; }));
  // The sheet must wait for the dialog's answer, so none may have been asked for yet.
  EXPECT_TRUE(sheets_.names.empty());
  QQuickItem* ok = FindText(Root(page), "OK");
  ASSERT_NE(ok, nullptr);
  page.Click(ok);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sheets_.names.empty(); }));
  EXPECT_EQ(sheets_.names, std::vector<QString>{"addProfile"});
  EXPECT_TRUE(sources_.toggles.empty());

  // The hint's button opens the add sheet too; the top bar's buttons open their sheets.
  page.Click(page.Find("home_insight_action"));
  page.Click(page.Find("profile_quick_settings"));
  page.Click(page.Find("profile_add_button"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheets_.names.size() == 4; }));
  // The first entry came from the dialog's OK; the other three follow the order of the clicks
  // above.
  EXPECT_EQ(sheets_.names, (std::vector<QString>{"addProfile", "addProfile", "quickSettings",
                                                  "addProfile"}));
}

// Walks one page through the connection's states, checking colour, label and detail after each
// change. The page stays open throughout, so this also shows that its bindings update in place.
TEST_F(HomePageTest, TheButtonFollowsTheConnectionAndTheCheck) {
  using quarnvpncore::model::ConnectionStatus;
  sources_.profile = std::optional<ProfileEntity>(Remote(std::nullopt));
  sources_.Set(ConnectionState::Data(ConnectionStatus::Disconnected()));
  testing::OffscreenScene page(scene_.c_str());
  ASSERT_TRUE(page.ready()) << page.error();
  EXPECT_NE(page.Find("home_insight_notProtected"), nullptr);
  EXPECT_TRUE(page.Find("home_profile_tile")->property("active").toBool());
  EXPECT_NE(FindText(Root(page), "Main"), nullptr);
  // With a profile, a tap connects (the notice is not needed without experimental features).
  page.Click(Button(page));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sources_.toggles.empty(); }));
  EXPECT_EQ(sources_.toggles, std::vector<bool>{true});

  // Connecting: disabled, and a tap does nothing.
  sources_.Set(ConnectionState::Data(ConnectionStatus::Connecting()));
  EXPECT_EQ(Label(page, "Connecting..."), "Connecting...");
  EXPECT_FALSE(Button(page)->property("enabledNow").toBool());
  QColor connecting("#4A4D8B");
  connecting.setAlphaF(0.6f);
  // Compares all four channels in 8 bits, so the lowered opacity counts too.
  EXPECT_EQ(StateColor(page).rgba(), connecting.rgba());
  page.Click(Button(page));
  // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
  // toggle time to appear. The count stays at the 1 from the first tap.
  QTest::qWait(50);
  EXPECT_EQ(sources_.toggles.size(), 1u);
  // The delay is still none here, which hides the indicator altogether; a delay of 0 would show it
  // as testing.
  EXPECT_FALSE(page.Find("home_delay_indicator")->isVisible());

  // Connected, the check still running: olive; the check's text and its scope under the label.
  sources_.delay = 120;
  // The delay was assigned first, so this one notification brings both it and the connected state.
  // Evidence is still none, which gives the unverified colour.
  sources_.Set(ConnectionState::Data(ConnectionStatus::Connected()));
  EXPECT_EQ(StateColor(page), QColor("#B9B067"));
  EXPECT_EQ(Label(page, "Disconnect"), "Disconnect");
  const QString detail = Text(page, "home_connection_detail");
  EXPECT_TRUE(detail.startsWith("Checking through proxy")) << detail.toStdString();
  EXPECT_TRUE(detail.contains("\nThe check covers one address")) << detail.toStdString();
  EXPECT_TRUE(page.Find("home_delay_indicator")->isVisible());
  EXPECT_EQ(Text(page, "home_delay_value"), "120 ms");
  EXPECT_EQ(page.Find("home_insight_notProtected"), nullptr);

  sources_.evidence = CheckEvidence{ConnectionCheck::kVerified, std::nullopt};
  // The evidence was assigned directly, without `Set`, so the page has to be told.
  HomeSources::Changed();
  EXPECT_EQ(StateColor(page), QColor("#44A334"));
  EXPECT_TRUE(Text(page, "home_connection_detail").startsWith("Check address reachable"));
  // Connected, a tap disconnects at once.
  page.Click(Button(page));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sources_.toggles.size() == 2; }));

  // Delays: a timeout above 65000 ms, a slow server's hint above 800 ms.
  sources_.delay = 70000;
  HomeSources::Changed();
  EXPECT_EQ(Text(page, "home_delay_value"), "Timeout");
  EXPECT_EQ(page.Find("home_delay_indicator")->property("accessibleName").toString(),
            "Delay test timeout");
  sources_.delay = 900;
  HomeSources::Changed();
  EXPECT_NE(page.Find("home_insight_slowServer"), nullptr);
  sources_.delay = 0;
  HomeSources::Changed();
  // A delay of 0 keeps the indicator visible but switches it to the testing look.
  EXPECT_TRUE(page.Find("home_delay_testing")->isVisible());

  // Disconnecting and failed.
  sources_.Set(ConnectionState::Data(ConnectionStatus::Disconnecting()));
  EXPECT_EQ(StateColor(page), QColor("#F57C00"));
  EXPECT_FALSE(Button(page)->property("enabledNow").toBool());
  sources_.Set(ConnectionState::Error(connection::ConnectionFailure{}));
  EXPECT_EQ(StateColor(page), QColor("#F44336"));
  EXPECT_TRUE(Button(page)->property("enabledNow").toBool());
  // An error has no label, though the button stays enabled for another try.
  EXPECT_EQ(Label(page, ""), "");
  sources_.Set(ConnectionState::Loading());
  EXPECT_FALSE(Button(page)->property("enabledNow").toBool());
}

// Checks two hint actions: one calls the toggle, the other changes the route.
TEST_F(HomePageTest, AHintRunsItsAction) {
  using quarnvpncore::model::ConnectionStatus;
  sources_.profile = std::optional<ProfileEntity>(Remote(std::nullopt));
  sources_.Set(ConnectionState::Data(ConnectionStatus::Disconnected()));
  testing::OffscreenScene page(scene_.c_str());
  ASSERT_TRUE(page.ready()) << page.error();
  // "notProtected" connects without an explicit connect.
  page.Click(page.Find("home_insight_notProtected"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sources_.toggles.empty(); }));
  // A tap on the button would have recorded true; the hint passes false.
  EXPECT_EQ(sources_.toggles, std::vector<bool>{false});
  // "slowServer" opens the proxies screen.
  sources_.delay = 900;
  // Being connected removes the protection hint, so the slow server's hint, due to 900 ms, is the
  // one whose action is clicked below.
  sources_.Set(ConnectionState::Data(ConnectionStatus::Connected()));
  ASSERT_NE(page.Find("home_insight_slowServer"), nullptr);
  core::router::Router* router = core::router::GoRouterNotifer::Instance()->router();
  ASSERT_NE(router, nullptr);
  // The route table is built once the window's width is known.
  core::router::ActiveBreakpointNotifier::Instance()->updateWidth(800);
  core::router::GoRouterNotifer::Instance()->setHasAnyProfile(true);
  router->setIntroCompleted(true);
  page.Click(page.Find("home_insight_action"));
  // The router's own route name is the evidence, so the page for that route need not be in this
  // scene.
  EXPECT_TRUE(QTest::qWaitFor([&] { return router->routeName() == "proxies"; }))
      << router->location().toStdString();
}

TEST_F(HomePageTest, ADelayTapTestsTheActiveProxyAndThePullRunsANewCheck) {
  using quarnvpncore::model::ConnectionStatus;
  sources_.profile = std::optional<ProfileEntity>(Remote(std::nullopt));
  // A delay must be present, or the indicator is hidden and the test request is ignored. 300 is
  // low enough to bring no hint.
  sources_.delay = 300;
  sources_.Set(ConnectionState::Data(ConnectionStatus::Connected()));
  testing::OffscreenScene page(scene_.c_str());
  ASSERT_TRUE(page.ready()) << page.error();
  page.Click(page.Find("home_delay_indicator"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sources_.url_tests == 1; }));

  QQuickItem* list = page.Find("home_list");
  // Starts 300 pixels above the list's centre, so the downward drag of 300 ends at the centre.
  const QPoint top = page.CentreOf(list) - QPoint(0, 300);
  QTest::mousePress(page.window(), Qt::LeftButton, {}, top);
  // Moves in 16 steps of 20 pixels, from 0 to 300, each with a 16 ms delay, so the list sees a
  // gradual drag and not a single jump.
  for (int y = 0; y <= 300; y += 20) {
    QTest::mouseMove(page.window(), top + QPoint(0, y), 16);
  }
  QTest::mouseRelease(page.window(), Qt::LeftButton, {}, top + QPoint(0, 300));
  // The new check is expected after the release, and a single pull should count once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return sources_.invalidations == 1; }));
}

}  // namespace
}  // namespace app::features::home
