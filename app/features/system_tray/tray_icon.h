#pragma once

// The system tray facility on the widget toolkit's tray icon: a StatusNotifierItem on the
// session bus where a tray host watches for one, else an XEmbed icon. It takes an icon file, a
// tooltip and a menu; clicks come back as signals.

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

#include "app/features/system_tray/tray_menu.h"

class QMenu;
class QSystemTrayIcon;

namespace app::features::system_tray {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  // `path` is one of the tray's icon files, relative to the built-in assets.
  void SetIcon(const QString& path);
  void SetToolTip(const QString& text);
  // Replaces the whole menu; its items are new each time.
  void SetContextMenu(const std::vector<TrayMenuItem>& items);
  // The menu at the pointer.
  void PopUpContextMenu();
  // Takes the icon off the tray for good (the guarded exit); later calls do nothing.
  void Remove();

  const QString& icon_path() const { return icon_path_; }
  QSystemTrayIcon* tray() const { return tray_.get(); }
  QMenu* menu() const { return menu_.get(); }

  // Where the tray's icon files are.
  static QString ResourceOf(const QString& path) { return QStringLiteral(":/quarnvpn/") + path; }

 signals:
  void menuItemClicked(const QString& key);
  void leftButtonDown();
  void rightButtonDown();

 private:
  bool Ensure();

  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  QString icon_path_;
  bool removed_ = false;
};

}  // namespace app::features::system_tray
