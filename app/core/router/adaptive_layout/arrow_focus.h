#pragma once

// The arrow keys that cross the border between the navigation and the page: Left and Right beside
// a rail, Up and Down above a bottom bar. They move the focus as usual; when a press leaves the
// focus where it was (at an edge), the focus goes across: from any section's scope to the
// navigation, from the navigation to the current section's scope. Other keys are left alone.

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>

namespace app::core::router::adaptive_layout {

class ArrowFocusHandOver : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(bool vertical READ vertical WRITE setVertical NOTIFY changed)
  Q_PROPERTY(QQuickItem* navigation READ navigation WRITE setNavigation NOTIFY changed)
  Q_PROPERTY(QList<QQuickItem*> sections READ sections WRITE setSections NOTIFY changed)
  Q_PROPERTY(QQuickItem* currentSection READ currentSection WRITE setCurrentSection NOTIFY changed)

 public:
  explicit ArrowFocusHandOver(QObject* parent = nullptr);
  ~ArrowFocusHandOver() override;

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool vertical() const { return vertical_; }
  void setVertical(bool vertical);
  QQuickItem* navigation() const { return navigation_; }
  void setNavigation(QQuickItem* item);
  QList<QQuickItem*> sections() const;
  void setSections(const QList<QQuickItem*>& sections);
  QQuickItem* currentSection() const { return current_; }
  void setCurrentSection(QQuickItem* item);

 signals:
  void changed();
  // The focus went across.
  void handedOver(QQuickItem* to);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Crosses(int key) const;
  static bool Holds(QQuickItem* scope, QQuickItem* item);
  QQuickItem* FocusItem() const;

  bool enabled_ = true;
  bool vertical_ = false;
  QPointer<QQuickItem> navigation_;
  QList<QPointer<QQuickItem>> sections_;
  QPointer<QQuickItem> current_;
  QPointer<QQuickItem> pressed_focus_;
  int pressed_key_ = 0;
};

}  // namespace app::core::router::adaptive_layout
