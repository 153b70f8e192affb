#pragma once

// The bottom-sheet service: each operation opens its sheet on the root screen and completes when
// it closes (at once without a screen). The sheets are drawn by the profile and settings parts
// and registered under their contract names: "addProfile" (may grow to full height; arguments
// `url` and `external`), "profilesOverview" (full height), "quickSettings" and
// "autoAppsSelection" (argument `mode`).

#include <QtQml/qqmlregistration.h>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/preferences.h"
#include "app/core/router/dialog/modal_route_service.h"

class QQmlEngine;
class QJSEngine;

namespace app::core::router::bottom_sheets {

class BottomSheetsNotifier : public dialog::ModalRouteService {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // No default: QML takes the process-wide instance through `create`.
  explicit BottomSheetsNotifier(QObject* parent);

  static BottomSheetsNotifier* Instance();
  static BottomSheetsNotifier* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // `external`: the link came from outside the application (a link handler, a start argument),
  // so the sheet asks before it adds it.
  QCoro::Task<void> ShowAddProfile(std::optional<QString> url = std::nullopt,
                                   bool external = false);
  QCoro::Task<void> ShowProfilesOverview();
  QCoro::Task<void> ShowQuickSettings();
  QCoro::Task<void> ShowAutoAppsSelection(preferences::PerAppProxyMode mode);

  // Whether a sheet may grow to the full height.
  Q_INVOKABLE static bool isFullHeight(const QString& name);

  Q_INVOKABLE void showAddProfile(const QVariant& url = QVariant(), bool external = false);
};

}  // namespace app::core::router::bottom_sheets
