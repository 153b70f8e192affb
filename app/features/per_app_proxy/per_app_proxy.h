#pragma once

// `PerAppProxy`: the state holder of one per-application list (or of none, for the mode off),
// and `AppProxyLoading`, the busy flag the list page and the automatic-selection sheet share.
//
// The state is the display map of the list: package name to flags, for the installed
// applications only. Operations on one list do nothing on the holder without a list; export and
// import always cover both lists. Every export and import ends with a boolean and at most one
// toast. Logger "PerAppProxy".
//
// UI thread only.

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/toasts.h"
#include "app/core/preferences/preferences.h"
#include "app/features/per_app_proxy/app_proxy_dao.h"
#include "app/features/per_app_proxy/auto_selection_repository.h"
#include "app/features/per_app_proxy/installed_apps.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/notifier/desktop_io.h"

namespace app::features::per_app_proxy {

using settings::model::Region;
using AutoAppsRegionOption = core::preferences::PreferencesProvider<std::optional<Region>, QString>;

// "auto_apps_selection_region": the region of the last automatic selection, stored by its
// member name (none as the empty text; an unknown name reads as none). Selection is on while it
// holds a region.
std::unique_ptr<AutoAppsRegionOption> MakeAutoAppsSelectionRegion(
    std::shared_ptr<core::preferences::PreferencesStore> store);

// The list of a per-application mode: none for off.
std::optional<AppProxyMode> ListOf(core::preferences::PerAppProxyMode mode);

class AppProxyLoading {
 public:
  bool state() const { return busy_; }
  // Hears every change of the flag.
  std::function<void(bool)> on_change;

  // Sets the flag, runs the action and clears the flag however it ends; its result.
  template <class T>
  QCoro::Task<T> doAsync(std::function<QCoro::Task<T>()> action) {
    Set(true);
    T result = co_await action();
    Set(false);
    co_return result;
  }

 private:
  void Set(bool busy) {
    busy_ = busy;
    if (on_change) on_change(busy);
  }

  bool busy_ = false;
};

struct PerAppProxyDependencies {
  AppProxyDao* dao = nullptr;
  InstalledApps* apps = nullptr;
  AutoSelectionRepository* auto_selection = nullptr;
  core::preferences::Preferences* preferences = nullptr;
  AutoAppsRegionOption* auto_apps_region = nullptr;
  settings::data::ConfigOptions* options = nullptr;
  core::notification::InAppNotificationController* toasts = nullptr;
  settings::notifier::FileDialogs* file_dialogs = nullptr;
  settings::notifier::Clipboard* clipboard = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  // The confirmation dialog (title, message, positive button); true when confirmed.
  std::function<QCoro::Task<bool>(QString, QString, QString)> confirm;
  // Opens an address in the browser (`UriUtils::TryLaunch` when empty).
  std::function<QCoro::Task<bool>(QUrl)> launch;
  // The new-issue form of the list repository ("Share to all"); the build's when empty.
  QString issue_url;
};

struct PerAppProxyState {
  enum class Form { kLoading, kData, kError };
  Form form = Form::kLoading;
  std::map<std::string, int64_t> flags;  // kData
  std::string error;                     // kError
};

class PerAppProxy : public core::logger::AppLogger {
 public:
  PerAppProxy(PerAppProxyDependencies dependencies, std::optional<AppProxyMode> list);
  ~PerAppProxy();
  PerAppProxy(const PerAppProxy&) = delete;
  PerAppProxy& operator=(const PerAppProxy&) = delete;

  const std::optional<AppProxyMode>& list() const { return list_; }
  const PerAppProxyState& state() const { return state_; }
  // Hears every new state.
  std::function<void(const PerAppProxyState&)> on_state;

  // Queries the installed applications once and follows the list's rows for them.
  QCoro::Task<void> build();

  QCoro::Task<void> updatePkg(std::string package);
  QCoro::Task<void> clearAll();
  QCoro::Task<bool> exportFile();
  QCoro::Task<bool> exportClipboard();
  QCoro::Task<bool> importFile();
  QCoro::Task<bool> importClipboard();

  // Downloads the list of the region option and marks its packages; true on success.
  QCoro::Task<bool> applyAutoSelection();
  QCoro::Task<void> clearAutoSelected();
  QCoro::Task<void> revertForceDeselection();
  // Proposes the user's differences from the published list as a new issue; true when the form
  // was opened.
  QCoro::Task<bool> shareOnGithub();

  // The "Share to all" form's address for the region and the packages.
  QUrl ShareUrl(Region region, const std::vector<std::string>& added,
                const std::vector<std::string>& removed) const;
  // The backup of both lists.
  QCoro::Task<tarvex::Result<PerAppProxyBackup>> Backup();

 private:
  void SetState(PerAppProxyState state);
  void OnEntries(const tarvex::Result<std::vector<AppProxyEntry>>& entries);
  AppProxyDao::EntriesListener EntriesListenerFor(std::shared_ptr<bool> alive);
  bool WriteFile(const std::optional<QString>& path, const tarvex::Result<PerAppProxyBackup>& backup);
  bool ToClipboard(const tarvex::Result<PerAppProxyBackup>& backup);
  tarvex::Result<PerAppProxyBackup> ReadFile(const std::optional<QString>& path);
  // Stores a backup that was read (or fails with why it was not), then `Imported`.
  QCoro::Task<bool> Import(tarvex::Result<PerAppProxyBackup> backup, bool from_file);
  bool Imported(const tarvex::Status& status, bool from_file);
  bool AfterDownload(const AutoSelectionDownload& download, Region region,
                     const tarvex::Status& stored);
  const core::localization::Translations& tr() const { return *deps_.translations; }

  PerAppProxyDependencies deps_;
  std::optional<AppProxyMode> list_;
  PerAppProxyState state_;
  int watch_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::per_app_proxy
