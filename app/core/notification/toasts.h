#pragma once

// Toasts: the application-wide overlay's list, the toast service `InAppNotificationController`
// (one of its toasts on screen at a time) and the stand-alone `CustomToast`.
//
// Texts pass the display redaction (`SensitiveLog::UiText`) before they are shown: callers pass
// translated texts, but error toasts carry the core's failure texts, which may name a profile's
// link.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace app::core::notification {

enum class NotificationType { kInfo, kError, kSuccess };
enum class AlertType { kInfo, kError, kSuccess };

// The toasts on screen, oldest first, each closing itself after its duration. The QML toast host
// draws them.
class ToastOverlay : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { kIdRole = Qt::UserRole + 1, kMessageRole, kKindRole, kDurationRole, kCornerRole };
  // Where a toast sits: "bottomStart" follows the reading direction, "bottomLeft" does not.
  enum class Corner { kBottomStart, kBottomLeft };

  // No default: QML takes the process-wide instance through `create`.
  explicit ToastOverlay(QObject* parent);
  ~ToastOverlay() override;

  static ToastOverlay* Instance();
  static ToastOverlay* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // Shows a toast; its id is the handle.
  int Show(const QString& message, const QString& kind, std::chrono::milliseconds duration,
           Corner corner);
  Q_INVOKABLE void dismiss(int id);
  void DismissAll();

  int count() const { return static_cast<int>(toasts_.size()); }
  // The message of the toast at `row`.
  Q_INVOKABLE QString messageAt(int row) const;
  Q_INVOKABLE QString kindAt(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  struct Toast {
    int id;
    QString message, kind;
    std::chrono::milliseconds duration;
    Corner corner;
    std::unique_ptr<QTimer> timer;
  };
  std::vector<Toast> toasts_;
  int next_id_ = 1;
};

// The toast service: every toast it shows first dismisses those on screen.
class InAppNotificationController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit InAppNotificationController(ToastOverlay* overlay, QObject* parent = nullptr);

  static InAppNotificationController* Instance();
  static InAppNotificationController* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // 3 seconds.
  Q_INVOKABLE int showSuccessToast(const QString& message);
  // 5 seconds.
  Q_INVOKABLE int showErrorToast(const QString& message);
  // `duration_ms` 0 or less: 3 seconds.
  Q_INVOKABLE int showInfoToast(const QString& message, int duration_ms = 0);
  int ShowToast(NotificationType type, const QString& message, std::chrono::milliseconds duration);

 private:
  ToastOverlay* overlay_;
};

// A toast of the same look at the bottom-left corner; toasts on screen stay.
struct CustomToast {
  QString message;
  AlertType type = AlertType::kInfo;
  std::chrono::milliseconds duration{3000};

  int Show(ToastOverlay& overlay) const;
};

}  // namespace app::core::notification
