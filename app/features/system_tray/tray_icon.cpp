#include "app/features/system_tray/tray_icon.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace app::features::system_tray {
namespace {

void Fill(QMenu& menu, const std::vector<TrayMenuItem>& items, TrayIcon& owner) {
  for (const TrayMenuItem& item : items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::kSeparator: menu.addSeparator(); continue;
      case TrayMenuItem::Kind::kSubmenu: {
        QMenu* sub = menu.addMenu(item.label);
        if (item.icon) sub->setIcon(QIcon(TrayIcon::ResourceOf(*item.icon)));
        sub->setEnabled(!item.disabled);
        Fill(*sub, item.submenu, owner);
        continue;
      }
      case TrayMenuItem::Kind::kNormal:
      case TrayMenuItem::Kind::kCheckbox: break;
    }
    QAction* action = menu.addAction(item.label);
    if (item.icon) action->setIcon(QIcon(TrayIcon::ResourceOf(*item.icon)));
    action->setEnabled(!item.disabled);
    if (item.kind == TrayMenuItem::Kind::kCheckbox) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    if (item.key) {
      const QString key = *item.key;
      QObject::connect(action, &QAction::triggered, &owner,
                       [&owner, key] { emit owner.menuItemClicked(key); });
    }
  }
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::Ensure() {
  if (removed_) return false;
  if (tray_) return true;
  tray_ = std::make_unique<QSystemTrayIcon>();
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) emit leftButtonDown();
            if (reason == QSystemTrayIcon::Context) emit rightButtonDown();
          });
  if (menu_) tray_->setContextMenu(menu_.get());
  // Shown with its first icon (below), or again with the one it had.
  if (!icon_path_.isEmpty()) {
    tray_->setIcon(QIcon(ResourceOf(icon_path_)));
    tray_->show();
  }
  return true;
}

void TrayIcon::SetIcon(const QString& path) {
  if (!Ensure() || path == icon_path_) return;
  icon_path_ = path;
  tray_->setIcon(QIcon(ResourceOf(path)));
  if (!tray_->isVisible()) tray_->show();
}

void TrayIcon::SetToolTip(const QString& text) {
  if (Ensure()) tray_->setToolTip(text);
}

void TrayIcon::SetContextMenu(const std::vector<TrayMenuItem>& items) {
  if (!Ensure()) return;
  auto menu = std::make_unique<QMenu>();
  Fill(*menu, items, *this);
  tray_->setContextMenu(menu.get());
  // The old menu goes once the tray holds the new one; it may be the one being clicked.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
}

void TrayIcon::PopUpContextMenu() {
  // The tray host opens the attached menu on the right button itself (both on the bus and in
  // XEmbed); only where none is attached is there anything to pop up.
  if (menu_ && tray_ && tray_->contextMenu() == menu_.get()) return;
  if (menu_) menu_->popup(QCursor::pos());
}

void TrayIcon::Remove() {
  removed_ = true;
  if (!tray_) return;
  tray_->hide();
  tray_.reset();
}

}  // namespace app::features::system_tray
