/*
 * Tests the visibility rule on its own, then the notifier, the wrapper and the controller together
 * over the window of WindowFixture. Tests of restoring write preferences before initWindowState()
 * runs, and tests of saving read the result from store_. core_ and dialogs_ record what the exit
 * and the closing dialog asked of them, and clock_ is advanced by hand, so the exit's time limit
 * costs no real time. Checks that depend on window events or deferred deletion come after Spin().
 */
#include "app/features/window/window_notifier.h"

#include "app/features/window/screen_info.h"
#include "app/features/window/window_test_support.h"

namespace app::features::window {
namespace {

using core::preferences::ActionsAtClosing;
using testing::CoreDouble;
using testing::WindowFixture;

TEST(WindowVisibilityTest, TenPixelsOfToleranceOnEverySide) {
  // With the tolerance, a rectangle has to stay within -10 to 1930 across and -10 to 1090 down.
  const std::vector<Display> one{{QPointF(0, 0), QSizeF(1920, 1080)}};
  struct Case {
    QPointF position;
    QSizeF size;
    bool visible;
  };
  // At x 1062 the window ends at 1930 and passes, at 1063 it ends at 1931 and fails. At y 423 it
  // ends at 1091, one past the lower limit. The last case is 1941 wide, more than 1920 plus both
  // tolerances, so no position could make it fit.
  const Case cases[] = {
      {{100, 100}, {868, 668}, true},
      {{-5, 100}, {868, 668}, true},
      {{-10, -10}, {868, 668}, true},
      {{-11, 100}, {868, 668}, false},
      {{100, -11}, {868, 668}, false},
      {{1920 + 10 - 868, 100}, {868, 668}, true},
      {{1920 + 11 - 868, 100}, {868, 668}, false},
      {{100, 1080 + 11 - 668}, {868, 668}, false},
      {{-5000, -5000}, {868, 668}, false},
      {{0, 0}, {1941, 600}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckWindowVisivility(c.position, c.size, one), c.visible)
        << c.position.x() << "," << c.position.y();
  }
  // A second display holds what the first does not; displays missing a value are skipped.
  const std::vector<Display> two{{QPointF(0, 0), QSizeF(1920, 1080)},
                                 {QPointF(1920, 0), QSizeF(1280, 1024)},
                                 {std::nullopt, QSizeF(5000, 5000)},
                                 {QPointF(-5000, -5000), std::nullopt}};
  // 2000 + 868 = 2868 lies within the second display, which spans 1920 to 3200.
  EXPECT_TRUE(CheckWindowVisivility({2000, 100}, {868, 668}, two));
  // Neither complete display reaches -3000, and the incomplete ones are not filled in with
  // defaults.
  EXPECT_FALSE(CheckWindowVisivility({-3000, -3000}, {868, 668}, two));
  // With no displays nothing is visible, so a stored position would give way to centring.
  EXPECT_FALSE(CheckWindowVisivility({0, 0}, {10, 10}, {}));
}

// With nothing stored the defaults apply: 868x668, not maximized, not silent and no position.
TEST_F(WindowFixture, FirstStartIsCentredAtTheDefaultSizeAndShown) {
  auto start = notifier_->Start();
  QCoro::waitFor(std::move(start));
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->size(), QSize(868, 668));
  EXPECT_EQ(window_->minimumSize(), QSize(368, 568));
  EXPECT_FALSE(controller_->isMaximized());
  const QRect area = Area();
  EXPECT_EQ(window_->framePosition(), QPoint(area.x() + (area.width() - 868) / 2,
                                             area.y() + (area.height() - 668) / 2));
  // The lines are looked up one by one, so their order is not checked.
  for (const char* line : {"window state. maximized: false",
                           "window state. size: Size(868.0, 668.0)",
                           "window state. position: centered",
                           "window state. silent start: Disabled",
                           "no previous position found, centering window",
                           "showing app window on start"}) {
    EXPECT_TRUE(log_.Has(std::string("WindowNotifier DEBUG ") + line)) << line;
  }
  // A second start of the notifier does nothing more.
  log_.Clear();
  // started_ is set by now, so Start() returns before it reads or logs anything.
  auto again = notifier_->Start();
  QCoro::waitFor(std::move(again));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(WindowFixture, SilentStartKeepsTheWindowHidden) {
  prefs_->silentStart().Notifier().Update(true);
  notifier_->initWindowState();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(log_.Has("WindowNotifier DEBUG window state. silent start: Enabled"));
  EXPECT_TRUE(log_.Has("WindowNotifier DEBUG silent start, remain hidden accessible via tray"));
  // The tray's click shows it.
  notifier_->showOrHide();
  EXPECT_TRUE(window_->isVisible());
  // The same call hides this time, because it goes by the window's current visibility.
  notifier_->showOrHide();
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(WindowFixture, SavedBoundsAndMaximizedStateComeBackAfterARestart) {
  notifier_->initWindowState();
  // Made after the first restore, so the saves checked below come from the changes that follow.
  MakeWrapper(true);
  // Nothing is saved by hand here: the window's own change signals reach the wrapper, which saves.
  controller_->setSize({700, 600});
  controller_->setPosition({40, 30});
  Spin();
  // Bounds are stored as text with one decimal, width or x first.
  EXPECT_EQ(store_->Get("window_size"), core::preferences::PreferenceValue(QString("700.0,600.0")));
  EXPECT_EQ(store_->Get("window_position"),
            core::preferences::PreferenceValue(QString("40.0,30.0")));
  EXPECT_EQ(store_->Get("window_maximized"), core::preferences::PreferenceValue(false));

  // Maximizing stores only the flag: the normal bounds stay for un-maximizing.
  window_->showMaximized();
  Spin();
  EXPECT_TRUE(controller_->isMaximized());
  notifier_->saveWindowState();
  EXPECT_EQ(store_->Get("window_maximized"), core::preferences::PreferenceValue(true));
  EXPECT_EQ(store_->Get("window_size"), core::preferences::PreferenceValue(QString("700.0,600.0")));
  EXPECT_EQ(store_->Get("window_position"),
            core::preferences::PreferenceValue(QString("40.0,30.0")));

  // Restarted silently, so the bounds that un-maximizing returns to can be read while hidden.
  prefs_->silentStart().Notifier().Update(true);
  Reload();
  log_.Clear();
  notifier_->initWindowState();
  EXPECT_TRUE(log_.Has("WindowNotifier DEBUG window state. position: Offset(40.0, 30.0)"));
  EXPECT_TRUE(log_.Has("WindowNotifier DEBUG restoring window to position: Offset(40.0, 30.0)"));
  EXPECT_TRUE(log_.Has("WindowNotifier DEBUG restoring window to maximized state"));
  EXPECT_TRUE(controller_->isMaximized());
  EXPECT_EQ(window_->size(), QSize(700, 600));
  EXPECT_EQ(window_->framePosition(), QPoint(40, 30));
}

TEST_F(WindowFixture, APositionOffEveryScreenIsCentredWithTheStoredSize) {
  // The window would end at -3500, far from the screen. Only the position is given up; the stored
  // size is used for centring.
  prefs_->windowSize().Notifier().Update(QSizeF(500, 600));
  prefs_->windowPosition().Notifier().Update(QPointF(-4000, -4000));
  notifier_->initWindowState();
  EXPECT_TRUE(log_.Has("WindowNotifier DEBUG window state. position: centered"));
  EXPECT_EQ(window_->size(), QSize(500, 600));
  const QRect area = Area();
  EXPECT_EQ(window_->framePosition(), QPoint(area.x() + (area.width() - 500) / 2,
                                             area.y() + (area.height() - 600) / 2));
}

TEST_F(WindowFixture, GuardedExitStopsTheCoreThenClosesEverything) {
  notifier_->initWindowState();
  // A QPointer becomes null when its window is deleted, so it can still be asked after the exit.
  QPointer<QWindow> window = window_;
  auto exiting = notifier_->exit();
  QCoro::waitFor(std::move(exiting));
  // The order is part of the check: the bridge and the tray icon are touched only after the stop
  // has succeeded.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"prepareForExit", "stop", "closeBridge",
                                                   "removeTrayIcon"}));
  EXPECT_TRUE(dialogs_.alerts.empty());
  // The window is deleted with deleteLater(), so the event loop has to run before the pointer
  // turns null.
  Spin();
  EXPECT_TRUE(window.isNull()) << "the window is destroyed, which ends the host";
  EXPECT_FALSE(notifier_->exiting());
}

TEST_F(WindowFixture, AFailedOrThrowingStopKeepsTheApplicationOpenWithTheAlert) {
  struct Case {
    CoreDouble::Stop stop;
    QString message;
  };
  // A stop that returns a text has that text shown; one that throws has none, so the fixed message
  // is used.
  const Case cases[] = {
      {CoreDouble::Stop::kFails, "stop failed: restore refused"},
      {CoreDouble::Stop::kThrows, kExitCleanupUnconfirmed},
  };
  // Both cases share one window and notifier, so the second also shows that an exit can follow a
  // refused one.
  notifier_->initWindowState();
  for (const Case& c : cases) {
    core_.calls.clear();
    dialogs_.alerts.clear();
    core_.stop = c.stop;
    auto exiting = notifier_->exit();
    QCoro::waitFor(std::move(exiting));
    // closeBridge and removeTrayIcon are absent, since finish() does not run after a failure.
    EXPECT_EQ(core_.calls, (std::vector<std::string>{"prepareForExit", "stop"}));
    ASSERT_EQ(dialogs_.alerts.size(), 1u);
    EXPECT_EQ(dialogs_.alerts[0].first, "Windows system proxy");
    EXPECT_EQ(dialogs_.alerts[0].second, c.message);
    Spin();
    ASSERT_FALSE(window_.isNull());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_FALSE(notifier_->exiting()) << "a later exit starts anew";
  }
}

TEST_F(WindowFixture, AHangingStopGivesTheAlertAfterTwentySecondsAndASecondQuitJoinsIt) {
  notifier_->initWindowState();
  core_.stop = CoreDouble::Stop::kHangs;
  auto first = notifier_->exit();
  Spin();
  // The first exit is still waiting, so this call joins it; that is why one stop and one alert are
  // expected below.
  auto second = notifier_->exit();
  Spin();
  EXPECT_TRUE(notifier_->exiting());
  // 19 seconds are still under the limit of 20; the further second reaches it exactly.
  clock_.Advance(std::chrono::seconds(19));
  Spin();
  EXPECT_TRUE(dialogs_.alerts.empty());
  clock_.Advance(std::chrono::seconds(1));
  QCoro::waitFor(std::move(first));
  QCoro::waitFor(std::move(second));
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"prepareForExit", "stop"}));
  ASSERT_EQ(dialogs_.alerts.size(), 1u);
  EXPECT_EQ(dialogs_.alerts[0],
            std::make_pair(QString("Windows system proxy"),
                           QString("Windows proxy cleanup could not be confirmed. The application "
                                   "remains open; retry Disconnect.")));
  ASSERT_FALSE(window_.isNull());
  EXPECT_TRUE(window_->isVisible());
  // The stop that finishes late changes nothing.
  core_.never.Set();
  Spin();
  // Still two calls: the late success does not close the bridge or remove the tray icon.
  EXPECT_EQ(core_.calls.size(), 2u);
  ASSERT_FALSE(window_.isNull());
}

TEST_F(WindowFixture, CloseBeforeTheInterfaceIsBuiltHides) {
  // kExit is stored so that a wrongly read action would show up as calls to the core.
  prefs_->actionAtClose().Notifier().Update(ActionsAtClosing::kExit);
  notifier_->initWindowState();
  MakeWrapper(false);
  // The first frame normally switches this on; set directly, the close is held back whether or not
  // the window has been exposed yet.
  controller_->setPreventClose(true);
  window_->close();
  Spin();
  ASSERT_FALSE(window_.isNull());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(core_.calls.empty());
}

// The three actions run on one window, and each step starts from what the one before left. The
// window is therefore shown again before a later close.
TEST_F(WindowFixture, CloseFollowsTheActionAtClose) {
  notifier_->initWindowState();
  MakeWrapper(true);
  controller_->setPreventClose(true);

  prefs_->actionAtClose().Notifier().Update(ActionsAtClosing::kHide);
  window_->close();
  Spin();
  ASSERT_FALSE(window_.isNull());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(dialogs_.closing_shown, 0);

  // Ask: two quick closes open one dialog.
  notifier_->show();
  prefs_->actionAtClose().Notifier().Update(ActionsAtClosing::kAsk);
  window_->close();
  // This close arrives while the dialog is awaited, so closing_dialog_open_ turns it away.
  window_->close();
  Spin();
  EXPECT_EQ(dialogs_.closing_shown, 1);
  EXPECT_TRUE(wrapper_->closingDialogOpen());
  // "Hide" with the box clear: hidden, and the next close asks again.
  notifier_->closingDialogHide(false);
  Spin();
  // The closed dialog let OnClose() resume and clear its flag; if it stayed set, no later close
  // could ask again.
  EXPECT_FALSE(wrapper_->closingDialogOpen());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(prefs_->actionAtClose().Read(), ActionsAtClosing::kAsk);
  notifier_->show();
  window_->close();
  Spin();
  EXPECT_EQ(dialogs_.closing_shown, 2);
  // "Hide" with the box ticked stores hide: the next close hides without asking.
  notifier_->closingDialogHide(true);
  Spin();
  EXPECT_EQ(store_->Get("action_at_close"), core::preferences::PreferenceValue(QString("hide")));
  notifier_->show();
  window_->close();
  Spin();
  // The count stays at 2, because the stored kHide goes straight to hiding.
  EXPECT_EQ(dialogs_.closing_shown, 2);
  EXPECT_FALSE(window_->isVisible());

  // Exit: the guarded exit runs.
  notifier_->show();
  prefs_->actionAtClose().Notifier().Update(ActionsAtClosing::kExit);
  // Taken before the close, to see the deletion at the end.
  QPointer<QWindow> window = window_;
  window_->close();
  // The wrapper does not hand out the exit's task, so the test runs the event loop until the exit
  // is through.
  Spin(10);
  EXPECT_EQ(core_.calls.front(), "prepareForExit");
  EXPECT_TRUE(window.isNull());
}

TEST_F(WindowFixture, TheClosingDialogsCloseWithRememberStoresExitAndExits) {
  notifier_->initWindowState();
  auto closing = notifier_->closingDialogClose(true);
  QCoro::waitFor(std::move(closing));
  EXPECT_EQ(store_->Get("action_at_close"), core::preferences::PreferenceValue(QString("exit")));
  // Four calls mean that the exit went through to removing the tray icon; a refused one stops at
  // two.
  EXPECT_EQ(core_.calls.size(), 4u);
}

// No wrapper is made here, so nothing switches prevention on. The event filter lets the close pass
// and schedules the deletion itself.
TEST_F(WindowFixture, WithoutPreventionACloseGoesThroughAndDeletesTheWindow) {
  notifier_->initWindowState();
  QPointer<QWindow> window = window_;
  window_->close();
  Spin();
  EXPECT_TRUE(window.isNull());
}

TEST_F(WindowFixture, TheFirstFrameSwitchesClosePreventionOn) {
  // Made before the window is shown, so prevention has to come from firstFrame and not from the
  // constructor's check for an exposed window.
  MakeWrapper(true);
  EXPECT_FALSE(controller_->preventClose());
  notifier_->initWindowState();
  // Exposure comes from the platform at its own time. The loop gives up after 100 rounds, so a
  // window that is never exposed fails the assertion instead of hanging the test.
  for (int i = 0; i < 100 && !window_->isExposed(); ++i) Spin();
  ASSERT_TRUE(window_->isExposed());
  EXPECT_TRUE(controller_->preventClose());
}

TEST_F(WindowFixture, RestoreAndRaiseKeepsTheStateTheWindowCameFrom) {
  notifier_->initWindowState();
  // Minimized from maximized: back to maximized.
  window_->showMaximized();
  Spin();
  // Both flags together describe a window minimized from maximized; taking away the minimized one
  // leaves the other.
  window_->setWindowStates(Qt::WindowMaximized | Qt::WindowMinimized);
  Spin();
  controller_->RestoreAndRaise();
  Spin();
  EXPECT_EQ(window_->windowStates(), Qt::WindowMaximized);
  // Maximized stays maximized.
  controller_->RestoreAndRaise();
  // Being maximized and visible, the window takes the showMaximized() branch; showNormal() would
  // have lost the state.
  EXPECT_EQ(window_->windowStates(), Qt::WindowMaximized);
  // Minimized from normal: normal.
  window_->showNormal();
  window_->setWindowStates(Qt::WindowMinimized);
  Spin();
  controller_->RestoreAndRaise();
  // Only the minimized flag was set, so clearing it leaves no state at all.
  EXPECT_EQ(window_->windowStates(), Qt::WindowNoState);
  // Hidden in the tray: shown again in its state.
  window_->showMaximized();
  // Hiding leaves the maximized state recorded, and RestoreAndRaise() brings a hidden window back
  // with setVisible(), which keeps it.
  controller_->hide();
  controller_->RestoreAndRaise();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->windowStates(), Qt::WindowMaximized);
}

}  // namespace
}  // namespace app::features::window
