#pragma once

// `LogsPageModel`, the logs page's view of `LogsOverviewNotifier`: the filtered entries as list
// rows (level name in upper case, its colour, the UTC time, the shown text), the state's kind,
// and the page's actions. Each page holds one listener of the provider while it exists.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QColor>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "app/features/log/log_path_resolver.h"
#include "app/features/log/logs_overview_notifier.h"
#include "app/utils/uri_utils.h"

namespace app::features::log {

// Registers `LogsPage` as the screen of the route table's page "LogsPage".
void RegisterLogsPage();

// The colour of a level's name on the page.
QColor LevelColor(LogLevel level);

class LogsPageModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool paused READ paused NOTIFY changed)
  Q_PROPERTY(QString filter READ filter NOTIFY changed)
  // 0 for "All", then 1 + the index in the level choices.
  Q_PROPERTY(int levelIndex READ levelIndex NOTIFY changed)
  Q_PROPERTY(QStringList levelChoices READ levelChoices CONSTANT)

 public:
  enum Role { kLevelRole = Qt::UserRole + 1, kColorRole, kTimeRole, kTextRole };

  explicit LogsPageModel(QObject* parent = nullptr);
  ~LogsPageModel() override;

  // The run's provider, folder and launcher, bound at start-up (tests bind their own).
  static void Bind(LogsOverviewProvider* provider, std::optional<LogPathResolver> paths,
                   utils::UriLauncher launcher = utils::UriLauncher::Platform());

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString status() const;
  QString errorText() const;
  bool paused() const;
  QString filter() const;
  int levelIndex() const;
  QStringList levelChoices() const;

  Q_INVOKABLE void pause();
  Q_INVOKABLE void resume();
  Q_INVOKABLE void clear();
  Q_INVOKABLE void filterMessage(const QString& text);
  Q_INVOKABLE void filterLevel(int index);
  // Both open the folder that holds "box.log" and "app.log".
  Q_INVOKABLE void shareCoreLogs();
  Q_INVOKABLE void shareAppLogs();

 signals:
  void changed();

 private:
  void Refresh();
  void OpenFolder();
  LogsOverviewNotifier* notifier() const;

  std::unique_ptr<LogsOverviewProvider::Listener> listener_;
  QMetaObject::Connection connection_;
};

}  // namespace app::features::log
