#pragma once

// The per-app proxy page's state: the installed applications with the boxes of the current
// mode's list, sorted by priority (user-selected, then automatically selected, then other
// entries, then applications without an entry) or filtered by a search of the display names;
// the mode chooser, the menu's actions and the automatic-selection sheet's controls.
//
// The shown list is recomputed only when the applications arrive, the system-applications chip
// or the search text changes, the list's state changes kind, or the re-sort rule fires: a new
// non-empty map whose size differs from the previous one by more than one (an automatic
// selection, an import). A single tap therefore changes a box without moving its row. Logger
// "PerAppProxyPageModel".
//
// UI thread only.

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/per_app_proxy/per_app_proxy.h"

class QQmlEngine;
class QJSEngine;

namespace app::features::per_app_proxy {

// 1 for a user selection, 2 for an automatic one without a deselection, 3 for any other entry,
// 4 without an entry.
int PriorityOf(std::optional<int64_t> flags);

// The rows shown: nothing while loading; all applications by priority for a blank search;
// otherwise those whose display name holds the search text, whatever the letter case, in the
// query's order.
std::vector<AppPackageInfo> ShownApps(const std::vector<AppPackageInfo>& apps,
                                      const std::map<std::string, int64_t>& flags,
                                      const QString& search);

// Whether a new map re-sorts the shown list.
bool ResortsOn(const std::map<std::string, int64_t>& previous,
               const std::map<std::string, int64_t>& next);

class PerAppProxyPageModel : public QAbstractListModel, public core::logger::PresLogger {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool loading READ loading NOTIFY shownChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(bool hideSystemApps READ hideSystemApps WRITE setHideSystemApps NOTIFY
                 hideSystemAppsChanged)
  Q_PROPERTY(int mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool autoSelectionOn READ autoSelectionOn NOTIFY autoSelectionChanged)
  Q_PROPERTY(bool regionIsOther READ regionIsOther NOTIFY autoSelectionChanged)
  Q_PROPERTY(double autoUpdateInterval READ autoUpdateInterval WRITE setAutoUpdateInterval NOTIFY
                 autoSelectionChanged)

 public:
  enum Role {
    kPackageNameRole = Qt::UserRole + 1,
    kDisplayNameRole,
    kIconRole,
    kCheckStateRole,  // Qt::CheckState of the box
    kForceDeselectedRole,
  };

  struct Dependencies {
    PerAppProxyDependencies lists;  // the holders of the lists are made from these
    AppProxyLoading* loading = nullptr;
  };

  explicit PerAppProxyPageModel(Dependencies dependencies, QObject* parent = nullptr);
  ~PerAppProxyPageModel() override;

  // The page's instance for QML: the application (or a test) sets it before the page loads.
  static void SetInstance(PerAppProxyPageModel* model);
  static PerAppProxyPageModel* Instance();
  static PerAppProxyPageModel* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // The text of a translation key (the page's labels).
  Q_INVOKABLE QString text(const QString& key) const;

  // Queries the applications and follows the current mode's list.
  QCoro::Task<void> Load();

  bool loading() const { return !shown_.has_value(); }
  const QString& searchText() const { return search_; }
  void setSearchText(const QString& text);
  bool hideSystemApps() const { return hide_system_; }
  void setHideSystemApps(bool hide);
  int mode() const;
  bool busy() const;
  bool autoSelectionOn() const;
  bool regionIsOther() const;
  double autoUpdateInterval() const;
  void setAutoUpdateInterval(double days);
  PerAppProxy& lists() { return *lists_; }

  // A tap on a row or its box: the list's toggle decides the new value.
  Q_INVOKABLE void tap(const QString& package);
  // Turns automatic selection off first when it is on, asks the page to close for the mode
  // off, then stores the mode.
  Q_INVOKABLE void chooseMode(int mode);
  Q_INVOKABLE void importClipboard();
  Q_INVOKABLE void importFile();
  Q_INVOKABLE void exportClipboard();
  Q_INVOKABLE void exportFile();
  Q_INVOKABLE void shareToAll();
  Q_INVOKABLE void clearAllSelections();
  // The sheet: its switch, "Perform now" and "Reset to default", and its opening (a download
  // when automatic selection is off).
  Q_INVOKABLE void setAutoSelection(bool on);
  Q_INVOKABLE void performNow();
  Q_INVOKABLE void resetToDefault();
  Q_INVOKABLE void autoSelectionSheetOpened();
  // The text of the interval: the number of days rounded.
  Q_INVOKABLE QString intervalText(double days) const;

  QCoro::Task<void> ChooseMode(core::preferences::PerAppProxyMode mode);
  QCoro::Task<bool> ImportClipboard();
  QCoro::Task<bool> ImportFile();
  QCoro::Task<bool> ShareToAll();
  QCoro::Task<bool> SetAutoSelection(bool on);

  // QAbstractListModel implementation.
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void shownChanged();
  void searchTextChanged();
  void hideSystemAppsChanged();
  void modeChanged();
  void busyChanged();
  void autoSelectionChanged();
  void closeRequested();
  void closeAutoSelectionSheet();

 private:
  void Rebuild();
  void Recompute();
  void OnState(const PerAppProxyState& state);
  QCoro::Task<bool> Busy(std::function<QCoro::Task<bool>()> action);

  Dependencies deps_;
  std::unique_ptr<PerAppProxy> lists_;
  std::optional<std::vector<AppPackageInfo>> apps_;
  std::optional<std::vector<AppPackageInfo>> shown_;
  std::map<std::string, int64_t> flags_;
  PerAppProxyState::Form form_ = PerAppProxyState::Form::kLoading;
  QString search_;
  bool hide_system_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::per_app_proxy
