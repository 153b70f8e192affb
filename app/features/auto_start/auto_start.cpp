/*
 * Keeps one desktop entry in step with the start-at-login switch and mirrors its state for the
 * interface. XdgAutoStart holds no state beyond its set-up and works out the answer from the file
 * on each call. AutoStartNotifier caches that answer, changes it after a successful write or a
 * re-read, and signals real changes only. Its timer picks up edits made outside the application.
 */
#include "app/features/auto_start/auto_start.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/core/desktop_entry/desktop_entry.h"

namespace app::features::auto_start {
namespace {

using core::desktop_entry::DesktopEntry;
using core::desktop_entry::kDesktopEntryGroup;

const QString kGroup = QString::fromLatin1(kDesktopEntryGroup);

// Blanks and case are ignored, so " False " matches. A missing key is neither true nor false,
// which lets IsEnabled pass over it.
bool IsFalse(const QString& value) { return value.trimmed().compare("false", Qt::CaseInsensitive) == 0; }
bool IsTrue(const QString& value) { return value.trimmed().compare("true", Qt::CaseInsensitive) == 0; }

}  // namespace

AutoStartSetup AutoStartSetup::ForRunningApplication(QString app_name) {
  AutoStartSetup setup;
  setup.app_name = std::move(app_name);
  setup.executable = QCoreApplication::applicationFilePath();
  return setup;
}

XdgAutoStart::XdgAutoStart(AutoStartSetup setup, QString folder)
    : InfraLogger("XdgAutoStart"),
      setup_(std::move(setup)),
      folder_(folder.isEmpty() ? UserAutostartFolder() : std::move(folder)) {}

QString XdgAutoStart::UserAutostartFolder() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative path is treated like an unset variable, as the XDG base directory rules ask.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) {
    config = QDir::homePath() + QStringLiteral("/.config");
  }
  return config + QStringLiteral("/autostart");
}

QString XdgAutoStart::EntryPath() const {
  QString name = setup_.app_name.isEmpty() ? QStringLiteral("QuarnVPN") : setup_.app_name;
  // Slashes are replaced too, so the name stays a single path component and the entry cannot land
  // outside `folder_`.
  for (QChar& c : name) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                       (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'-';
    if (!plain) c = u'_';
  }
  return folder_ + u'/' + name + QStringLiteral(".desktop");
}

tarvex::Result<bool> XdgAutoStart::IsEnabled() const {
  const QString path = EntryPath();
  if (!QFileInfo::exists(path)) return false;
  QFile file(path);
  // Opening the file first separates a file that cannot be read, which is an error, from one that
  // cannot be parsed, which counts as disabled below.
  if (!file.open(QIODevice::ReadOnly)) {
    return tarvex::Error::New("can't read the autostart entry: " + file.errorString().toStdString());
  }
  file.close();
  tarvex::Result<DesktopEntry> entry = DesktopEntry::Read(path);
  if (!entry.ok()) {
    logger().Warning("unreadable autostart entry, counted as disabled",
                     std::string(entry.error().message()));
    return false;
  }
  if (IsTrue(entry->Value(kGroup, "Hidden"))) return false;
  if (IsFalse(entry->Value(kGroup, "X-GNOME-Autostart-enabled"))) return false;
  tarvex::Result<QStringList> words = core::desktop_entry::SplitExec(entry->Value(kGroup, "Exec"));
  if (!words.ok() || words->isEmpty()) return false;
  // Only the program word counts, so arguments after it do not matter. The comparison is exact: an
  // entry left from another install path reads as disabled until Enable rewrites it.
  return words->front() == setup_.executable;
}

tarvex::Status XdgAutoStart::Enable() const {
  if (!QDir().mkpath(folder_)) {
    return tarvex::Error::New("can't create the autostart folder [" + folder_.toStdString() + "]");
  }
  const QString path = EntryPath();
  DesktopEntry entry;
  if (QFileInfo::exists(path)) {
    tarvex::Result<DesktopEntry> existing = DesktopEntry::Read(path);
    if (existing.ok()) entry = std::move(existing).value();
  }
  entry.Set(kGroup, "Type", "Application");
  entry.Set(kGroup, "Name", setup_.app_name.isEmpty() ? QStringLiteral("QuarnVPN") : setup_.app_name);
  entry.Set(kGroup, "Exec", core::desktop_entry::BuildExec(setup_.executable, {}));
  // Either switch-off key would make IsEnabled answer false even with the right Exec, so both are
  // dealt with here.
  entry.Remove(kGroup, "Hidden");
  entry.Set(kGroup, "X-GNOME-Autostart-enabled", "true");
  return entry.Write(path);
}

tarvex::Status XdgAutoStart::Disable() const {
  const QString path = EntryPath();
  // `exists` follows links and is false for a dangling one; the second test makes sure such a link
  // is still removed.
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return tarvex::Ok();
  if (!QFile::remove(path)) {
    return tarvex::Error::New("can't remove the autostart entry [" + path.toStdString() + "]");
  }
  return tarvex::Ok();
}

tarvex::Result<std::unique_ptr<AutoStartNotifier>> AutoStartNotifier::Start(
    XdgAutoStart facility, utils::Clock& clock) {
  tarvex::Result<bool> enabled = facility.IsEnabled();
  if (!enabled.ok()) return enabled.error();
  // The constructor is private, which rules out `make_unique`. The value already read is passed
  // in, so the first state raises no signal.
  std::unique_ptr<AutoStartNotifier> notifier(
      new AutoStartNotifier(std::move(facility), clock, *enabled));
  notifier->logger().Info(std::string("auto start is [") + (*enabled ? "Enabled" : "Disabled") +
                          "]");
  notifier->StartTimer();
  return notifier;
}

AutoStartNotifier::AutoStartNotifier(XdgAutoStart facility, utils::Clock& clock, bool enabled)
    : AppLogger("AutoStartNotifier"),
      facility_(std::move(facility)),
      clock_(clock),
      enabled_(enabled) {}

void AutoStartNotifier::StartTimer() {
  timer_.reset();
  // The callback arms the next period itself once its re-read is done. `timer_` owns the pending
  // timer, so destroying the notifier also drops the callback that holds `this`.
  timer_ = clock_.Start(kRefreshPeriod, [this] {
    UpdateStatus();
    StartTimer();
  });
}

tarvex::Status AutoStartNotifier::Enable() {
  logger().Debug("enabling auto start");
  tarvex::Status done = facility_.Enable();
  if (!done.ok()) return done;
  Set(true);
  return done;
}

tarvex::Status AutoStartNotifier::Disable() {
  logger().Debug("disabling auto start");
  tarvex::Status done = facility_.Disable();
  if (!done.ok()) return done;
  Set(false);
  return done;
}

bool AutoStartNotifier::UpdateStatus() {
  logger().Debug("update auto start status");
  tarvex::Result<bool> enabled = facility_.IsEnabled();
  if (enabled.ok()) {
    Set(*enabled);
  } else {
    logger().Warning("can't read auto start status", std::string(enabled.error().message()));
  }
  return enabled_;
}

void AutoStartNotifier::Set(bool enabled) {
  // A re-read that finds nothing new stays silent, so QML bindings are not woken every 900 s.
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  emit enabledChanged(enabled);
}

}  // namespace app::features::auto_start
