/*
 * Wires the per-app proxy page to the program's services and publishes its model. The constructor
 * fills in missing dialogs, clipboard and translations, builds the data holders and passes raw
 * pointers to them into the model. SetUpPerAppProxyPage then makes that model the shared instance,
 * registers the page and starts loading. The returned object owns everything the model points to,
 * so it has to stay alive as long as the page is used.
 */
#include "app/features/per_app_proxy/per_app_proxy_setup.h"

#include <QUrl>

#include "app/core/logger/logger_controller.h"
#include "app/core/notification/toasts.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/settings/notifier/qml_file_dialogs.h"

namespace app::features::per_app_proxy {

PerAppProxyPageSetUp::PerAppProxyPageSetUp(PerAppProxyServices services) {
  if (!services.file_dialogs) {
    own_dialogs_ = std::make_unique<settings::notifier::QmlFileDialogs>();
    services.file_dialogs = own_dialogs_.get();
  }
  if (!services.clipboard) {
    own_clipboard_ = std::make_unique<settings::notifier::SystemClipboard>();
    services.clipboard = own_clipboard_.get();
  }
  // The database and the HTTP client have no fallback and are dereferenced here, so both must be
  // non-null.
  dao_ = std::make_unique<AppProxyDao>(*services.db);
  apps_ = std::make_unique<DesktopEntryApps>();
  lists_ = std::make_unique<AutoSelectionRepositoryImpl>(*services.http);
  region_ = MakeAutoAppsSelectionRegion(services.store);
  PerAppProxyPageModel::Dependencies deps;
  deps.lists.dao = dao_.get();
  deps.lists.apps = apps_.get();
  deps.lists.auto_selection = lists_.get();
  deps.lists.preferences = services.preferences;
  deps.lists.auto_apps_region = region_.get();
  deps.lists.options = services.options;
  deps.lists.toasts = core::notification::InAppNotificationController::Instance();
  deps.lists.file_dialogs = services.file_dialogs;
  deps.lists.clipboard = services.clipboard;
  deps.lists.translations = services.translations
                                ? services.translations
                                : core::localization::Translations::CreateEnglish();
  deps.lists.confirm = [](QString title, QString message, QString positive) {
    return core::router::dialog::DialogNotifier::Instance()->ShowConfirmation(
        std::move(title), std::move(message), std::move(positive));
  };
  deps.loading = &loading_;
  model_ = std::make_unique<PerAppProxyPageModel>(std::move(deps));
}

PerAppProxyPageSetUp::~PerAppProxyPageSetUp() {
  // Another set-up may have published its own model since, so the instance is reset only while it
  // is still this one. Members are destroyed after this body, model_ first because it is declared
  // last.
  if (PerAppProxyPageModel::Instance() == model_.get()) PerAppProxyPageModel::SetInstance(nullptr);
}

std::unique_ptr<PerAppProxyPageSetUp> SetUpPerAppProxyPage(PerAppProxyServices services) {
  auto set_up = std::make_unique<PerAppProxyPageSetUp>(std::move(services));
  PerAppProxyPageModel::SetInstance(&set_up->model());
  core::router::adaptive_layout::PageRegistry::Instance()->registerPage(
      "PerAppProxyPage",
      QUrl("qrc:/qt-project.org/imports/QuarnVPN/PerAppProxy/PerAppProxyPage.qml"));
  // The load is not awaited, so the caller can get the set-up back before the lists are filled.
  core::logger::RunDetached(set_up->model().Load());
  return set_up;
}

}  // namespace app::features::per_app_proxy
