#include "app/core/notification/toasts.h"

#include <QJSEngine>

#include <algorithm>

#include "app/core/logger/sensitive_log.h"

namespace app::core::notification {

namespace {

QString KindName(int kind) {
  switch (kind) {
    case 1:
      return QStringLiteral("error");
    case 2:
      return QStringLiteral("success");
    default:
      return QStringLiteral("info");
  }
}

}  // namespace

ToastOverlay::ToastOverlay(QObject* parent) : QAbstractListModel(parent) {}
ToastOverlay::~ToastOverlay() = default;

ToastOverlay* ToastOverlay::Instance() {
  static ToastOverlay* instance = new ToastOverlay(nullptr);
  return instance;
}

ToastOverlay* ToastOverlay::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

int ToastOverlay::Show(const QString& message, const QString& kind,
                       std::chrono::milliseconds duration, Corner corner) {
  const int id = next_id_++;
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  connect(timer.get(), &QTimer::timeout, this, [this, id] { dismiss(id); });
  timer->start(duration);
  const int row = count();
  beginInsertRows({}, row, row);
  toasts_.push_back(
      Toast{id, QString::fromStdString(logger::SensitiveLog::UiText(message.toStdString())), kind,
            duration, corner, std::move(timer)});
  endInsertRows();
  emit countChanged();
  return id;
}

void ToastOverlay::dismiss(int id) {
  auto it = std::find_if(toasts_.begin(), toasts_.end(),
                         [id](const Toast& toast) { return toast.id == id; });
  if (it == toasts_.end()) return;
  const int row = static_cast<int>(it - toasts_.begin());
  beginRemoveRows({}, row, row);
  toasts_.erase(it);
  endRemoveRows();
  emit countChanged();
}

void ToastOverlay::DismissAll() {
  if (toasts_.empty()) return;
  beginResetModel();
  toasts_.clear();
  endResetModel();
  emit countChanged();
}

QString ToastOverlay::messageAt(int row) const {
  return row >= 0 && row < count() ? toasts_[row].message : QString();
}

QString ToastOverlay::kindAt(int row) const {
  return row >= 0 && row < count() ? toasts_[row].kind : QString();
}

int ToastOverlay::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant ToastOverlay::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const Toast& toast = toasts_[index.row()];
  switch (role) {
    case kIdRole:
      return toast.id;
    case Qt::DisplayRole:
    case kMessageRole:
      return toast.message;
    case kKindRole:
      return toast.kind;
    case kDurationRole:
      return static_cast<int>(toast.duration.count());
    case kCornerRole:
      return toast.corner == Corner::kBottomStart ? QStringLiteral("bottomStart")
                                                  : QStringLiteral("bottomLeft");
  }
  return {};
}

QHash<int, QByteArray> ToastOverlay::roleNames() const {
  return {{kIdRole, "toastId"},
          {kMessageRole, "message"},
          {kKindRole, "kind"},
          {kDurationRole, "duration"},
          {kCornerRole, "corner"}};
}

InAppNotificationController::InAppNotificationController(ToastOverlay* overlay, QObject* parent)
    : QObject(parent), overlay_(overlay) {}

InAppNotificationController* InAppNotificationController::Instance() {
  static auto* instance = new InAppNotificationController(ToastOverlay::Instance());
  return instance;
}

InAppNotificationController* InAppNotificationController::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

int InAppNotificationController::ShowToast(NotificationType type, const QString& message,
                                           std::chrono::milliseconds duration) {
  overlay_->DismissAll();
  return overlay_->Show(message, KindName(static_cast<int>(type)), duration,
                        ToastOverlay::Corner::kBottomStart);
}

int InAppNotificationController::showSuccessToast(const QString& message) {
  return ShowToast(NotificationType::kSuccess, message, std::chrono::seconds(3));
}

int InAppNotificationController::showErrorToast(const QString& message) {
  return ShowToast(NotificationType::kError, message, std::chrono::seconds(5));
}

int InAppNotificationController::showInfoToast(const QString& message, int duration_ms) {
  return ShowToast(
      NotificationType::kInfo, message,
      duration_ms > 0 ? std::chrono::milliseconds(duration_ms) : std::chrono::milliseconds(3000));
}

int CustomToast::Show(ToastOverlay& overlay) const {
  return overlay.Show(message, KindName(static_cast<int>(type)), duration,
                      ToastOverlay::Corner::kBottomLeft);
}

}  // namespace app::core::notification
