#pragma once

// Start at login: an XDG autostart entry of the application's own in
// "$XDG_CONFIG_HOME/autostart/" whose `Exec` is the running executable, and
// `AutoStartNotifier`, the application-wide switch state read at start and every 900 s.
//
// A user who switches the entry off in the desktop's start-up settings leaves it in place with
// `Hidden=true` or `X-GNOME-Autostart-enabled=false`; both read as disabled. An entry edited by
// hand keeps its other keys when the application enables it again; one that no longer parses
// reads as disabled and is replaced by a fresh entry on enabling.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

#include "app/core/logger/logger.h"
#include "app/utils/clock.h"
#include "tarvex/common/error.h"

namespace app::features::auto_start {

// The values the facility is set up with.
struct AutoStartSetup {
  QString app_name;
  QString executable;
  QString package_identity = QStringLiteral("QuarnVPN.QuarnVPNNext");

  // The running program (the application object's file path).
  static AutoStartSetup ForRunningApplication(QString app_name);
};

class XdgAutoStart : public core::logger::InfraLogger {
 public:
  // `folder` empty: the user's autostart folder.
  explicit XdgAutoStart(AutoStartSetup setup, QString folder = QString());

  // "$XDG_CONFIG_HOME/autostart", else "~/.config/autostart".
  static QString UserAutostartFolder();

  // The entry "<app name>.desktop" (characters outside [A-Za-z0-9._-] become "_").
  QString EntryPath() const;
  const AutoStartSetup& setup() const { return setup_; }

  // True when our entry starts this executable and the user has not switched it off; an entry
  // that cannot be read fails.
  tarvex::Result<bool> IsEnabled() const;
  // Writes (or rewrites) the entry; one entry however often it is called.
  tarvex::Status Enable() const;
  // Removes the entry; no entry is no error.
  tarvex::Status Disable() const;

 private:
  AutoStartSetup setup_;
  QString folder_;
};

class AutoStartNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)

 public:
  static constexpr std::chrono::seconds kRefreshPeriod{900};

  // The start-up step: asks the facility, logs "auto start is [Enabled]" or "[Disabled]" and
  // starts the refresh timer; a failure to ask fails it.
  static tarvex::Result<std::unique_ptr<AutoStartNotifier>> Start(
      XdgAutoStart facility, utils::Clock& clock = utils::Clock::System());

  bool enabled() const { return enabled_; }
  // A failure leaves the value as it was.
  tarvex::Status Enable();
  tarvex::Status Disable();
  // Asks again and takes the answer (an unanswered question keeps the value); returns the value.
  bool UpdateStatus();

  Q_INVOKABLE bool enable() { return Enable().ok(); }
  Q_INVOKABLE bool disable() { return Disable().ok(); }

 signals:
  void enabledChanged(bool enabled);

 private:
  AutoStartNotifier(XdgAutoStart facility, utils::Clock& clock, bool enabled);
  void StartTimer();
  void Set(bool enabled);

  XdgAutoStart facility_;
  utils::Clock& clock_;
  bool enabled_ = false;
  std::unique_ptr<utils::Clock::Timer> timer_;
};

}  // namespace app::features::auto_start
