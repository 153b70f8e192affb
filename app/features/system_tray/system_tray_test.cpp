// The tray's view of each connection state, and the notifier on the widget toolkit's tray icon
// (offscreen): its menu, its clicks and its refreshes, with the options in a temporary folder.

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/preferences/preferences_store.h"
#include "app/features/system_tray/system_tray_notifier.h"
#include "app/features/system_tray/tray_icon.h"
#include "app/features/system_tray/tray_menu.h"
#include "app/testing/log_recorder.h"
#include "qt_test_environment.h"

namespace app::features::system_tray {
namespace {

using connection::CheckEvidence;
using connection::ConnectionCheck;
using Kind = quarnvpncore::model::ConnectionStatus::Kind;
using settings::model::ServiceMode;
using ::testing::Contains;
using ::testing::HasSubstr;

// Built once, at the first call, and shared by the tests; the returned pointer keeps it alive for
// whoever holds it.
std::shared_ptr<const core::localization::Translations> English() {
  static const std::shared_ptr<const core::localization::Translations> t =
      core::localization::Translations::CreateEnglish();
  return t;
}

// Runs BuildTrayView on a table of states, without any widget. The disconnected state appears
// under both themes because only there does the theme choose the icon: light gives kTrayIconDark,
// dark gives kTrayIcon. The disconnecting row carries a verified check to show that the check's
// text is used only while connected.
TEST(TrayViewTest, IconTooltipAndConnectionItemFollowTheState) {
  struct Case {
    std::optional<Kind> status;
    std::optional<CheckEvidence> check;
    bool dark;
    const char* icon;
    QString tool_tip;
    QString action;
    bool disabled;
  };
  const CheckEvidence verified{ConnectionCheck::kVerified, std::nullopt};
  const QString prefix = QStringLiteral("QuarnVPN \u2014 ");
  const std::vector<Case> cases = {
      {Kind::kDisconnected, std::nullopt, false, kTrayIconDark, prefix + "Tap to connect",
       "Connect", false},
      {Kind::kDisconnected, std::nullopt, true, kTrayIcon, prefix + "Tap to connect", "Connect",
       false},
      {Kind::kConnecting, std::nullopt, false, kTrayIconDisconnected, prefix + "Connecting...",
       "Connecting...", true},
      // No status yet reads as connecting.
      {std::nullopt, std::nullopt, true, kTrayIconDisconnected, prefix + "Connecting...",
       "Connecting...", true},
      {Kind::kConnected, std::nullopt, false, kTrayIconConnected,
       prefix + "Checking through proxy\u2026", "Disconnect", false},
      {Kind::kConnected, verified, false, kTrayIconConnected, prefix + "Check address reachable",
       "Disconnect", false},
      {Kind::kDisconnecting, verified, true, kTrayIconDisconnected, prefix + "Disconnecting...",
       "Disconnecting...", true},
  };
  for (const Case& c : cases) {
    // Both parts are needed to tell the rows apart: the two disconnected rows share a tooltip and
    // differ in the theme, and so do the two connecting ones.
    SCOPED_TRACE(c.tool_tip.toStdString() + (c.dark ? " dark" : " light"));
    const TrayView view = BuildTrayView({c.status, c.check, ServiceMode::kProxy, c.dark}, *English());
    EXPECT_EQ(view.icon, c.icon);
    EXPECT_EQ(view.tool_tip, c.tool_tip);
    // Fatal, because the lines below index the first item.
    ASSERT_FALSE(view.menu.empty());
    EXPECT_EQ(view.menu[0].key, "connection");
    EXPECT_EQ(view.menu[0].label, c.action);
    EXPECT_EQ(view.menu[0].disabled, c.disabled);
  }
}

// Pins the order and the content of the whole menu, with system proxy as the current mode.
TEST(TrayViewTest, MenuHasTheModesSubmenuASeparatorAndQuit) {
  const TrayView view =
      BuildTrayView({Kind::kDisconnected, std::nullopt, ServiceMode::kSystemProxy, false},
                    *English());
  // Stops the test here if an item is missing, before the fixed indexes 1 to 3 are used.
  ASSERT_EQ(view.menu.size(), 4u);
  const TrayMenuItem& modes = view.menu[1];
  EXPECT_EQ(modes.kind, TrayMenuItem::Kind::kSubmenu);
  // No key means that Fill connects no click handler, so opening the submenu reports nothing to
  // the notifier.
  EXPECT_EQ(modes.key, std::nullopt);
  EXPECT_EQ(modes.label, "Service mode");
  EXPECT_EQ(modes.icon, QString(kTrayIcon));
  EXPECT_FALSE(modes.disabled);
  // Whole items are compared, so a stray flag or icon fails too. The first flag is the check mark,
  // set for systemProxy alone to match the input; the second is the disabled state.
  const std::vector<TrayMenuItem> expected = {
      {"proxy", TrayMenuItem::Kind::kCheckbox, "Proxy service only", std::nullopt, false, false, {}},
      {"systemProxy", TrayMenuItem::Kind::kCheckbox, "Set system proxy", std::nullopt, true, false,
       {}},
      {"tun", TrayMenuItem::Kind::kCheckbox, "VPN (Windows beta)", std::nullopt, false, false, {}},
  };
  EXPECT_EQ(modes.submenu, expected);
  EXPECT_EQ(view.menu[2].kind, TrayMenuItem::Kind::kSeparator);
  EXPECT_TRUE(view.menu[2].disabled);
  EXPECT_EQ(view.menu[3].key, "quit");
  EXPECT_EQ(view.menu[3].label, "Quit");
  EXPECT_FALSE(view.menu[3].disabled);
}

TEST(TrayIconTest, EveryIconFileIsBuiltInAndReadable) {
  for (const char* path : {kTrayIcon, kTrayIconDark, kTrayIconConnected, kTrayIconDisconnected}) {
    SCOPED_TRACE(path);
    const QIcon icon(TrayIcon::ResourceOf(path));
    EXPECT_FALSE(icon.isNull());
    // Qt may put off loading an icon's file until it is needed, so asking for a 16 by 16 pixmap is
    // what proves that the file can be decoded.
    EXPECT_FALSE(icon.pixmap(16, 16).isNull());
  }
}

// A check whose evidence the test sets by hand; it has none until Set is called.
class FixedCheck : public ConnectionCheckSource {
 public:
  std::optional<CheckEvidence> evidence() const override { return evidence_; }
  void Set(CheckEvidence evidence) {
    // Stored before the signal, because the notifier calls evidence() from within it and would
    // otherwise show the previous result.
    evidence_ = evidence;
    emit evidenceChanged();
  }

 private:
  std::optional<CheckEvidence> evidence_;
};

// The labels of a menu's actions, with "-" for a separator and "[x]" before a checked one.
QStringList Labels(const QMenu* menu) {
  QStringList labels;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) {
      labels << "-";
      continue;
    }
    labels << (action->isChecked() ? "[x] " : "") + action->text();
  }
  return labels;
}

// Searches depth first and returns the first action with exactly this text, or null. An entry is
// compared before its submenu is entered, so "Service mode" yields the action that opens the
// submenu, while a mode's label yields the item inside it.
QAction* Find(const QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->text() == text) return action;
    if (action->menu()) {
      if (QAction* found = Find(action->menu(), text)) return found;
    }
  }
  return nullptr;
}

// Wires a real notifier, icon and options store to counters and plain fields. The callbacks
// capture the fixture and read its fields at each call, so a test changes status_ or dark_ and
// then refreshes.
class SystemTrayNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // notifier_.
    ASSERT_TRUE(dir_.isValid());
    auto store = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    ASSERT_TRUE(store.ok());
    store_ = *store;
    options_ = std::make_unique<settings::data::ConfigOptions>(store_);
    SystemTrayDependencies deps;
    deps.icon = &icon_;
    deps.status = [this] { return status_; };
    deps.toggle_connection = [this] { ++toggles_; };
    deps.check = &check_;
    deps.service_mode = &options_->serviceMode();
    deps.translations = [] { return English(); };
    deps.platform_dark = [this] { return dark_; };
    deps.show_or_hide = [this] { ++show_or_hides_; };
    deps.exit = [this] { ++exits_; };
    notifier_ = std::make_unique<SystemTrayNotifier>(std::move(deps));
  }

  // Asked for anew each time, because every refresh replaces the menu and leaves earlier QMenu and
  // QAction pointers stale.
  QMenu* menu() const { return icon_.menu(); }

  QTemporaryDir dir_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<settings::data::ConfigOptions> options_;
  TrayIcon icon_;
  FixedCheck check_;
  std::optional<Kind> status_ = Kind::kDisconnected;
  bool dark_ = false;
  int toggles_ = 0, show_or_hides_ = 0, exits_ = 0;
  // Declared last so that it is destroyed first, while the icon, the check and the options it
  // points to still exist.
  std::unique_ptr<SystemTrayNotifier> notifier_;
};

// Nothing is stored in the fresh folder, so the check mark on system proxy shows the mode that the
// option falls back to.
TEST_F(SystemTrayNotifierTest, StartShowsTheDisconnectedTrayWithItsMenu) {
  notifier_->Start();
  EXPECT_TRUE(notifier_->listening());
  ASSERT_NE(icon_.tray(), nullptr);
  EXPECT_EQ(icon_.tray()->toolTip(), QStringLiteral("QuarnVPN \u2014 Tap to connect"));
  EXPECT_EQ(icon_.icon_path(), kTrayIconDark);
  ASSERT_NE(menu(), nullptr);
  EXPECT_EQ(icon_.tray()->contextMenu(), menu());
  EXPECT_EQ(Labels(menu()), (QStringList{"Connect", "Service mode", "-", "Quit"}));
  QAction* modes = Find(menu(), "Service mode");
  ASSERT_NE(modes, nullptr);
  ASSERT_NE(modes->menu(), nullptr);
  EXPECT_EQ(Labels(modes->menu()),
            (QStringList{"Proxy service only", "[x] Set system proxy", "VPN (Windows beta)"}));
  for (QAction* mode : modes->menu()->actions()) EXPECT_TRUE(mode->isCheckable());
}

TEST_F(SystemTrayNotifierTest, ChoosingAModeStoresItLogsItAndMovesTheCheckMark) {
  // Written before Start so that the first refresh sees it. The stored word is "vpn", while the
  // same mode's menu key is "tun".
  ASSERT_TRUE(store_->Set("windows-beta-service-mode-v1", QString("vpn")).ok());
  notifier_->Start();
  QAction* modes = Find(menu(), "Service mode");
  ASSERT_NE(modes, nullptr);
  EXPECT_EQ(Labels(modes->menu()),
            (QStringList{"Proxy service only", "Set system proxy", "[x] VPN (Windows beta)"}));

  app::testing::ScopedLogRecorder log;
  // The click travels from menuItemClicked through OnMenuItem to the option's Update, whose
  // listener refreshes the tray before trigger returns. The menu is thus replaced while one of its
  // own actions is still being handled, which is why SetContextMenu defers the old one's deletion.
  Find(menu(), "Set system proxy")->trigger();
  EXPECT_THAT(log.lines(), Contains(HasSubstr("switching service mode: [ServiceMode.systemProxy]")));
  // A second store loaded from the same file shows that the choice reached the disk and not only
  // store_'s memory.
  auto reread = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->Get("windows-beta-service-mode-v1"),
            core::preferences::PreferenceValue(QString("system-proxy")));
  // Looked up again, because the earlier pointer belongs to the replaced menu and would still show
  // the old check mark.
  modes = Find(menu(), "Service mode");
  EXPECT_EQ(Labels(modes->menu()),
            (QStringList{"Proxy service only", "[x] Set system proxy", "VPN (Windows beta)"}));
}

// The callbacks only count, so no refresh happens between the clicks and the menu stays the same
// one.
TEST_F(SystemTrayNotifierTest, ConnectionItemToggleQuitExitsAndTheLeftButtonShowsOrHides) {
  notifier_->Start();
  Find(menu(), "Connect")->trigger();
  EXPECT_EQ(toggles_, 1);
  Find(menu(), "Quit")->trigger();
  EXPECT_EQ(exits_, 1);
  // Emitting the toolkit's signal stands for a real click: Trigger becomes leftButtonDown, and two
  // of them must make two calls.
  emit icon_.tray()->activated(QSystemTrayIcon::Trigger);
  emit icon_.tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(show_or_hides_, 2);
  // The right button leaves the attached menu to the tray host.
  emit icon_.tray()->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(show_or_hides_, 2);
  EXPECT_EQ(toggles_, 1);
}

// Walks one tray through connecting, connected, verified and disconnected.
TEST_F(SystemTrayNotifierTest, RefreshesFollowStatusCheckAndTheme) {
  status_ = Kind::kConnecting;
  notifier_->Start();
  // value(0) yields null on an empty list, which the assertion below turns into a plain failure.
  QAction* first = menu()->actions().value(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text(), "Connecting...");
  EXPECT_FALSE(first->isEnabled());
  EXPECT_EQ(icon_.tray()->toolTip(), QStringLiteral("QuarnVPN \u2014 Connecting..."));
  EXPECT_EQ(icon_.icon_path(), kTrayIconDisconnected);

  status_ = Kind::kConnected;
  // The notifier has no signal to follow for the status, so whoever changes it has to call
  // Refresh, as SystemTray does for stateChanged.
  notifier_->Refresh();
  EXPECT_EQ(icon_.tray()->toolTip(), QStringLiteral("QuarnVPN \u2014 Checking through proxy\u2026"));
  EXPECT_EQ(menu()->actions().value(0)->text(), "Disconnect");
  EXPECT_TRUE(menu()->actions().value(0)->isEnabled());
  EXPECT_EQ(icon_.icon_path(), kTrayIconConnected);
  // A check result refreshes by itself.
  check_.Set({ConnectionCheck::kVerified, std::nullopt});
  EXPECT_EQ(icon_.tray()->toolTip(), QStringLiteral("QuarnVPN \u2014 Check address reachable"));

  // The platform theme is read at the next refresh only.
  status_ = Kind::kDisconnected;
  dark_ = true;
  notifier_->Refresh();
  EXPECT_EQ(icon_.icon_path(), kTrayIcon);
  dark_ = false;
  EXPECT_EQ(icon_.icon_path(), kTrayIcon);
  notifier_->Refresh();
  EXPECT_EQ(icon_.icon_path(), kTrayIconDark);
}

// Remove sets a flag that makes Ensure return false, so the setters give up before a new tray icon
// is created.
TEST_F(SystemTrayNotifierTest, TheRemovedIconStaysAwayThroughLaterRefreshes) {
  notifier_->Start();
  ASSERT_NE(icon_.tray(), nullptr);
  icon_.Remove();
  EXPECT_EQ(icon_.tray(), nullptr);
  // A different status asks for another icon, tooltip and menu, so the refresh has something new
  // to show and would bring the icon back if the flag were ignored.
  status_ = Kind::kConnected;
  notifier_->Refresh();
  EXPECT_EQ(icon_.tray(), nullptr);
}

}  // namespace
}  // namespace app::features::system_tray

// The menu needs the widget toolkit's application object.
int main(int argc, char** argv) {
  auto folders = QuarnTestEnvironment();
  // Differs from RUN_ALL_TESTS, which returns 0 or 1, so a failed set-up can be told from a failed
  // test.
  if (!folders) return 2;
  QApplication app(argc, argv);
  // Initialises GoogleTest as well, so no separate call is needed.
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
