#include "app/core/router/adaptive_layout/arrow_focus.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>

namespace app::core::router::adaptive_layout {

ArrowFocusHandOver::ArrowFocusHandOver(QObject* parent) : QObject(parent) {
  if (qApp) qApp->installEventFilter(this);
}

ArrowFocusHandOver::~ArrowFocusHandOver() {
  if (qApp) qApp->removeEventFilter(this);
}

void ArrowFocusHandOver::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  emit changed();
}

void ArrowFocusHandOver::setVertical(bool vertical) {
  if (vertical == vertical_) return;
  vertical_ = vertical;
  emit changed();
}

void ArrowFocusHandOver::setNavigation(QQuickItem* item) {
  navigation_ = item;
  emit changed();
}

QList<QQuickItem*> ArrowFocusHandOver::sections() const {
  QList<QQuickItem*> list;
  for (const auto& section : sections_) list << section.data();
  return list;
}

void ArrowFocusHandOver::setSections(const QList<QQuickItem*>& sections) {
  sections_.clear();
  for (QQuickItem* section : sections) sections_ << section;
  emit changed();
}

void ArrowFocusHandOver::setCurrentSection(QQuickItem* item) {
  current_ = item;
  emit changed();
}

bool ArrowFocusHandOver::Crosses(int key) const {
  return vertical_ ? (key == Qt::Key_Up || key == Qt::Key_Down)
                   : (key == Qt::Key_Left || key == Qt::Key_Right);
}

bool ArrowFocusHandOver::Holds(QQuickItem* scope, QQuickItem* item) {
  return scope && item && (scope == item || scope->isAncestorOf(item));
}

QQuickItem* ArrowFocusHandOver::FocusItem() const {
  QQuickItem* anchor = navigation_ ? navigation_.data() : current_.data();
  QQuickWindow* window = anchor ? anchor->window() : nullptr;
  return window ? window->activeFocusItem() : nullptr;
}

bool ArrowFocusHandOver::eventFilter(QObject* watched, QEvent* event) {
  if (!enabled_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) {
    return false;
  }
  // Each key event reaches the filter once for the window and once per item; the window's is
  // the one that counts.
  if (!qobject_cast<QQuickWindow*>(watched)) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (!Crosses(key->key())) return false;
  if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) {
    pressed_key_ = key->key();
    pressed_focus_ = FocusItem();
    return false;
  }
  if (key->key() != pressed_key_) return false;
  // A repeat or the release: did the press move the focus?
  QQuickItem* focus = FocusItem();
  if (event->type() == QEvent::KeyRelease) pressed_key_ = 0;
  if (focus != pressed_focus_.data()) return false;
  QQuickItem* target = nullptr;
  for (const auto& section : sections_) {
    if (Holds(section, focus)) {
      target = navigation_;
      break;
    }
  }
  if (!target && Holds(navigation_, focus)) target = current_;
  if (!target) return false;
  target->forceActiveFocus(Qt::OtherFocusReason);
  pressed_focus_ = target->window() ? target->window()->activeFocusItem() : nullptr;
  emit handedOver(target);
  return false;
}

}  // namespace app::core::router::adaptive_layout
