#pragma once

// The application's root object: the one container of its state holders. Each holder is built
// on first use, from the holders it depends on, and kept for the life of the container; start-up
// reads them in a fixed order, then the user interface shares the same instances.
//
// Used on the UI thread only.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bootstrap/app_update_notifier.h"
#include "app/core/analytics/analytics_controller.h"
#include "app/core/app_info/app_info.h"
#include "app/core/db/db.h"
#include "app/core/directories/app_directories.h"
#include "app/core/http_client/http_client_provider.h"
#include "app/core/localization/locale_preferences.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/connection/connection_wrapper.h"
#include "app/features/profile/add/profile_actions.h"
#include "app/features/per_app_proxy/per_app_proxy_setup.h"
#include "app/features/profile/data/profile_dao.h"
#include "app/features/profile/data/profile_parser.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/update/update_profile_notifier.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/notifier/warp_option/warp_license_notifier.h"
#include "app/features/settings/notifier/warp_option/warp_option_notifier.h"
#include "app/features/settings/notifier/config_option_notifier.h"
#include "app/features/settings/notifier/desktop_io.h"
#include "app/features/settings/overview/settings_home.h"
#include "app/infrastructure/vpn/connection_repository.h"
#include "app/infrastructure/vpn/stored_active_profile.h"
#include "app/quarnvpncore/core_service.h"
#include "app/utils/clock.h"
#include "tarvex/common/error.h"

namespace app::bootstrap {

// A holder built on first `Get` and cached.
template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<T()> make) : make_(std::move(make)) {}
  T& Get() {
    if (!value_) value_.emplace(make_());
    return *value_;
  }
  bool built() const { return value_.has_value(); }

 private:
  std::function<T()> make_;
  std::optional<T> value_;
};

// Writes one line per holder event to the development log, the logging category
// "quarnvpn.providers" (off unless enabled, for example with
// QT_LOGGING_RULES="quarnvpn.providers.debug=true"). Values pass SensitiveLog::Text first:
// holders carry option sets and keys.
class ProviderEventObserver {
 public:
  virtual ~ProviderEventObserver() = default;
  // "didAddProvider : <name> : <value>".
  virtual void DidAddProvider(const std::string& name, const std::string& value);
  // "didUpdateProvider : <name> : <previous> -> <new>".
  virtual void DidUpdateProvider(const std::string& name, const std::string& previous,
                                 const std::string& value);
  // "didDisposeProvider : <name>".
  virtual void DidDisposeProvider(const std::string& name);
};

class AppContainer : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // The value of environmentProvider; start-up sets prod.
    std::optional<core::app_info::Environment> environment;
    utils::Clock* clock = nullptr;  // the system clock when null
    core::directories::QuarnWindowsPaths paths = core::directories::QuarnWindowsPaths();
    ProviderEventObserver* observer = nullptr;
  };

  explicit AppContainer(Options options, QObject* parent = nullptr);
  ~AppContainer() override;

  utils::Clock& clock() const { return *clock_; }
  const core::directories::QuarnWindowsPaths& paths() const { return options_.paths; }

  // environmentProvider: fails with "override environmentProvider" without an override.
  tarvex::Result<core::app_info::Environment> environment() const;
  // appDirectoriesProvider and appInfoProvider: built once, never rebuilt.
  const tarvex::Result<core::directories::AppDirectories>& appDirectories();
  const tarvex::Result<core::app_info::AppInfoEntity>& appInfo();
  core::analytics::AnalyticsController& analyticsController();
  AppUpdateNotifier& appUpdateNotifier();
  // sharedPreferencesProvider: the preferences store of the application-support folder, loaded
  // once; needs the folders.
  const tarvex::Result<std::shared_ptr<core::preferences::PreferencesStore>>& sharedPreferences();
  // dbProvider: the one database of the process, "db.sqlite" in the database folder; opened by
  // its first query.
  tarvex::Result<core::db::Db*> database();
  // The connection options, built once over the preferences store.
  tarvex::Result<features::settings::data::ConfigOptions*> configOptions();
  // The option "mixed-port" of the connection options, and httpClientProvider: the shared
  // client, built once, following that option; needs the preferences and the identity.
  tarvex::Result<core::preferences::PreferencesProvider<int64_t>*> mixedPort();
  tarvex::Result<core::http_client::DioHttpClient*> httpClient();
  // localePreferencesProvider and translationsProvider: the locale state over the preferences
  // store ("locale") and the texts' root that follows it, built once.
  tarvex::Result<core::localization::LocalePreferences*> localePreferences();
  tarvex::Result<core::localization::TranslationsProvider*> translations();
  // coreRestartSignalProvider and quarnvpnCoreServiceProvider: the core facade over the bridge of
  // this process's core library (port 18078), built once and kept for the application's life;
  // needs the folders and the preferences (debug mode).
  quarnvpncore::CoreRestartSignal& coreRestartSignal();
  tarvex::Result<quarnvpncore::QuarnVPNCoreService*> coreService();
  // The profile table and its presence stream, over the database.
  tarvex::Result<features::profile::data::ProfileDao*> profileDao();
  tarvex::Result<features::profile::data::HasAnyProfile*> hasAnyProfile();
  // The profile table's active profile, started by the start-up step "active profile" or by
  // the first connect.
  tarvex::Result<infrastructure::vpn::StoredActiveProfile*> activeProfile();
  // The option set the core is given, read from the connection options; built once.
  tarvex::Result<features::settings::data::ConfigOptionRepository*> configOptionRepository();
  // The profile repository: the profile table, the profile files of the application-support
  // folder, the parser over the shared HTTP client and the core facade's conversions; built
  // once (its folder is made by the start-up step "profile repository").
  tarvex::Result<features::profile::data::ProfileRepositoryImpl*> profileRepository();
  // The repository's calls that adding and updating profiles make.
  tarvex::Result<features::profile::add::ProfileActions*> profileActions();
  // The WARP accounts' generation, one for the run: the WARP screen and the terms consent share
  // it.
  tarvex::Result<features::settings::notifier::warp_option::WarpOptionNotifier*> warpOption();
  // The WARP terms a connect asks for: the stored consent, the terms dialog, and after an
  // agreement both accounts generated without a toast.
  tarvex::Result<features::settings::notifier::warp_option::WarpLicenseNotifier*> warpLicense();
  // The connection repository over the core facade, the connection options, the profile files
  // of the application-support folder and the WARP terms; built once.
  tarvex::Result<infrastructure::vpn::ConnectionRepositoryImpl*> connectionRepository();
  // connectionNotifierProvider: the one connection notifier, over the repository and its use
  // cases, the service mode, the preferences, the active profile, the restart signal and the
  // run's texts; its alerts are the dialog service's and its haptics the haptic service's.
  tarvex::Result<features::connection::ConnectionNotifier*> connectionNotifier();
  // The connection wrapper around the notifier and the options watcher; built once, when the
  // root's wrapper is bound.
  tarvex::Result<features::connection::ConnectionWrapper*> connectionWrapper();
  // The per-profile update notifiers: their refresh goes through the profile repository and
  // reconnects the connection notifier when the active profile was refreshed.
  tarvex::Result<features::profile::update::UpdateDependencies> profileUpdateDependencies();
  tarvex::Result<features::profile::update::UpdateProfileNotifiers*> updateProfileNotifiers();
  // The options watcher the connection wrapper makes and keeps for the run; set before the
  // wrapper is first built.
  void SetOptionsWatcherFactory(
      std::function<std::unique_ptr<domain::vpn::OptionsWatcher>()> make) {
    options_watcher_factory_ = std::move(make);
  }
  // The one options notifier of the run: the watcher over the connection notifier (rebuilt
  // whenever its running flag changes) and the options' reset, export and import through the
  // program's file dialogs and the system clipboard. The connection wrapper's options watcher
  // is its state unless a factory was set.
  tarvex::Result<features::settings::notifier::ConfigOptionNotifier*> configOptionNotifier();
  // The settings page's menu entries over the options notifier.
  tarvex::Result<features::settings::overview::SettingsMenuOperations*> settingsMenuOperations();
  // The per-app proxy page of the run over the database, the HTTP client, the host's
  // `preferences`, the options and the options notifier's dialogs and clipboard: set up (and its
  // page registered) by the first call, kept until the container ends.
  tarvex::Result<features::per_app_proxy::PerAppProxyPageSetUp*> perAppProxyPage(
      core::preferences::Preferences& preferences);
  // Tests: the file dialogs and the clipboard of the options notifier, set before it is built.
  void SetOptionsDesktop(std::unique_ptr<features::settings::notifier::FileDialogs> dialogs,
                         std::unique_ptr<features::settings::notifier::Clipboard> clipboard) {
    options_file_dialogs_ = std::move(dialogs);
    options_clipboard_ = std::move(clipboard);
  }
  // Tests: the core interface the facade is built on (the process's bridge when unset).
  void SetCoreInterfaceFactory(std::function<std::unique_ptr<quarnvpncore::CoreInterface>()> make) {
    core_interface_factory_ = std::move(make);
  }

 private:
  void Added(const std::string& name, const std::string& value);

  Options options_;
  utils::Clock* clock_;
  Lazy<tarvex::Result<core::directories::AppDirectories>> app_directories_;
  Lazy<tarvex::Result<core::app_info::AppInfoEntity>> app_info_;
  Lazy<std::unique_ptr<core::analytics::AnalyticsController>> analytics_controller_;
  Lazy<AppUpdateNotifier> app_update_notifier_;
  Lazy<tarvex::Result<std::shared_ptr<core::preferences::PreferencesStore>>> shared_preferences_;
  std::unique_ptr<core::db::Db> database_;
  std::unique_ptr<features::settings::data::ConfigOptions> config_options_;
  std::unique_ptr<core::http_client::HttpClientProvider> http_client_;
  std::unique_ptr<core::localization::LocalePreferences> locale_preferences_;
  std::unique_ptr<core::localization::TranslationsProvider> translations_;
  std::unique_ptr<quarnvpncore::CoreRestartSignal> core_restart_signal_;
  std::function<std::unique_ptr<quarnvpncore::CoreInterface>()> core_interface_factory_;
  std::unique_ptr<quarnvpncore::QuarnVPNCoreService> core_service_;
  std::unique_ptr<features::profile::data::ProfileDao> profile_dao_;
  std::unique_ptr<features::profile::data::HasAnyProfile> has_any_profile_;
  std::unique_ptr<features::settings::data::ConfigOptionRepository> config_option_repository_;
  std::unique_ptr<features::profile::data::ProfileParser> profile_parser_;
  std::unique_ptr<features::profile::data::ProfileCore> profile_core_;
  std::unique_ptr<features::profile::data::ProfileRepositoryImpl> profile_repository_;
  std::unique_ptr<features::profile::add::RepositoryActions> profile_actions_;
  std::unique_ptr<features::settings::notifier::warp_option::WarpOptionNotifier> warp_option_;
  std::unique_ptr<features::settings::notifier::warp_option::WarpLicenseNotifier> warp_license_;
  // The connection side, torn down before the holders it reads.
  std::unique_ptr<infrastructure::vpn::StoredActiveProfile> active_profile_;
  std::unique_ptr<infrastructure::vpn::ConnectionRepositoryImpl> connection_repository_;
  struct ConnectionUseCases;
  std::unique_ptr<ConnectionUseCases> connection_use_cases_;
  std::unique_ptr<features::connection::ConnectionNotifier> connection_notifier_;
  std::function<std::unique_ptr<domain::vpn::OptionsWatcher>()> options_watcher_factory_;
  std::unique_ptr<features::connection::ConnectionWrapper> connection_wrapper_;
  // Torn down first: they reach the connection notifier and the profile repository.
  std::unique_ptr<features::profile::update::ProfileReconnect> profile_reconnect_;
  std::unique_ptr<features::profile::update::UpdateProfileNotifiers> update_profile_notifiers_;
  // The options notifier, torn down first: it listens to the options and the connection.
  std::unique_ptr<features::settings::notifier::FileDialogs> options_file_dialogs_;
  std::unique_ptr<features::settings::notifier::Clipboard> options_clipboard_;
  std::unique_ptr<features::settings::notifier::ConnectionSide> options_connection_side_;
  std::unique_ptr<features::settings::notifier::ConfigOptionNotifier> config_option_notifier_;
  std::unique_ptr<features::settings::overview::SettingsMenuOperations> settings_menu_operations_;
  std::unique_ptr<features::per_app_proxy::PerAppProxyPageSetUp> per_app_proxy_page_;
};

}  // namespace app::bootstrap
