#pragma once

// The platform services the host gives the application's QML before it loads: accent colours,
// screen information, sharing, the tray icon and URL opening (deep links and window control
// are the app's own services, registered beside these). Module "QuarnVPN.Platform" 1.0.
//
// The native SQLite library needs no service here: the application links SQLite itself.

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVariantList>

#include <memory>

#include "app/features/window/window_notifier.h"

namespace host {

inline constexpr const char* kPlatformModule = "QuarnVPN.Platform";

// The application's icon, drawn at 16, 24, 32, 48, 64, 128 and 256 pixels.
QIcon HostIcon();
// Puts the icon where the desktop entry's `Icon=quarnvpn` finds it: one PNG per size in the
// user's hicolor theme ($XDG_DATA_HOME/icons/hicolor/<n>x<n>/apps/quarnvpn.png), written when
// missing. Returns how many files it wrote.
int InstallHostIcons(const QString& data_home = QString());

// The system's accent colour: this platform has no accent setting; the palette's highlight.
class AccentColorService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor accentColor READ accentColor NOTIFY accentColorChanged)

 public:
  explicit AccentColorService(QObject* parent = nullptr);
  QColor accentColor() const;

 signals:
  void accentColorChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The displays with their visible areas: [{x, y, width, height}] in logical pixels.
class ScreenService : public QObject {
  Q_OBJECT

 public:
  explicit ScreenService(QObject* parent = nullptr);
  Q_INVOKABLE QVariantList displays() const;

 signals:
  void displaysChanged();
};

// Sharing: this platform has no share sheet; the text goes to the clipboard.
class ShareService : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE void shareText(const QString& text);
};

// The tray icon: set its icon from an image file, its tooltip, show it, remove it; clicks are
// signals.
class TrayService : public QObject {
  Q_OBJECT

 public:
  explicit TrayService(QObject* parent = nullptr);
  Q_INVOKABLE void setIcon(const QString& path);
  Q_INVOKABLE void setToolTip(const QString& text);
  Q_INVOKABLE void show();
  Q_INVOKABLE void remove();
  bool visible() const { return tray_ && tray_->isVisible(); }

 signals:
  void leftClicked();
  void rightClicked();

 private:
  std::unique_ptr<QSystemTrayIcon> tray_;
};

// URL opening through the desktop.
class UrlLauncherService : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE bool canLaunch(const QUrl& url) const;
  Q_INVOKABLE bool launch(const QUrl& url);
};

// The window's dialogs until the shell's dialog service takes them over: message boxes of the
// widget toolkit. The closing dialog has "Remember my choice" and the buttons "Close" and
// "Hide"; a click outside it (Escape) closes it and does nothing else.
class HostDialogs : public app::features::window::WindowDialogs {
 public:
  void set_notifier(app::features::window::WindowNotifier* notifier) { notifier_ = notifier; }
  QCoro::Task<void> ShowWindowClosing() override;
  void CloseWindowClosing() override;
  void ShowAlert(const QString& title, const QString& message) override;

 private:
  app::features::window::WindowNotifier* notifier_ = nullptr;
  QPointer<QObject> closing_;
};

}  // namespace host
