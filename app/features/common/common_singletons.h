#pragma once

// The shared pieces' helpers as QML singletons of QuarnVPN.Common: the text-direction rule and
// the US English formatters.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/app_info/app_info.h"

namespace app::features::common {

class TextDirection : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // Qt.RightToLeft or Qt.LeftToRight for a text.
  Q_INVOKABLE Qt::LayoutDirection of(const QString& text) const;
  Q_INVOKABLE bool isRightToLeft(const QString& text) const;
};

class Formatters : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE QString size(double bytes) const;
  Q_INVOKABLE QString sizeGB(double bytes) const;
  Q_INVOKABLE QString sizeOf(double used, double total) const;
  Q_INVOKABLE QString speed(double bytesPerSecond) const;
  Q_INVOKABLE QString dateTime(const QDateTime& time) const;
};

// The running application's identity as the screens see it (`AppInfo.presentVersion`). Start-up
// publishes it once the "app info" step has built it; blank before.
class AppInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString presentVersion READ presentVersion NOTIFY changed)
  Q_PROPERTY(QString userAgent READ userAgent NOTIFY changed)

 public:
  explicit AppInfo(QObject* parent = nullptr);
  ~AppInfo() override;

  // Publishes `info` to every instance, present and future.
  static void Publish(const core::app_info::AppInfoEntity& info);

  QString presentVersion() const;
  QString userAgent() const;

 signals:
  void changed();
};

}  // namespace app::features::common
