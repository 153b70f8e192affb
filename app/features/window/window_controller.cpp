/*
 * Wraps one QWindow, forwarding calls to it and turning its signals and filtered events into the
 * controller's own signals. Attach moves the event filter and the connections to a new window, and
 * the window operations do nothing while none is held. The filter sees close, expose and move
 * events before the window does, which is how a close is held back and the first frame announced.
 * Two flags tie centring to those events: exposed_ tells whether the window has been on screen,
 * and center_when_framed_ asks for a second centring.
 */
#include "app/features/window/window_controller.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

namespace app::features::window {

WindowController::WindowController(QWindow* window, QObject* parent) : QObject(parent) {
  Attach(window);
}

void WindowController::Attach(QWindow* window) {
  // The old window is let go first, otherwise its events and signals would still reach this
  // controller.
  if (window_) {
    window_->removeEventFilter(this);
    disconnect(window_, nullptr, this, nullptr);
  }
  window_ = window;
  // A window that is already exposed when attached gives no firstFrame, since the filter reports
  // only the change from unexposed.
  exposed_ = window_ && window_->isExposed();
  if (!window_) return;
  maximized_ = window_->windowStates().testFlag(Qt::WindowMaximized);
  window_->installEventFilter(this);
  connect(window_, &QWindow::xChanged, this, &WindowController::moved);
  connect(window_, &QWindow::yChanged, this, &WindowController::moved);
  connect(window_, &QWindow::widthChanged, this, &WindowController::resized);
  connect(window_, &QWindow::heightChanged, this, &WindowController::resized);
  // The signal carries a single state, so the full set is read again: a window minimized from
  // maximized has both flags.
  connect(window_, &QWindow::windowStateChanged, this,
          [this](Qt::WindowState) { OnStateChanged(window_->windowStates()); });
  connect(window_, &QWindow::activeChanged, this, [this] {
    if (window_->isActive()) emit focused();
  });
}

WindowController::~WindowController() {
  if (window_) window_->removeEventFilter(this);
}

bool WindowController::CanPlaceWindows() {
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool WindowController::isVisible() const { return window_ && window_->isVisible(); }

bool WindowController::isMaximized() const {
  return window_ && window_->windowStates().testFlag(Qt::WindowMaximized);
}

bool WindowController::isMinimized() const {
  return window_ && window_->windowStates().testFlag(Qt::WindowMinimized);
}

bool WindowController::isFocused() const { return window_ && window_->isActive(); }

void WindowController::show(bool focus) {
  if (!window_) return;
  window_->setVisible(true);
  if (focus) this->focus();
}

void WindowController::hide() {
  if (window_) window_->setVisible(false);
}

void WindowController::focus() {
  if (!window_) return;
  window_->raise();
  window_->requestActivate();
}

QSizeF WindowController::size() const { return window_ ? QSizeF(window_->size()) : QSizeF(); }

QPointF WindowController::position() const {
  return window_ ? QPointF(window_->framePosition()) : QPointF();
}

void WindowController::setSize(const QSizeF& size) {
  if (window_) window_->resize(size.toSize());
}

void WindowController::setPosition(const QPointF& position) {
  if (!window_ || !CanPlaceWindows()) return;
  // An explicit position cancels a pending second centring, which would otherwise move the window
  // away again.
  center_when_framed_ = false;
  window_->setFramePosition(position.toPoint());
}

void WindowController::center() {
  if (!window_ || !CanPlaceWindows()) return;
  QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QMargins frame = window_->frameMargins();
  // The outer rectangle is centred, not the content: with no frame, an 868 wide window in a 1920
  // wide area gets x = (1920 - 868) / 2 = 526.
  const QSize outer = window_->size().grownBy(frame);
  window_->setFramePosition(QPoint(area.x() + (area.width() - outer.width()) / 2,
                                   area.y() + (area.height() - outer.height()) / 2));
  // Before the window manager has framed the window its frame is not known yet.
  center_when_framed_ = !exposed_;
}

void WindowController::setMinimumSize(const QSizeF& size) {
  if (window_) window_->setMinimumSize(size.toSize());
}

void WindowController::maximize() {
  if (!window_) return;
  // showMaximized() would also show the window, so a hidden one only has the state recorded and
  // stays hidden.
  if (window_->isVisible()) {
    window_->showMaximized();
  } else {
    window_->setWindowStates((window_->windowStates() & ~Qt::WindowMinimized) |
                             Qt::WindowMaximized);
  }
}

void WindowController::setPreventClose(bool prevent) { prevent_close_ = prevent; }

void WindowController::destroy() {
  if (!window_) return;
  // Dropped before close(), or the event filter would refuse this close too.
  prevent_close_ = false;
  window_->close();
  window_->deleteLater();
}

void WindowController::RestoreAndRaise() {
  if (!window_) return;
  const Qt::WindowStates states = window_->windowStates();
  if (!window_->isVisible()) {
    window_->setVisible(true);
    if (states.testFlag(Qt::WindowMinimized)) {
      window_->setWindowStates(states & ~Qt::WindowMinimized);
    }
  } else if (states.testFlag(Qt::WindowMinimized)) {
    // Back to the state it was minimized from: maximized stays maximized.
    window_->setWindowStates(states & ~Qt::WindowMinimized);
  } else if (states.testFlag(Qt::WindowMaximized)) {
    window_->showMaximized();
  } else {
    window_->showNormal();
  }
  window_->raise();
  window_->requestActivate();
}

void WindowController::RecenterWhenFramed() {
  // Null margins mean that no frame is known yet; the flag stays set, so a later move event tries
  // again.
  if (!center_when_framed_ || window_->frameMargins().isNull()) return;
  // center() moves the window, and that move comes back through the event filter; with the flag
  // cleared it does not centre again.
  center_when_framed_ = false;
  center();
}

void WindowController::OnStateChanged(Qt::WindowStates states) {
  const bool maximized = states.testFlag(Qt::WindowMaximized);
  // Minimizing a normal window also changes the state but not this flag, so nothing is emitted.
  if (maximized == maximized_) return;
  maximized_ = maximized;
  emit maximizedChanged(maximized);
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Close:
        // Returning true ends the event here, so the window does not see the close.
        if (prevent_close_) {
          event->ignore();
          emit closeRequested();
          return true;
        }
        // A close that goes through ends the window, and with it the host.
        window_->deleteLater();
        break;
      case QEvent::Expose:
        // Expose events come repeatedly, also when a window is hidden; the first real exposure is
        // the one that counts.
        if (window_->isExposed() && !exposed_) {
          exposed_ = true;
          RecenterWhenFramed();
          emit firstFrame();
        }
        break;
      case QEvent::Move:
        if (exposed_) RecenterWhenFramed();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace app::features::window
