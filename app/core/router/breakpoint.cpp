/*
 * Sorts a logical window width into a layout class and holds the active class for the whole
 * process. `updateWidth` turns a width into a `Breakpoint` and passes its class to `Update`, whose
 * `changed` signal makes QML bindings read the properties again.
 */
#include "app/core/router/breakpoint.h"

#include <QJSEngine>

namespace app::core::router {

QString NameOf(Breakpoints breakpoint) {
  switch (breakpoint) {
    case Breakpoints::kMobile:
      return QStringLiteral("mobile");
    case Breakpoints::kTablet:
      return QStringLiteral("tablet");
    case Breakpoints::kDesktop:
      return QStringLiteral("desktop");
  }
  return {};
}

// Each limit belongs to the wider class: 599.5 is mobile, 600 and 839 are tablet, 840 is desktop.
// NaN fails both comparisons and ends up as desktop.
Breakpoint::Breakpoint(double width)
    : breakpoint_(width < 600   ? Breakpoints::kMobile
                  : width < 840 ? Breakpoints::kTablet
                                : Breakpoints::kDesktop),
      width_(width) {}

QString Breakpoint::ToString() const {
  return QStringLiteral("Breakpoint{name: %1, width: %2}").arg(NameOf(breakpoint_)).arg(width_);
}

ActiveBreakpointNotifier* ActiveBreakpointNotifier::Instance() {
  static auto* instance = new ActiveBreakpointNotifier(nullptr);
  return instance;
}

ActiveBreakpointNotifier* ActiveBreakpointNotifier::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

std::optional<bool> ActiveBreakpointNotifier::isMobileBreakpoint() const {
  if (!value_) return std::nullopt;
  return *value_ == Breakpoints::kMobile;
}

void ActiveBreakpointNotifier::Update(Breakpoints breakpoint) {
  // An empty optional equals no breakpoint, so the first report gets through even when it is
  // `kMobile`.
  if (value_ == breakpoint) return;
  value_ = breakpoint;
  emit changed();
}

}  // namespace app::core::router
