#pragma once

// The dialog service: one show operation per dialog, each completing when its dialog closes.
// It holds no screen: the root registers the item dialogs open on (`host`, the root navigator's
// screen); while there is none every operation completes at once with no value (false for the
// yes/no ones) and nothing is shown.
//
// The QML dialog host answers `openRequested` by making the dialog named there and calls
// `finish` with the value it closed with (none for a click outside). Dialogs drawn by other parts
// of the application are named by their contract ("proxyInfo", "warpLicense", ...) and made from
// the component registered for that name; a name without one completes with no value.

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/notification/error_presenter.h"
#include "app/core/preferences/preferences.h"

class QQmlEngine;
class QJSEngine;

namespace app::core::router::dialog {

using preferences::ActionsAtClosing;

class DialogNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QObject* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(int openCount READ openCount NOTIFY openCountChanged)

 public:
  explicit DialogNotifier(QObject* parent = nullptr);

  static DialogNotifier* Instance();
  static DialogNotifier* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  QObject* host() const { return host_; }
  void setHost(QObject* host);
  int openCount() const { return static_cast<int>(pending_.size()); }

  // The component that draws a contract dialog of another part.
  Q_INVOKABLE void registerDialog(const QString& name, const QUrl& component);
  Q_INVOKABLE QUrl componentOf(const QString& name) const { return registered_.value(name); }

  // Opens `name` with `arguments`; `done` gets the value it closed with (none at once without a
  // host).
  void Open(const QString& name, const QVariantMap& arguments,
            std::function<void(std::optional<QVariant>)> done);
  QCoro::Task<std::optional<QVariant>> Show(QString name, QVariantMap arguments);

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

  // For QML callers: opens a dialog and calls `callback(value)` when it closes (undefined for no
  // value).
  Q_INVOKABLE void show(const QString& name, const QVariantMap& arguments,
                        const QJSValue& callback = QJSValue());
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
  // The host's answer to a request.
  Q_INVOKABLE void finish(int id, const QVariant& value = QVariant(), bool has_value = false);

 signals:
  void hostChanged();
  void openCountChanged();
  void openRequested(int id, const QString& name, const QVariantMap& arguments);
  void navigationRequested(const QString& name);

 private:
  QPointer<QObject> host_;
  QHash<QString, QUrl> registered_;
  QHash<int, std::function<void(std::optional<QVariant>)>> pending_;
  int next_id_ = 1;
  std::function<void(bool)> store_notice_;
};

}  // namespace app::core::router::dialog
