#pragma once

// The application's side of the main window: restoring and saving its bounds, silent start,
// show and hide for the tray, the close button's action and the guarded exit, which is the one
// way the application ends.
//
// The core service, the tray icon and the dialogs come in through `ExitServices` and
// `WindowDialogs`, so that the shell's dialog service and the core facade can fill them.
// Everything runs on the UI thread.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences.h"
#include "app/features/window/screen_info.h"
#include "app/features/window/window_controller.h"
#include "app/utils/async_event.h"
#include "app/utils/clock.h"

namespace app::features::window {

// Minimum window size, logical pixels.
inline constexpr double kMinimumWidth = 368;
inline constexpr double kMinimumHeight = 568;
// How long the guarded exit waits for the core's stop.
inline constexpr std::chrono::seconds kExitCleanupLimit{20};

inline constexpr const char* kExitAlertTitle = "Windows system proxy";
inline constexpr const char* kExitCleanupUnconfirmed =
    "Windows proxy cleanup could not be confirmed. The application remains open; retry "
    "Disconnect.";

// What the guarded exit needs of the core service and the tray.
struct ExitServices {
  // `prepareForExit` of the core service.
  std::function<void()> prepare_for_exit;
  // `stop` of the core service: no text on success, else the failure's text.
  std::function<QCoro::Task<std::optional<QString>>()> stop;
  // `closeBridge` of the core service.
  std::function<void()> close_bridge;
  // Removes the tray icon.
  std::function<void()> remove_tray_icon;
};

// The dialogs of the window (filled by the shell's dialog service).
class WindowDialogs {
 public:
  virtual ~WindowDialogs() = default;
  // `showWindowClosing`: shows the window-closing dialog; resumes when it has closed.
  virtual QCoro::Task<void> ShowWindowClosing() = 0;
  // Closes the window-closing dialog (its "Hide" choice).
  virtual void CloseWindowClosing() = 0;
  virtual void ShowAlert(const QString& title, const QString& message) = 0;
};

// `guardedWindowsExit`: runs `cleanup` and waits at most `limit`; no text means success and runs
// `finish`, a text (a failure, a thrown error, or the limit's unconfirmed message) goes to
// `on_failure`.
QCoro::Task<void> GuardedWindowsExit(utils::Clock& clock, std::chrono::microseconds limit,
                                     std::function<QCoro::Task<std::optional<QString>>()> cleanup,
                                     std::function<void(const QString&)> on_failure,
                                     std::function<void()> finish);

class WindowNotifier : public QObject {
  Q_OBJECT

 public:
  struct Options {
    core::preferences::Preferences* preferences = nullptr;
    WindowController* window = nullptr;
    WindowDialogs* dialogs = nullptr;
    ExitServices exit_services;
    utils::Clock* clock = nullptr;  // the system clock when null
    // The displays; the running application's screens when empty.
    std::function<std::vector<Display>()> displays;
  };

  explicit WindowNotifier(Options options, QObject* parent = nullptr);

  // The notifier's start: `initWindowState` once, whoever asks first.
  QCoro::Task<void> Start();
  void initWindowState();

  Q_INVOKABLE void show(bool focus = true);
  Q_INVOKABLE void hide();
  Q_INVOKABLE void showOrHide();
  void saveWindowState();

  // The guarded exit; while one runs, callers wait for that one.
  QCoro::Task<void> exit();
  Q_INVOKABLE void requestExit();
  bool exiting() const { return running_exit_ != nullptr; }

  // The window-closing dialog's buttons.
  QCoro::Task<void> closingDialogClose(bool remember);
  // `closingDialogClose` without waiting for the exit.
  void requestExitRemembering(bool remember);
  void closingDialogHide(bool remember);

 private:
  core::preferences::Preferences& prefs_;
  WindowController& window_;
  WindowDialogs* dialogs_;
  ExitServices exit_services_;
  utils::Clock& clock_;
  std::function<std::vector<Display>()> displays_;
  bool started_ = false;
  std::shared_ptr<utils::AsyncEvent> running_exit_;
  core::logger::Logger log_{"WindowNotifier"};
};

// `WindowWrapper`'s part of the window: saves the bounds on every move, resize, maximize and
// un-maximize, switches close prevention on after the first frame, and answers close requests by
// "action_at_close" (hide while the interface has no built screen).
class WindowWrapper : public QObject {
  Q_OBJECT

 public:
  WindowWrapper(WindowNotifier& notifier, WindowController& window,
                core::preferences::Preferences& preferences, WindowDialogs* dialogs,
                std::function<bool()> interface_built, QObject* parent = nullptr);

  // The close request's handling; done when its action is.
  QCoro::Task<void> OnClose();
  bool closingDialogOpen() const { return closing_dialog_open_; }

 private:
  WindowNotifier& notifier_;
  WindowController& window_;
  core::preferences::Preferences& prefs_;
  WindowDialogs* dialogs_;
  std::function<bool()> interface_built_;
  bool closing_dialog_open_ = false;
};

}  // namespace app::features::window
