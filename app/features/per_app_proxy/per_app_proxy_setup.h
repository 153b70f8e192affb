#pragma once

// The per-app proxy page of the running program: the holders behind it for the whole run (the
// list table, the installed applications of the desktop entries, the published lists, the
// stored region of the automatic selection) and the page "PerAppProxyPage" of the route
// "perAppProxy", whose sheet of the automatic selection is part of the page.
//
// UI thread only.

#include <memory>

#include "app/core/db/db.h"
#include "app/core/http_client/http_client.h"
#include "app/core/preferences/preferences.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/per_app_proxy/app_proxy_dao.h"
#include "app/features/per_app_proxy/auto_selection_repository.h"
#include "app/features/per_app_proxy/installed_apps.h"
#include "app/features/per_app_proxy/per_app_proxy.h"
#include "app/features/per_app_proxy/per_app_proxy_page_model.h"
#include "app/features/settings/notifier/desktop_io.h"

namespace app::features::per_app_proxy {

struct PerAppProxyServices {
  core::db::Db* db = nullptr;
  core::http_client::DioHttpClient* http = nullptr;
  std::shared_ptr<core::preferences::PreferencesStore> store;
  core::preferences::Preferences* preferences = nullptr;
  settings::data::ConfigOptions* options = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  // The program's file dialogs and the system clipboard when null.
  settings::notifier::FileDialogs* file_dialogs = nullptr;
  settings::notifier::Clipboard* clipboard = nullptr;
};

// What the page runs on; kept by the host for the run.
class PerAppProxyPageSetUp {
 public:
  explicit PerAppProxyPageSetUp(PerAppProxyServices services);
  ~PerAppProxyPageSetUp();

  PerAppProxyPageModel& model() { return *model_; }

 private:
  std::unique_ptr<settings::notifier::FileDialogs> own_dialogs_;
  std::unique_ptr<settings::notifier::Clipboard> own_clipboard_;
  std::unique_ptr<AppProxyDao> dao_;
  std::unique_ptr<DesktopEntryApps> apps_;
  std::unique_ptr<AutoSelectionRepositoryImpl> lists_;
  std::unique_ptr<AutoAppsRegionOption> region_;
  AppProxyLoading loading_;
  std::unique_ptr<PerAppProxyPageModel> model_;
};

// Builds the page's holders, makes their model the page's instance and registers the page.
// Call once, before the root's QML is loaded.
std::unique_ptr<PerAppProxyPageSetUp> SetUpPerAppProxyPage(PerAppProxyServices services);

}  // namespace app::features::per_app_proxy
