/*
 * Restores the main window's bounds from the preferences, saves them when the window changes, and
 * runs an exit that can be refused. WindowWrapper listens to the controller and passes its events
 * on to WindowNotifier, or to the dialogs when a close has to be asked about. The exit goes
 * through GuardedWindowsExit, where the clean-up and a timer share an ExitRace and whichever sets
 * its event first decides. running_exit_ is held for that whole time, so a second exit joins the
 * first instead of stopping the core twice.
 */
#include "app/features/window/window_notifier.h"

#include <exception>

namespace app::features::window {

namespace {

using core::preferences::ActionsAtClosing;

// Keeps one decimal: 40 becomes 40.0.
QString Number(double value) { return QString::number(value, 'f', 1); }

std::string SizeText(const QSizeF& size) {
  return ("Size(" + Number(size.width()) + ", " + Number(size.height()) + ")").toStdString();
}

std::string OffsetText(const QPointF& point) {
  return ("Offset(" + Number(point.x()) + ", " + Number(point.y()) + ")").toStdString();
}

// Held by shared_ptr, because a clean-up that overruns the limit still uses it after the waiting
// side has gone on.
struct ExitRace {
  utils::AsyncEvent done;
  // Outer empty: the clean-up has not reported. Inner empty: it reported success. Otherwise the
  // text of its failure.
  std::optional<std::optional<QString>> outcome;
};

// Runs the clean-up on its own, so that it may go on after the limit.
QCoro::Task<void> RunCleanup(std::function<QCoro::Task<std::optional<QString>>()> cleanup,
                             std::shared_ptr<ExitRace> race) {
  std::optional<QString> result;
  try {
    // The callable is held by value in this coroutine's frame, so it outlives the task it starts;
    // a lambda coroutine reads its captures from it after each suspension.
    auto step = cleanup();
    result = co_await std::move(step);
  } catch (...) {
    result = QString::fromLatin1(kExitCleanupUnconfirmed);
  }
  // After the limit the verdict has been given, so a late result is dropped.
  if (race->done.is_set()) co_return;
  // Stored before the event is set, as the waiter reads it on waking.
  race->outcome = std::move(result);
  race->done.Set();
}

}  // namespace

QCoro::Task<void> GuardedWindowsExit(utils::Clock& clock, std::chrono::microseconds limit,
                                     std::function<QCoro::Task<std::optional<QString>>()> cleanup,
                                     std::function<void(const QString&)> on_failure,
                                     std::function<void()> finish) {
  auto race = std::make_shared<ExitRace>();
  auto running = RunCleanup(std::move(cleanup), race);
  // The timer only sets the event and leaves the outcome empty, which is read below as
  // unconfirmed.
  auto timer = clock.Start(limit, [race] { race->done.Set(); });
  co_await race->done.Wait();
  timer.reset();
  // A clean-up that did not finish in time counts as a failure, whatever it ends with later.
  const std::optional<QString> result =
      race->outcome ? *race->outcome : std::optional<QString>(kExitCleanupUnconfirmed);
  if (!result) {
    finish();
  } else {
    on_failure(*result);
  }
}

// The preferences and the window must not be null: they are dereferenced here and kept as
// references, so both must outlive the notifier.
WindowNotifier::WindowNotifier(Options options, QObject* parent)
    : QObject(parent),
      prefs_(*options.preferences),
      window_(*options.window),
      dialogs_(options.dialogs),
      exit_services_(std::move(options.exit_services)),
      clock_(options.clock ? *options.clock : utils::Clock::System()),
      displays_(options.displays ? std::move(options.displays) : CurrentDisplays) {}

QCoro::Task<void> WindowNotifier::Start() {
  if (!started_) {
    started_ = true;
    initWindowState();
  }
  co_return;
}

// Reads the stored values first and then applies them in a fixed order: the size before centring,
// which depends on it, the normal bounds before maximizing, and showing last, so that the window
// does not appear in the wrong place.
void WindowNotifier::initWindowState() {
  const bool maximized = prefs_.windowMaximized().Read();
  log_.Debug(std::string("window state. maximized: ") + (maximized ? "true" : "false"));
  const QSizeF size = prefs_.windowSize().Read();
  log_.Debug("window state. size: " + SizeText(size));

  const std::optional<QPointF> position = prefs_.windowPosition().Read();
  // The size counts as well: on a 1920 wide display a window at x 1400 fits when 500 wide, but at
  // 868 wide it ends at 2268.
  const bool visible = position && CheckWindowVisivility(*position, size, displays_());
  log_.Debug("window state. position: " + (visible ? OffsetText(*position) : "centered"));

  const bool silent_start = prefs_.silentStart().Read();
  log_.Debug(std::string("window state. silent start: ") +
             (silent_start ? "Enabled" : "Disabled"));

  window_.setSize(size);
  if (!visible) window_.center();
  window_.setMinimumSize(QSizeF(kMinimumWidth, kMinimumHeight));

  if (visible) {
    window_.setPosition(*position);
    log_.Debug("restoring window to position: " + OffsetText(*position));
  } else {
    log_.Debug("no previous position found, centering window");
  }
  if (maximized) {
    // On a hidden window this only records the state, so a silent start stays hidden.
    window_.maximize();
    log_.Debug("restoring window to maximized state");
  }
  if (silent_start) {
    log_.Debug("silent start, remain hidden accessible via tray");
  } else {
    show(false);
    log_.Debug("showing app window on start");
  }
}

void WindowNotifier::show(bool focus) { window_.show(focus); }

void WindowNotifier::hide() { window_.hide(); }

void WindowNotifier::showOrHide() {
  if (window_.isVisible()) {
    hide();
  } else {
    show(true);
  }
}

void WindowNotifier::saveWindowState() {
  // A maximized window's bounds are not its normal ones, so only the flag is stored and the
  // earlier size and position are kept.
  if (window_.isMaximized()) {
    prefs_.windowMaximized().Notifier().Update(true);
    return;
  }
  const QSizeF size = window_.size();
  const QPointF position = window_.position();
  prefs_.windowMaximized().Notifier().Update(false);
  prefs_.windowSize().Notifier().Update(size);
  prefs_.windowPosition().Notifier().Update(position);
}

QCoro::Task<void> WindowNotifier::exit() {
  if (running_exit_) {
    // The local copy keeps the event alive after the first exit has reset running_exit_.
    auto running = running_exit_;
    co_await running->Wait();
    co_return;
  }
  auto running = std::make_shared<utils::AsyncEvent>();
  running_exit_ = running;
  auto cleanup = [this]() -> QCoro::Task<std::optional<QString>> {
    if (exit_services_.prepare_for_exit) exit_services_.prepare_for_exit();
    // Without a stop service there is nothing to confirm, which counts as success.
    if (!exit_services_.stop) co_return std::nullopt;
    auto stop = exit_services_.stop();
    co_return co_await std::move(stop);
  };
  auto on_failure = [this](const QString& text) {
    log_.Warning("exit refused: the core's stop was not confirmed");
    if (dialogs_) dialogs_->ShowAlert(QString::fromLatin1(kExitAlertTitle), text);
  };
  auto finish = [this] {
    if (exit_services_.close_bridge) exit_services_.close_bridge();
    if (exit_services_.remove_tray_icon) exit_services_.remove_tray_icon();
    window_.destroy();
  };
  auto guarded = GuardedWindowsExit(clock_, kExitCleanupLimit, std::move(cleanup),
                                    std::move(on_failure), std::move(finish));
  co_await std::move(guarded);
  // Reset before the waiters wake, so they find no exit running and a refused one can be tried
  // again.
  running_exit_.reset();
  running->Set();
}

// The task object is dropped at once; a QCoro coroutine goes on running without it.
void WindowNotifier::requestExit() { auto task = exit(); }

QCoro::Task<void> WindowNotifier::closingDialogClose(bool remember) {
  // Stored before the exit starts, so the choice remains even if the exit is refused.
  if (remember) prefs_.actionAtClose().Notifier().Update(ActionsAtClosing::kExit);
  auto exiting = exit();
  co_await std::move(exiting);
}

void WindowNotifier::requestExitRemembering(bool remember) {
  auto task = closingDialogClose(remember);
}

void WindowNotifier::closingDialogHide(bool remember) {
  if (remember) prefs_.actionAtClose().Notifier().Update(ActionsAtClosing::kHide);
  // Closing the dialog also resumes an OnClose() that waits for it, which then clears
  // closing_dialog_open_.
  if (dialogs_) dialogs_->CloseWindowClosing();
  hide();
}

WindowWrapper::WindowWrapper(WindowNotifier& notifier, WindowController& window,
                             core::preferences::Preferences& preferences, WindowDialogs* dialogs,
                             std::function<bool()> interface_built, QObject* parent)
    : QObject(parent),
      notifier_(notifier),
      window_(window),
      prefs_(preferences),
      dialogs_(dialogs),
      interface_built_(std::move(interface_built)) {
  connect(&window_, &WindowController::moved, this, [this] { notifier_.saveWindowState(); });
  connect(&window_, &WindowController::resized, this, [this] { notifier_.saveWindowState(); });
  connect(&window_, &WindowController::maximizedChanged, this,
          [this](bool) { notifier_.saveWindowState(); });
  connect(&window_, &WindowController::firstFrame, this,
          [this] { window_.setPreventClose(true); });
  connect(&window_, &WindowController::closeRequested, this, [this] { auto task = OnClose(); });
  // A window already on screen has had its first frame.
  if (window_.window() && window_.window()->isExposed()) window_.setPreventClose(true);
}

QCoro::Task<void> WindowWrapper::OnClose() {
  // An empty callback counts as not built. The stored action is not read then, so even kExit
  // hides.
  if (!interface_built_ || !interface_built_()) {
    notifier_.hide();
    co_return;
  }
  switch (prefs_.actionAtClose().Read()) {
    case ActionsAtClosing::kExit: {
      auto exiting = notifier_.exit();
      co_await std::move(exiting);
      break;
    }
    case ActionsAtClosing::kAsk: {
      if (closing_dialog_open_ || !dialogs_) co_return;
      // Set before the dialog is shown, so a close request that arrives during the wait is turned
      // away above.
      closing_dialog_open_ = true;
      auto dialog = dialogs_->ShowWindowClosing();
      co_await std::move(dialog);
      closing_dialog_open_ = false;
      break;
    }
    case ActionsAtClosing::kHide:
      notifier_.hide();
      break;
  }
}

}  // namespace app::features::window
