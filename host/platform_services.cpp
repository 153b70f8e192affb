/*
 * Gives the application's QML its view of the desktop: accent colour, displays, clipboard, tray
 * and links, and also draws the icon and puts up the host's message boxes. The services hold
 * little state and turn Qt's application-wide events into signals of their own, after which QML
 * asks again for the value. The tray icon exists only from its first use until `remove`. The
 * closing dialog reports its outcome to the notifier, which has to be set first for a button to
 * have an effect.
 */
#include "host/platform_services.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>

#include <qcoro/qcorosignal.h>

namespace host {

namespace {

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace

QIcon HostIcon() {
  QIcon icon;
  for (int size : kIconSizes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x6f, 0xeb));
    // Half a pixel of margin keeps the smoothed edge inside the pixmap: at 16 the disc spans 0.5
    // to 15.5, and the white dot below is 6.72 wide, starting at 4.64.
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    painter.setBrush(Qt::white);
    const double inner = size * 0.42;
    painter.drawEllipse(QRectF((size - inner) / 2, (size - inner) / 2, inner, inner));
    // The painter has to let go of the pixmap before the icon takes a copy.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

int InstallHostIcons(const QString& data_home) {
  const QString root =
      data_home.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                          : data_home;
  if (root.isEmpty()) return 0;
  const QIcon icon = HostIcon();
  int written = 0;
  for (int size : kIconSizes) {
    const QString folder =
        QStringLiteral("%1/icons/hicolor/%2x%2/apps").arg(root).arg(size);
    const QString path = folder + "/quarnvpn.png";
    // A file that is already there stays as it is, and a folder that can't be made costs only its
    // own size, so the result counts new files alone.
    if (QFileInfo::exists(path) || !QDir().mkpath(folder)) continue;
    if (icon.pixmap(size, size).save(path, "PNG")) ++written;
  }
  return written;
}

AccentColorService::AccentColorService(QObject* parent) : QObject(parent) {
  qApp->installEventFilter(this);
}

QColor AccentColorService::accentColor() const {
  return QGuiApplication::palette().color(QPalette::Highlight);
}

bool AccentColorService::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too; without this test one
  // palette change could signal many times.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    emit accentColorChanged();
  }
  return QObject::eventFilter(watched, event);
}

ScreenService::ScreenService(QObject* parent) : QObject(parent) {
  connect(qGuiApp, &QGuiApplication::screenAdded, this, &ScreenService::displaysChanged);
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, &ScreenService::displaysChanged);
}

QVariantList ScreenService::displays() const {
  QVariantList list;
  for (const auto& display : app::features::window::CurrentDisplays()) {
    list.push_back(QVariantMap{{"x", display.visible_position->x()},
                               {"y", display.visible_position->y()},
                               {"width", display.visible_size->width()},
                               {"height", display.visible_size->height()}});
  }
  return list;
}

void ShareService::shareText(const QString& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

TrayService::TrayService(QObject* parent) : QObject(parent) {}

void TrayService::setIcon(const QString& path) {
  if (!tray_) tray_ = std::make_unique<QSystemTrayIcon>(HostIcon());
  tray_->setIcon(QIcon(path));
}

void TrayService::setToolTip(const QString& text) {
  // Made on first use with the drawn icon, so a tooltip set before an image still has a picture to
  // go with.
  if (!tray_) tray_ = std::make_unique<QSystemTrayIcon>(HostIcon());
  tray_->setToolTip(text);
}

void TrayService::show() {
  if (!tray_) tray_ = std::make_unique<QSystemTrayIcon>(HostIcon());
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) emit leftClicked();
            if (reason == QSystemTrayIcon::Context) emit rightClicked();
          },
          Qt::UniqueConnection);
  tray_->show();
}

void TrayService::remove() {
  if (!tray_) return;
  tray_->hide();
  // The next call starts from a new icon; the picture and tooltip set before are gone.
  tray_.reset();
}

bool UrlLauncherService::canLaunch(const QUrl& url) const {
  // Looks at the form alone: a relative `example/page` has no scheme and fails. Whether a program
  // handles the scheme is not asked.
  return url.isValid() && !url.scheme().isEmpty();
}

bool UrlLauncherService::launch(const QUrl& url) {
  return canLaunch(url) && QDesktopServices::openUrl(url);
}

QCoro::Task<void> HostDialogs::ShowWindowClosing() {
  QPointer<QMessageBox> box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle("QuarnVPN");
  box->setText("Hide or exit the application?");
  auto* remember = new QCheckBox("Remember my choice", box);
  box->setCheckBox(remember);
  QPushButton* close = box->addButton("Close", QMessageBox::DestructiveRole);
  QPushButton* hide = box->addButton("Hide", QMessageBox::AcceptRole);
  box->setDefaultButton(hide);
  box->setEscapeButton(QMessageBox::NoButton);
  closing_ = box.data();
  QObject::connect(close, &QPushButton::clicked, box, [this, remember] {
    const bool ticked = remember->isChecked();
    if (notifier_) notifier_->requestExitRemembering(ticked);
  });
  QObject::connect(hide, &QPushButton::clicked, box, [this, remember] {
    if (notifier_) notifier_->closingDialogHide(remember->isChecked());
  });
  box->open();
  // Resumes when the box finishes, by a button or through `CloseWindowClosing`.
  co_await qCoro(box.data(), &QMessageBox::finished);
}

void HostDialogs::CloseWindowClosing() {
  // Ends the awaiting `ShowWindowClosing` without running either button's handler; once the box is
  // gone the pointer is null and nothing happens.
  if (auto* box = qobject_cast<QMessageBox*>(closing_.data())) box->done(0);
}

void HostDialogs::ShowAlert(const QString& title, const QString& message) {
  auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace host
