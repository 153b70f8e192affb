#pragma once

// The action on closing the window as the closing row sees it: the name of the stored
// `ActionsAtClosing` ("ask", "hide", "exit"), written through the preference's validated update.
// Until start-up binds the preference it reads "ask" and keeps writes in memory.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "app/core/preferences/preferences.h"

class QQmlEngine;
class QJSEngine;

namespace app::features::settings::widget {

class ClosingActionPreference : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString action READ action WRITE setAction NOTIFY actionChanged)

 public:
  using Provider =
      core::preferences::PreferencesProvider<core::preferences::ActionsAtClosing, QString>;

  static ClosingActionPreference* Instance();
  static ClosingActionPreference* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // The preference of the run (null unbinds).
  void Bind(Provider* preference);

  QString action() const;
  // A name that is no action is ignored.
  void setAction(const QString& name);

 signals:
  void actionChanged();

 private:
  explicit ClosingActionPreference(QObject* parent = nullptr) : QObject(parent) {}

  Provider* preference_ = nullptr;
  Provider::Subscription subscription_;
  core::preferences::ActionsAtClosing unbound_ = core::preferences::ActionsAtClosing::kAsk;
};

}  // namespace app::features::settings::widget
