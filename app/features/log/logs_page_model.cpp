/*
 * Turns the notifier's state into list rows and QML properties, and passes the page's actions back
 * to it. `Bind` fills one process-wide binding, which the constructor reads once to take a
 * listener, so binding has to come before a page is made. A model made without a provider stays
 * inert, with no rows and the status "loading". No state is copied here: the getters read the
 * notifier's current state, and each `stateChanged` resets the list and then emits `changed`.
 */
#include "app/features/log/logs_page_model.h"

#include <QUrl>

#include "app/core/logger/logger_controller.h"
#include "app/core/router/adaptive_layout/page_registry.h"

namespace app::features::log {
namespace {

// Either part may be empty: no provider means models without a listener, no paths means folder
// actions that do nothing. The provider is borrowed and must outlive every model that took a
// listener, since dropping a listener calls back into it.
struct Binding {
  LogsOverviewProvider* provider = nullptr;
  std::optional<LogPathResolver> paths;
  utils::UriLauncher launcher;
};

Binding& Bound() {
  static Binding binding;
  return binding;
}

// The outcome is not reported: `UriUtils` logs a failure.
QCoro::Task<void> OpenFolderTask(QUrl url, utils::UriLauncher launcher) {
  // Both arguments are taken by value, so they live in the coroutine's frame and the detached task
  // does not depend on the page that started it.
  co_await utils::UriUtils::TryShareOrLaunchFile(std::move(url), std::move(launcher));
}

}  // namespace

void RegisterLogsPage() {
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      QStringLiteral("LogsPage"),
      QUrl(QStringLiteral("qrc:/qt-project.org/imports/QuarnVPN/Log/LogsPage.qml")));
}

QColor LevelColor(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return QColor(0x81, 0xD4, 0xFA);
    case LogLevel::kDebug: return QColor(0x9E, 0x9E, 0x9E);
    case LogLevel::kInfo: return QColor(0x9C, 0xCC, 0x65);
    case LogLevel::kWarn: return QColor(0xFF, 0x98, 0x00);
    case LogLevel::kError: return QColor(0xFF, 0x52, 0x52);
    case LogLevel::kFatal:
    case LogLevel::kPanic: return QColor(0xF4, 0x43, 0x36);
  }
  // Reached by a value that no case names; it gets the same grey as `kDebug`.
  return QColor(0x9E, 0x9E, 0x9E);
}

void LogsPageModel::Bind(LogsOverviewProvider* provider, std::optional<LogPathResolver> paths,
                         utils::UriLauncher launcher) {
  // Existing models keep the listener from the former provider, but their folder actions use the
  // new paths and launcher.
  Bound() = Binding{provider, std::move(paths), std::move(launcher)};
}

LogsPageModel::LogsPageModel(QObject* parent) : QAbstractListModel(parent) {
  // A later `Bind` does not revive this model: the listener is taken here or not at all.
  if (Bound().provider == nullptr) return;
  listener_ = Bound().provider->Listen();
  connection_ = QObject::connect(&listener_->notifier(), &LogsOverviewNotifier::stateChanged, this,
                                 [this] { Refresh(); });
}

LogsPageModel::~LogsPageModel() {
  // Cut before the listener is dropped, so that nothing the release sets off can call `Refresh`
  // during destruction. The notifier may live on after this model.
  QObject::disconnect(connection_);
  listener_.reset();
}

LogsOverviewNotifier* LogsPageModel::notifier() const {
  return listener_ ? &listener_->notifier() : nullptr;
}

void LogsPageModel::Refresh() {
  // A full reset, since a filter change can alter the list anywhere. Views then ask for the row
  // count and data again.
  beginResetModel();
  endResetModel();
  emit changed();
}

int LogsPageModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a row, and the rows of a flat list have no children.
  if (parent.isValid() || notifier() == nullptr) return 0;
  return static_cast<int>(notifier()->state().logs.size());
}

QVariant LogsPageModel::data(const QModelIndex& index, int role) const {
  // The row is checked against the current list, so an index kept from a longer one gives an empty
  // value instead of reading past the end.
  if (notifier() == nullptr || !index.isValid() || index.row() >= rowCount()) return {};
  const LogEntity& entity = notifier()->state().logs[static_cast<size_t>(index.row())];
  switch (role) {
    case kLevelRole: return QString::fromUtf8(LogLevelName(entity.level)).toUpper();
    case kColorRole: return LevelColor(entity.level);
    case kTimeRole: return QString::fromStdString(FormatLogTime(entity.time));
    case kTextRole: return QString::fromStdString(ExtractMessage(entity.message));
    default: return {};
  }
}

QHash<int, QByteArray> LogsPageModel::roleNames() const {
  return {{kLevelRole, "level"}, {kColorRole, "levelColor"}, {kTimeRole, "time"},
          {kTextRole, "text"}};
}

QString LogsPageModel::status() const {
  if (notifier() == nullptr) return QStringLiteral("loading");
  switch (notifier()->state().kind) {
    case LogsOverviewState::Kind::kLoading: return QStringLiteral("loading");
    case LogsOverviewState::Kind::kData: return QStringLiteral("data");
    case LogsOverviewState::Kind::kError: return QStringLiteral("error");
  }
  return QStringLiteral("loading");
}

QString LogsPageModel::errorText() const {
  if (notifier() == nullptr || !notifier()->state().failure) return {};
  return QString::fromStdString(notifier()->state().failure->ShortText());
}

bool LogsPageModel::paused() const { return notifier() != nullptr && notifier()->state().paused; }

QString LogsPageModel::filter() const {
  return notifier() == nullptr ? QString() : QString::fromStdString(notifier()->state().filter);
}

// The inverse of `filterLevel`: a filter equal to `kLogLevelChoices[2]` gives 3.
int LogsPageModel::levelIndex() const {
  if (notifier() == nullptr || !notifier()->state().level_filter) return 0;
  for (size_t i = 0; i < kLogLevelChoices.size(); ++i) {
    if (kLogLevelChoices[i] == *notifier()->state().level_filter) return static_cast<int>(i) + 1;
  }
  return 0;
}

QStringList LogsPageModel::levelChoices() const {
  QStringList out;
  for (LogLevel level : kLogLevelChoices) out << QString::fromUtf8(LogLevelName(level));
  return out;
}

void LogsPageModel::pause() {
  if (notifier() != nullptr) notifier()->Pause();
}

void LogsPageModel::resume() {
  if (notifier() != nullptr) notifier()->Resume();
}

void LogsPageModel::clear() {
  if (notifier() != nullptr) notifier()->Clear();
}

void LogsPageModel::filterMessage(const QString& text) {
  // An emptied text field arrives as an empty string, not as `nullopt`.
  if (notifier() != nullptr) notifier()->FilterMessage(text.toStdString());
}

void LogsPageModel::filterLevel(int index) {
  if (notifier() == nullptr) return;
  // Index 0 and anything out of range lift the level filter. Otherwise 0 is taken by "All", so
  // index 3 picks `kLogLevelChoices[2]`.
  if (index <= 0 || index > static_cast<int>(kLogLevelChoices.size())) {
    notifier()->FilterLevel(std::nullopt);
  } else {
    notifier()->FilterLevel(kLogLevelChoices[static_cast<size_t>(index - 1)]);
  }
}

void LogsPageModel::shareCoreLogs() { OpenFolder(); }

void LogsPageModel::shareAppLogs() { OpenFolder(); }

void LogsPageModel::OpenFolder() {
  if (!Bound().paths) return;
  core::logger::RunDetached(
      OpenFolderTask(QUrl::fromLocalFile(Bound().paths->directory()), Bound().launcher));
}

}  // namespace app::features::log
