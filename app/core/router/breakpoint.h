#pragma once

// The layout classes of the window's logical width: below 600 `mobile`, from 600 below 840
// `tablet`, 840 and wider `desktop`; and the app-wide holder of the active one.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace app::core::router {

enum class Breakpoints { kMobile, kTablet, kDesktop };

// "mobile", "tablet", "desktop".
QString NameOf(Breakpoints breakpoint);

class Breakpoint {
 public:
  explicit Breakpoint(double width);

  Breakpoints breakpoint() const { return breakpoint_; }
  double width() const { return width_; }
  bool isMobile() const { return breakpoint_ == Breakpoints::kMobile; }
  bool isDesktop() const { return breakpoint_ == Breakpoints::kDesktop; }
  // "Breakpoint{name: mobile, width: 500}".
  QString ToString() const;

 private:
  Breakpoints breakpoint_;
  double width_;
};

// The active breakpoint, empty until the root first reports a width. `update` replaces it only
// when it differs, so listeners are not woken by repeats. `isMobile` derives from it.
class ActiveBreakpointNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool known READ known NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(bool isMobile READ isMobile NOTIFY changed)

 public:
  // No default: QML takes the process-wide instance through `create`.
  explicit ActiveBreakpointNotifier(QObject* parent) : QObject(parent) {}

  static ActiveBreakpointNotifier* Instance();
  static ActiveBreakpointNotifier* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  std::optional<Breakpoints> value() const { return value_; }
  // Empty while unknown, else whether the active breakpoint is `mobile`.
  std::optional<bool> isMobileBreakpoint() const;

  void Update(Breakpoints breakpoint);
  // The breakpoint of a logical window width.
  Q_INVOKABLE void updateWidth(double width) { Update(Breakpoint(width).breakpoint()); }
  Q_INVOKABLE QString describe(double width) const { return Breakpoint(width).ToString(); }
  Q_INVOKABLE bool isMobileWidth(double width) const { return Breakpoint(width).isMobile(); }
  Q_INVOKABLE bool isDesktopWidth(double width) const { return Breakpoint(width).isDesktop(); }

  bool known() const { return value_.has_value(); }
  QString name() const { return value_ ? NameOf(*value_) : QString(); }
  bool isMobile() const { return value_ == Breakpoints::kMobile; }

 signals:
  void changed();

 private:
  std::optional<Breakpoints> value_;
};

}  // namespace app::core::router
