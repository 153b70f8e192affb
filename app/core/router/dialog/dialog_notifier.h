#pragma once

// The dialog service: one show operation per dialog, each completing when its dialog closes
// (without a screen at once with no value: false for the yes/no ones). Dialogs drawn by other
// parts of the application are named by their contract ("proxyInfo", "warpLicense", ...) and made
// from the component registered for that name; a name without one completes with no value.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/notification/error_presenter.h"
#include "app/core/preferences/preferences.h"
#include "app/core/router/dialog/modal_route_service.h"

class QQmlEngine;
class QJSEngine;

namespace app::core::router::dialog {

using preferences::ActionsAtClosing;

class DialogNotifier : public ModalRouteService {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // No default: QML takes the process-wide instance through `create`.
  explicit DialogNotifier(QObject* parent);

  static DialogNotifier* Instance();
  static DialogNotifier* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // The operations of the table.
  QCoro::Task<void> ShowCustomAlertFromErr(notification::ErrorPair pair);
  QCoro::Task<void> ShowOk(QString title, QString message);
  QCoro::Task<bool> ShowConfirmation(QString title, QString message,
                                     std::optional<QString> positive_button = std::nullopt);
  QCoro::Task<void> ShowNoActiveProfile();
  QCoro::Task<void> ShowProxyInfo(QVariantMap outbound_info);
  QCoro::Task<void> ShowQrCode(QString data, QString message);
  QCoro::Task<std::optional<ActionsAtClosing>> ShowActionAtClosing(ActionsAtClosing current);
  QCoro::Task<void> ShowWindowClosing();
  // True at once unless experimental features are in use and the notice is not disabled.
  QCoro::Task<bool> ShowExperimentalFeatureNotice(bool has_experimental_features,
                                                  bool notice_disabled);
  QCoro::Task<bool> ShowWarpLicense();
  QCoro::Task<bool> ShowFreeProfileConsent(QString title, QString markdown);
  QCoro::Task<void> ShowSortProfiles();
  QCoro::Task<std::optional<QVariant>> ShowSettingInput(QVariantMap arguments);
  QCoro::Task<std::optional<QVariant>> ShowSettingPicker(QVariantMap arguments);
  QCoro::Task<std::optional<double>> ShowSettingSlider(QVariantMap arguments);

  // The alert's texts as shown: title and content through the display redaction; without a
  // message there is no title and the content is the type.
  static QVariantMap AlertArguments(const notification::ErrorPair& pair);

  Q_INVOKABLE void showCustomAlert(const QString& type, const QVariant& message,
                                   const QJSValue& callback = QJSValue());
  // The experimental-feature notice's "Don't show again", written at once by `store_notice`.
  void SetNoticePreferenceWriter(std::function<void(bool)> store_notice) {
    store_notice_ = std::move(store_notice);
  }
  Q_INVOKABLE void setExperimentalNoticeDisabled(bool disabled) {
    if (store_notice_) store_notice_(disabled);
  }
  // A dialog's move to a named route (the notice's "Settings" row).
  Q_INVOKABLE void requestNavigation(const QString& name) { emit navigationRequested(name); }

 signals:
  void navigationRequested(const QString& name);

 private:
  std::function<void(bool)> store_notice_;
};

}  // namespace app::core::router::dialog
