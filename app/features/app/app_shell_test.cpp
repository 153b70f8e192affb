/*
 * Exercises the shell from window state to core set-up, its link from the router to the bottom
 * sheets, and the wiring done by SetUpShell. The first two tests build a router and a shell of
 * their own. The last works on the process-wide instances, which keep their bindings after it
 * ends.
 */
#include "app/features/app/app_shell.h"

#include <QQuickStyle>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/core/preferences/preferences_store.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/theme/app_theme.h"
#include "app/features/app/shell_setup.h"
#include "app/testing/log_recorder.h"

namespace app::features::app {
namespace {

TEST(AppShell, LifecycleIsLoggedAndResumedSetsTheCoreUp) {
  testing::ScopedLogRecorder log;
  core::router::Router router;
  AppShell shell(&router);
  int inits = 0;
  shell.SetCoreInit([&] { ++inits; });

  QWindow window;
  shell.followWindow(&window);  // not shown yet: hidden
  EXPECT_TRUE(log.Has("App INFO current app state hidden"));
  window.show();
  EXPECT_EQ(shell.lifecycleState(), "resumed");
  EXPECT_EQ(inits, 1);
  // Focus changes are no lifecycle change.
  window.requestActivate();
  QCoreApplication::processEvents();
  EXPECT_EQ(inits, 1);
  window.showMinimized();
  // The state is handed in directly as well, so the check does not rest on the platform reporting
  // the minimised window by itself.
  shell.OnLifecycleState(StateOf(QWindow::Minimized));
  EXPECT_EQ(shell.lifecycleState(), "hidden");
  shell.OnLifecycleState(StateOf(QWindow::Maximized));
  // The count goes from 1 to 2 because the window came back from hidden; a maximized window counts
  // as resumed just like a normal one.
  EXPECT_EQ(inits, 2);
  EXPECT_TRUE(log.Has("App INFO current app state resumed"));
  // Other states are only logged.
  shell.OnLifecycleState(AppLifecycleState::kInactive);
  EXPECT_TRUE(log.Has("App INFO current app state inactive"));
  EXPECT_EQ(inits, 2);
}

TEST(AppShell, RouterLinksOpenTheSheetMarkedExternal) {
  core::router::Router router;
  AppShell shell(&router);
  QObject screen;
  auto* sheets = core::router::bottom_sheets::BottomSheetsNotifier::Instance();
  // The notifier is process-wide while `screen` is a local, so the host is cleared again before
  // `screen` goes out of scope.
  sheets->setHost(&screen);
  QSignalSpy requested(sheets, &core::router::bottom_sheets::BottomSheetsNotifier::openRequested);
  emit router.addProfileRequested("vless://x", true);
  ASSERT_EQ(requested.count(), 1);
  EXPECT_EQ(requested[0][2].toMap().value("url").toString(), "vless://x");
  EXPECT_TRUE(requested[0][2].toMap().value("external").toBool());
  sheets->setHost(nullptr);
}

TEST(ShellSetup, IntroPreferenceDrivesTheRedirect) {
  QTemporaryDir dir;
  auto store = core::preferences::PreferencesStore::Load(dir.filePath("preferences.json"));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->Set("theme_mode", QString("black")).ok());
  core::preferences::Preferences preferences(*store);
  std::function<void(bool)> presence;
  int inits = 0;
  SetUpShell({*store, &preferences, [&] { ++inits; },
              [&](std::function<void(bool)> listener) { presence = std::move(listener); }});
  EXPECT_EQ(QQuickStyle::name(), "Material");
  EXPECT_EQ(core::theme::Theme::Instance()->mode(), "black");

  core::router::Router* router = core::router::GoRouterNotifer::Instance()->router();
  core::router::ActiveBreakpointNotifier::Instance()->updateWidth(1000);
  // With the intro not completed, a request for /settings lands on /intro. Completing it moves the
  // router on to /home without another `go`.
  router->go("/settings");
  EXPECT_EQ(router->location(), "/intro");
  preferences.introCompleted().Notifier().Update(true);
  EXPECT_EQ(router->location(), "/home");
  EXPECT_EQ(std::get<bool>(*(*store)->Get("intro_completed")), true);

  // The profile table's presence reaches the route table.
  ASSERT_TRUE(presence);
  presence(true);
  EXPECT_TRUE(router->showProfiles());
  // One passage from hidden to resumed must give one run in total, so SetUpShell may store the
  // callback but not call it.
  AppShell::Instance()->OnLifecycleState(AppLifecycleState::kHidden);
  AppShell::Instance()->OnLifecycleState(AppLifecycleState::kResumed);
  EXPECT_EQ(inits, 1);
}

}  // namespace
}  // namespace app::features::app
