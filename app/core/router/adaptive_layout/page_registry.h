#pragma once

// The screens behind the route table's page names ("HomePage", "SettingsPage", ...). The parts
// that draw them register their components; a page without one shows an empty placeholder.

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

class QQmlEngine;
class QJSEngine;

namespace app::core::router::adaptive_layout {

class PageRegistry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // No default: QML takes the process-wide instance through `create`.
  explicit PageRegistry(QObject* parent) : QObject(parent) {}
  static PageRegistry* Instance();
  static PageRegistry* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  Q_INVOKABLE void registerPage(const QString& name, const QUrl& component);
  Q_INVOKABLE QUrl componentOf(const QString& name) const { return pages_.value(name); }

 private:
  QHash<QString, QUrl> pages_;
};

}  // namespace app::core::router::adaptive_layout
