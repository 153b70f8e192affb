#pragma once

// The shared pieces' helpers as QML singletons of QuarnVPN.Common: the text-direction rule and
// the US English formatters.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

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

}  // namespace app::features::common
