/*
 * Builds the application's services on demand and wires them together. An accessor that finds its
 * member empty asks the other accessors for what it needs, passes on the first error, and
 * otherwise stores the new object and returns a pointer the container still owns. An error met
 * there leaves the member empty, so the next call tries again; the folders, identity and
 * preferences sit in Lazy holders, which keep an error just as they keep a value. Later members
 * point into earlier ones, so the declaration order in the class also sets the order of teardown.
 */
#include "app/bootstrap/app_container.h"

#include <QDir>
#include <QLoggingCategory>

#include "app/application/vpn/use_cases.h"
#include "app/bootstrap/options_wiring.h"
#include "app/core/haptic/haptic_service.h"
#include "app/core/logger/sensitive_log.h"
#include "app/core/notification/toasts.h"
#include "app/core/preferences/preferences.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/settings/notifier/qml_file_dialogs.h"

namespace app::bootstrap {
namespace {

Q_LOGGING_CATEGORY(lcProviders, "quarnvpn.providers", QtInfoMsg)

void Write(const std::string& line) {
  // The qCDebug macro skips its stream arguments while the category's debug level is off, so the
  // line is converted and passed through SensitiveLog only when it will be logged.
  qCDebug(lcProviders).noquote() << QString::fromStdString(core::logger::SensitiveLog::Text(line));
}

// Callers name T explicitly, because the compiler cannot deduce it from a lambda passed where a
// std::function is expected.
template <class T>
std::string ResultText(const tarvex::Result<T>& result, const std::function<std::string(const T&)>& text) {
  return result.ok() ? text(*result) : "error: " + result.error().message();
}

// The texts' root now, English until the first one is loaded.
std::shared_ptr<const core::localization::Translations> RootOrEnglish(
    const core::localization::TranslationsProvider& provider) {
  // The result is the root at the moment of the call. A holder given this pointer keeps those
  // texts until someone hands it new ones, as connectionNotifier() arranges through rootChanged.
  return provider.root() ? provider.root() : core::localization::Translations::CreateEnglish();
}

}  // namespace

void ProviderEventObserver::DidAddProvider(const std::string& name, const std::string& value) {
  Write("didAddProvider : " + name + " : " + value);
}

void ProviderEventObserver::DidUpdateProvider(const std::string& name, const std::string& previous,
                                              const std::string& value) {
  Write("didUpdateProvider : " + name + " : " + previous + " -> " + value);
}

void ProviderEventObserver::DidDisposeProvider(const std::string& name) {
  Write("didDisposeProvider : " + name);
}

// Nothing is built here: the Lazy members just store lambdas that run on the first Get. The clock
// is picked from options_, not from the parameter, which has already been moved from by then; this
// relies on options_ being declared first.
AppContainer::AppContainer(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &utils::Clock::System()),
      app_directories_([this] {
        // Lazy keeps whatever comes back, so a failure to work out the folders stays for the life
        // of the container, and the holders that need the folders keep failing with it.
        auto dirs = core::directories::AppDirectories::Build(options_.paths);
        Added("appDirectoriesProvider",
              ResultText<core::directories::AppDirectories>(dirs, [](const auto& d) {
                return "AppDirectories(baseDir: " + d.base_dir.toStdString() +
                       ", tempDir: " + d.temp_dir.toStdString() +
                       ", workingDir: " + d.working_dir.toStdString() + ")";
              }));
        return dirs;
      }),
      app_info_([this]() -> tarvex::Result<core::app_info::AppInfoEntity> {
        // The this-> is needed: the new local variable already hides the method of the same name
        // inside its own initializer.
        auto environment = this->environment();
        // Returning here skips Added, so a missing environment gives no "didAddProvider" line,
        // whereas failed folders are announced with their error text.
        if (!environment.ok()) return environment.error();
        auto info = core::app_info::BuildAppInfo(*environment);
        Added("appInfoProvider", info.Format());
        return info;
      }),
      analytics_controller_([this] {
        auto controller = std::make_unique<core::analytics::AnalyticsController>();
        Added("analyticsControllerProvider", controller->enabled() ? "true" : "false");
        return controller;
      }),
      app_update_notifier_([this] {
        Added("appUpdateNotifierProvider", AppUpdateNotifier::Text(AppUpdateState::kInitial));
        return AppUpdateNotifier();
      }),
      shared_preferences_(
          [this]() -> tarvex::Result<std::shared_ptr<core::preferences::PreferencesStore>> {
            const auto& dirs = appDirectories();
            if (!dirs.ok()) return dirs.error();
            // The store is loaded from the base folder a single time. A failed load is cached too
            // and is announced as "error", without the message.
            auto store = core::preferences::InitPreferences(dirs->base_dir);
            Added("sharedPreferencesProvider", store.ok() ? "SharedPreferences" : "error");
            return store;
          }) {}

// The connection's use cases over the repository, and the preferences the notifier reads.
struct AppContainer::ConnectionUseCases {
  // The repository adapter comes first because the three use cases take a reference to it. Members
  // are built in declaration order, so vpn must stay declared above them.
  ConnectionUseCases(domain::vpn::ConnectionRepository& repository,
                     std::shared_ptr<core::preferences::PreferencesStore> store)
      : vpn(repository), connect(vpn), disconnect(vpn), reconnect(vpn),
        preferences(std::move(store)) {}
  infrastructure::vpn::ConnectionVpnRepository vpn;
  application::vpn::ConnectUseCase connect;
  application::vpn::DisconnectUseCase disconnect;
  application::vpn::ReconnectUseCase reconnect;
  // The connection notifier is given this member's address, so it has to live as long as that
  // notifier does.
  core::preferences::Preferences preferences;
};

// Defaulted here rather than in the header because ConnectionUseCases is defined in this file, and
// unique_ptr needs the complete type to delete it.
AppContainer::~AppContainer() = default;

// The observer is borrowed, not owned, and a null one simply means no events. Callers report a
// holder after building it, inside the branch that runs once.
void AppContainer::Added(const std::string& name, const std::string& value) {
  if (options_.observer) options_.observer->DidAddProvider(name, value);
}

tarvex::Result<core::app_info::Environment> AppContainer::environment() const {
  // An unset environment is an error instead of a silent default, and appInfo() and httpClient()
  // fail with it in turn.
  if (!options_.environment) return tarvex::Error::New("override environmentProvider");
  return *options_.environment;
}

// The reference points into the Lazy holder, so callers may keep it for as long as the container
// lives.
const tarvex::Result<core::directories::AppDirectories>& AppContainer::appDirectories() {
  return app_directories_.Get();
}

const tarvex::Result<core::app_info::AppInfoEntity>& AppContainer::appInfo() {
  return app_info_.Get();
}

core::analytics::AnalyticsController& AppContainer::analyticsController() {
  return *analytics_controller_.Get();
}

AppUpdateNotifier& AppContainer::appUpdateNotifier() { return app_update_notifier_.Get(); }

const tarvex::Result<std::shared_ptr<core::preferences::PreferencesStore>>&
AppContainer::sharedPreferences() {
  return shared_preferences_.Get();
}

tarvex::Result<core::db::Db*> AppContainer::database() {
  if (!database_) {
    const auto& dirs = appDirectories();
    if (!dirs.ok()) return dirs.error();
    // The path is the database folder joined with Db's own file name. With the folders missing,
    // database_ stays null and the error goes to the profile table and everything built on it.
    database_ = std::make_unique<core::db::Db>(
        QDir(dirs->GetDatabaseDirectory()).filePath(core::db::Db::kFileName));
    Added("dbProvider", "Db");
  }
  return database_.get();
}

// Every user of the connection options gets this same object, so the HTTP client, the core's
// option set and the notifiers all read one set of providers.
tarvex::Result<features::settings::data::ConfigOptions*> AppContainer::configOptions() {
  if (!config_options_) {
    const auto& store = sharedPreferences();
    if (!store.ok()) return store.error();
    config_options_ = std::make_unique<features::settings::data::ConfigOptions>(*store);
  }
  return config_options_.get();
}

tarvex::Result<core::preferences::PreferencesProvider<int64_t>*> AppContainer::mixedPort() {
  auto options = configOptions();
  if (!options.ok()) return options.error();
  // The address of a provider inside config_options_, valid while that object lives; since it is
  // never replaced, the pointer can be kept.
  return &(*options)->mixedPort();
}

tarvex::Result<core::http_client::DioHttpClient*> AppContainer::httpClient() {
  if (!http_client_) {
    const auto& info = appInfo();
    if (!info.ok()) return info.error();
    auto port = mixedPort();
    if (!port.ok()) return port.error();
    // The two stars unwrap the Result and then the pointer, so the client provider receives the
    // port option itself rather than its current number.
    http_client_ = std::make_unique<core::http_client::HttpClientProvider>(
        **port, QString::fromStdString(info->UserAgent()));
    Added("httpClientProvider", "DioHttpClient");
  }
  return &http_client_->client();
}

tarvex::Result<core::localization::LocalePreferences*> AppContainer::localePreferences() {
  if (!locale_preferences_) {
    const auto& store = sharedPreferences();
    if (!store.ok()) return store.error();
    // The store is shared, not copied: the string adapter holds it alongside the other users of
    // the preferences.
    locale_preferences_ = std::make_unique<core::localization::LocalePreferences>(
        std::make_shared<core::localization::PreferencesStoreStrings>(*store));
    Added("localePreferencesProvider", "LocalePreferences");
  }
  return locale_preferences_.get();
}

tarvex::Result<core::localization::TranslationsProvider*> AppContainer::translations() {
  if (!translations_) {
    auto locale = localePreferences();
    if (!locale.ok()) return locale.error();
    // The texts are given a pointer to the locale state, which is why locale_preferences_ is
    // declared earlier and destroyed later than translations_.
    translations_ = std::make_unique<core::localization::TranslationsProvider>(*locale);
    Added("translationsProvider", "TranslationsProvider");
  }
  return translations_.get();
}

// Creation has no dependencies that can fail, so this returns a plain reference. The core service
// and the connection notifier must get the same instance, or a restart signalled by one would not
// reach the other.
quarnvpncore::CoreRestartSignal& AppContainer::coreRestartSignal() {
  if (!core_restart_signal_) {
    core_restart_signal_ = std::make_unique<quarnvpncore::CoreRestartSignal>();
    Added("coreRestartSignalProvider", "0");
  }
  return *core_restart_signal_;
}

tarvex::Result<quarnvpncore::QuarnVPNCoreService*> AppContainer::coreService() {
  if (!core_service_) {
    const auto& dirs = appDirectories();
    if (!dirs.ok()) return dirs.error();
    const auto& store = sharedPreferences();
    if (!store.ok()) return store.error();
    quarnvpncore::CoreServiceDependencies deps;
    // Copied so that the folders callback owns its value and does not depend on the Result it was
    // read from.
    const core::directories::AppDirectories folders = *dirs;
    deps.folders = [folders] { return folders; };
    auto preferences = *store;
    // A new DebugModeNotifier is made on every call, so debug mode is looked up when the core asks
    // instead of being fixed when the service is built. The captured shared pointer keeps the
    // store alive for as long as the callback exists.
    deps.debug_mode = [preferences] {
      return core::preferences::DebugModeNotifier(preferences, false).state();
    };
    deps.restart_signal = &coreRestartSignal();
    deps.clock = clock_;
    // The factory is consulted just once, during the first build; setting one after that has no
    // effect on the existing service.
    auto interface = core_interface_factory_ ? core_interface_factory_()
                                             : quarnvpncore::GetCoreInterface();
    core_service_ = std::make_unique<quarnvpncore::QuarnVPNCoreService>(std::move(interface),
                                                                        std::move(deps));
    Added("quarnvpnCoreServiceProvider", "QuarnVPNCoreService");
  }
  return core_service_.get();
}

tarvex::Result<features::profile::data::ProfileDao*> AppContainer::profileDao() {
  if (!profile_dao_) {
    auto db = database();
    if (!db.ok()) return db.error();
    // The table works on a reference to the shared database, so database_ has to be declared
    // before profile_dao_ and outlive it.
    profile_dao_ = std::make_unique<features::profile::data::ProfileDao>(**db);
  }
  return profile_dao_.get();
}

tarvex::Result<features::profile::data::HasAnyProfile*> AppContainer::hasAnyProfile() {
  if (!has_any_profile_) {
    auto dao = profileDao();
    if (!dao.ok()) return dao.error();
    has_any_profile_ = std::make_unique<features::profile::data::HasAnyProfile>(**dao);
  }
  return has_any_profile_.get();
}

tarvex::Result<infrastructure::vpn::StoredActiveProfile*> AppContainer::activeProfile() {
  if (!active_profile_) {
    auto dao = profileDao();
    if (!dao.ok()) return dao.error();
    // One instance serves the connection notifier, the connection wrapper and the reconnect after
    // a profile update, so they agree on which profile is active.
    active_profile_ = std::make_unique<infrastructure::vpn::StoredActiveProfile>(**dao);
    Added("activeProfileProvider", "ActiveProfile");
  }
  return active_profile_.get();
}

tarvex::Result<features::settings::data::ConfigOptionRepository*>
AppContainer::configOptionRepository() {
  if (!config_option_repository_) {
    auto options = configOptions();
    if (!options.ok()) return options.error();
    features::settings::data::ConfigOptions* config = *options;
    // The repository gets a callback, not a finished option set, so options changed after this
    // point are included the next time it reads them. The raw pointer holds because
    // config_options_ is destroyed later.
    config_option_repository_ = std::make_unique<features::settings::data::ConfigOptionRepository>(
        [config]() -> tarvex::Result<features::settings::model::TarvexConfigOption> {
          return config->TarvexConfigOptions();
        });
  }
  return config_option_repository_.get();
}

tarvex::Result<features::profile::data::ProfileRepositoryImpl*>
AppContainer::profileRepository() {
  if (!profile_repository_) {
    auto dao = profileDao();
    if (!dao.ok()) return dao.error();
    auto core = coreService();
    if (!core.ok()) return core.error();
    auto http = httpClient();
    if (!http.ok()) return http.error();
    auto option_repository = configOptionRepository();
    if (!option_repository.ok()) return option_repository.error();
    const auto& dirs = appDirectories();
    if (!dirs.ok()) return dirs.error();
    // Used without a check because configOptionRepository() has just succeeded, which it can do
    // only once the connection options exist.
    features::settings::data::ConfigOptions* config = *configOptions();
    // The Xray preference is read whenever the parser calls back, so switching it does not require
    // a new parser.
    profile_parser_ = std::make_unique<features::profile::data::ProfileParser>(
        **http, [config] { return config->useXrayCoreWhenPossible().Read(); });
    // Adapts the core service to the interface the repository expects. The parser and this adapter
    // are passed below by reference, so both are members declared before profile_repository_ and
    // are destroyed after it.
    profile_core_ = std::make_unique<
        features::profile::data::CoreServiceCalls<quarnvpncore::QuarnVPNCoreService>>(**core);
    profile_repository_ = std::make_unique<features::profile::data::ProfileRepositoryImpl>(
        **dao, features::profile::model::ProfilePathResolver(dirs->base_dir), *profile_core_,
        **option_repository, *profile_parser_);
    Added("profileRepositoryProvider", "ProfileRepositoryImpl");
  }
  return profile_repository_.get();
}

tarvex::Result<features::profile::add::ProfileActions*> AppContainer::profileActions() {
  if (!profile_actions_) {
    auto repository = profileRepository();
    if (!repository.ok()) return repository.error();
    profile_actions_ = std::make_unique<features::profile::add::RepositoryActions>(**repository);
  }
  return profile_actions_.get();
}

tarvex::Result<features::settings::notifier::warp_option::WarpOptionNotifier*>
AppContainer::warpOption() {
  if (!warp_option_) {
    auto options = configOptions();
    if (!options.ok()) return options.error();
    auto core = coreService();
    if (!core.ok()) return core.error();
    auto texts = translations();
    if (!texts.ok()) return texts.error();
    features::settings::notifier::warp_option::WarpOptionDependencies deps;
    deps.options = *options;
    // No check is needed: configOptions() succeeded above, and it requires a loaded store.
    deps.store = *sharedPreferences();
    deps.core = *core;
    deps.translations = RootOrEnglish(**texts);
    warp_option_ =
        std::make_unique<features::settings::notifier::warp_option::WarpOptionNotifier>(
            std::move(deps));
    Added("warpOptionNotifierProvider", "WarpOptionNotifier");
  }
  return warp_option_.get();
}

tarvex::Result<features::settings::notifier::warp_option::WarpLicenseNotifier*>
AppContainer::warpLicense() {
  if (!warp_license_) {
    auto warp = warpOption();
    if (!warp.ok()) return warp.error();
    features::settings::notifier::warp_option::WarpOptionNotifier* generation = *warp;
    features::settings::notifier::warp_option::WarpLicenseDependencies deps;
    deps.store = *sharedPreferences();
    // Generation goes through the notifier the WARP screen uses, so both work on the same state;
    // the caller's choice about the toast is passed along.
    deps.gen_warps = [generation](bool show_toast) { return generation->GenWarps(show_toast); };
    warp_license_ =
        std::make_unique<features::settings::notifier::warp_option::WarpLicenseNotifier>(
            std::move(deps));
    // The value announced is the consent as it stands right after the build.
    Added("warpLicenseNotifierProvider", warp_license_->ConsentGiven() ? "true" : "false");
  }
  return warp_license_.get();
}

tarvex::Result<infrastructure::vpn::ConnectionRepositoryImpl*>
AppContainer::connectionRepository() {
  if (!connection_repository_) {
    auto core = coreService();
    if (!core.ok()) return core.error();
    auto options = configOptions();
    if (!options.ok()) return options.error();
    const auto& dirs = appDirectories();
    if (!dirs.ok()) return dirs.error();
    features::settings::data::ConfigOptions* config = *options;
    auto option_repository = configOptionRepository();
    if (!option_repository.ok()) return option_repository.error();
    // Brings in the whole WARP chain, including the texts, so a failure in any of those also
    // prevents the connection repository from being built.
    auto warp_terms = warpLicense();
    if (!warp_terms.ok()) return warp_terms.error();
    infrastructure::vpn::ConnectionRepositoryDependencies deps;
    deps.core_service = *core;
    deps.config_option_repository = *option_repository;
    deps.profile_path_resolver =
        std::make_shared<features::profile::model::ProfilePathResolver>(dirs->base_dir);
    // The mode is read on each call, so the repository sees the current service mode and not the
    // one set at start-up.
    deps.service_mode = [config] { return config->serviceMode().Read(); };
    deps.warp_terms = *warp_terms;
    connection_repository_ =
        std::make_unique<infrastructure::vpn::ConnectionRepositoryImpl>(std::move(deps));
    Added("connectionRepositoryProvider", "ConnectionRepositoryImpl");
  }
  return connection_repository_.get();
}

tarvex::Result<features::connection::ConnectionNotifier*> AppContainer::connectionNotifier() {
  if (!connection_notifier_) {
    auto repository = connectionRepository();
    if (!repository.ok()) return repository.error();
    auto active = activeProfile();
    if (!active.ok()) return active.error();
    auto texts = translations();
    if (!texts.ok()) return texts.error();
    // Built before the notifier, which receives plain pointers into this bundle. The container
    // owns it, and declares it ahead of connection_notifier_, so those pointers stay valid until
    // the notifier is gone.
    connection_use_cases_ =
        std::make_unique<ConnectionUseCases>(**repository, *sharedPreferences());
    features::connection::ConnectionNotifierDependencies deps;
    deps.repository = *repository;
    deps.connect = &connection_use_cases_->connect;
    deps.disconnect = &connection_use_cases_->disconnect;
    deps.reconnect = &connection_use_cases_->reconnect;
    deps.service_mode = &(*configOptions())->serviceMode();
    deps.preferences = &connection_use_cases_->preferences;
    deps.active_profile = *active;
    deps.restart_signal = &coreRestartSignal();
    core::localization::TranslationsProvider* provider = *texts;
    deps.translations = RootOrEnglish(*provider);
    // The dialog service is looked up when an alert is shown, not while the notifier is being
    // built. The task is returned so the notifier can wait for the dialog.
    deps.show_alert = [](core::notification::ErrorPair pair) {
      return core::router::dialog::DialogNotifier::Instance()->ShowCustomAlertFromErr(
          std::move(pair));
    };
    deps.haptic = [](core::haptic::Impact impact) {
      core::haptic::HapticService* haptics = core::haptic::HapticService::Instance();
      switch (impact) {
        case core::haptic::Impact::kLight: haptics->lightImpact(); break;
        case core::haptic::Impact::kMedium: haptics->mediumImpact(); break;
        case core::haptic::Impact::kHeavy: haptics->heavyImpact(); break;
      }
    };
    connection_notifier_ = std::make_unique<features::connection::ConnectionNotifier>(std::move(deps));
    features::connection::ConnectionNotifier* notifier = connection_notifier_.get();
    // The notifier starts with the current root or English. If no root was loaded at this point,
    // the first rootChanged replaces English with it. Naming the notifier as the context object
    // makes Qt drop the connection when it is destroyed, so the captured pointer is not used
    // afterwards.
    connect(provider, &core::localization::TranslationsProvider::rootChanged, notifier,
            [notifier, provider] { notifier->SetTranslations(provider->root()); });
    Added("connectionNotifierProvider", "ConnectionNotifier");
  }
  return connection_notifier_.get();
}

// Returns a fresh set of dependencies on every call, while the reconnect helper inside it is built
// once and shared. If a later step fails, the helper stays and the next call goes straight on to
// the profile actions.
tarvex::Result<features::profile::update::UpdateDependencies>
AppContainer::profileUpdateDependencies() {
  if (!profile_reconnect_) {
    auto notifier = connectionNotifier();
    if (!notifier.ok()) return notifier.error();
    // The active profile needs no check here, since connectionNotifier() cannot succeed without
    // it.
    profile_reconnect_ = std::make_unique<features::profile::update::ConnectionReconnect<
        features::connection::ConnectionNotifier, infrastructure::vpn::StoredActiveProfile>>(
        **notifier, **activeProfile());
  }
  auto actions = profileActions();
  if (!actions.ok()) return actions.error();
  auto texts = translations();
  if (!texts.ok()) return texts.error();
  features::profile::update::UpdateDependencies deps;
  deps.profiles = *actions;
  deps.connection = profile_reconnect_.get();
  deps.translations = RootOrEnglish(**texts);
  deps.show_success_toast = [](const QString& text) {
    core::notification::InAppNotificationController::Instance()->showSuccessToast(text);
  };
  deps.show_error_toast = [](const QString& text) {
    core::notification::InAppNotificationController::Instance()->showErrorToast(text);
  };
  // This coroutine lambda captures nothing and takes the pair by value, so its frame owns all it
  // needs while the dialog is open, even if the closure is gone.
  deps.show_alert = [](core::notification::ErrorPair pair) -> QCoro::Task<void> {
    co_await core::router::dialog::DialogNotifier::Instance()->ShowCustomAlertFromErr(
        std::move(pair));
  };
  deps.haptic = [] { core::haptic::HapticService::Instance()->lightImpact(); };
  deps.clock = clock_;
  return deps;
}

tarvex::Result<features::profile::update::UpdateProfileNotifiers*>
AppContainer::updateProfileNotifiers() {
  if (!update_profile_notifiers_) {
    auto deps = profileUpdateDependencies();
    if (!deps.ok()) return deps.error();
    // The dependencies are moved into the notifiers, which is fine because this Result is a local
    // one and is not used again.
    update_profile_notifiers_ =
        std::make_unique<features::profile::update::UpdateProfileNotifiers>(std::move(*deps));
  }
  return update_profile_notifiers_.get();
}

tarvex::Result<features::connection::ConnectionWrapper*> AppContainer::connectionWrapper() {
  if (!connection_wrapper_) {
    auto notifier = connectionNotifier();
    if (!notifier.ok()) return notifier.error();
    features::connection::ConnectionWrapperDependencies deps;
    deps.notifier = *notifier;
    deps.active_profile = *activeProfile();
    // A factory set beforehand wins. It is copied at this moment, so one set after the wrapper
    // exists is ignored.
    deps.make_options_watcher = options_watcher_factory_;
    if (!deps.make_options_watcher) {
      // The options notifier is fetched when the wrapper asks for a watcher, not here. The two
      // refer to each other, and looking it up late avoids a loop between their accessors. A
      // failure turns into a null watcher.
      deps.make_options_watcher = [this]() -> std::unique_ptr<domain::vpn::OptionsWatcher> {
        auto options = configOptionNotifier();
        if (!options.ok()) return nullptr;
        return std::make_unique<NotifierOptionsWatcher>(*options);
      };
    }
    connection_wrapper_ = std::make_unique<features::connection::ConnectionWrapper>(std::move(deps));
  }
  return connection_wrapper_.get();
}

tarvex::Result<features::settings::notifier::ConfigOptionNotifier*>
AppContainer::configOptionNotifier() {
  namespace notifier = features::settings::notifier;
  if (!config_option_notifier_) {
    auto options = configOptions();
    if (!options.ok()) return options.error();
    auto connection = connectionNotifier();
    if (!connection.ok()) return connection.error();
    auto repository = connectionRepository();
    if (!repository.ok()) return repository.error();
    auto texts = translations();
    if (!texts.ok()) return texts.error();
    // Dialogs and clipboard are filled in separately, so what SetOptionsDesktop supplied is kept:
    // given dialogs but a null clipboard, the given dialogs stay and the system clipboard is
    // added.
    if (!options_file_dialogs_) {
      options_file_dialogs_ = std::make_unique<notifier::QmlFileDialogs>();
    }
    if (!options_clipboard_) options_clipboard_ = std::make_unique<notifier::SystemClipboard>();
    // The wrapper is passed as a lookup for the same reason: asking for it now would lead back
    // into this accessor before config_option_notifier_ is set. The lookup gives null when the
    // wrapper cannot be built.
    options_connection_side_ = std::make_unique<WrapperConnectionSide>(
        *connection, *repository, [this]() -> features::connection::ConnectionWrapper* {
          auto wrapper = connectionWrapper();
          return wrapper.ok() ? *wrapper : nullptr;
        });
    notifier::ConfigOptionNotifierDependencies deps;
    deps.options = *options;
    deps.connection = options_connection_side_.get();
    deps.toasts = core::notification::InAppNotificationController::Instance();
    deps.file_dialogs = options_file_dialogs_.get();
    deps.clipboard = options_clipboard_.get();
    deps.translations = RootOrEnglish(**texts);
    deps.clock = clock_;
    config_option_notifier_ = std::make_unique<notifier::ConfigOptionNotifier>(std::move(deps));
    notifier::ConfigOptionNotifier* built = config_option_notifier_.get();
    // Each change of the running flag rebuilds the notifier's state. It is also the context
    // object, so Qt ends this connection when the notifier is destroyed.
    connect(*connection, &features::connection::ConnectionNotifier::serviceRunningChanged, built,
            [built] { built->Rebuild(); });
    Added("configOptionNotifierProvider", "ConfigOptionNotifier");
  }
  return config_option_notifier_.get();
}

tarvex::Result<features::settings::overview::SettingsMenuOperations*>
AppContainer::settingsMenuOperations() {
  if (!settings_menu_operations_) {
    auto options = configOptionNotifier();
    if (!options.ok()) return options.error();
    // The menu entries act on the shared options notifier, so a reset or import started from the
    // menu changes the state the rest of the program uses.
    settings_menu_operations_ = std::make_unique<NotifierMenuOperations>(*options);
  }
  return settings_menu_operations_.get();
}

// The preferences argument counts on the first successful call, where its address goes into the
// services. Later calls return the existing page, whatever object they pass.
tarvex::Result<features::per_app_proxy::PerAppProxyPageSetUp*> AppContainer::perAppProxyPage(
    core::preferences::Preferences& preferences) {
  if (!per_app_proxy_page_) {
    // The options notifier first: its dialogs and clipboard serve the page too.
    auto options_notifier = configOptionNotifier();
    if (!options_notifier.ok()) return options_notifier.error();
    auto db = database();
    if (!db.ok()) return db.error();
    auto http = httpClient();
    if (!http.ok()) return http.error();
    const auto& store = sharedPreferences();
    if (!store.ok()) return store.error();
    auto texts = translations();
    if (!texts.ok()) return texts.error();
    features::per_app_proxy::PerAppProxyServices services;
    services.db = *db;
    services.http = *http;
    services.store = *store;
    services.preferences = &preferences;
    services.options = *configOptions();
    services.translations = RootOrEnglish(**texts);
    // Both pointers were filled in by configOptionNotifier() above and remain owned by the
    // container. The page is declared after them and therefore destroyed first.
    services.file_dialogs = options_file_dialogs_.get();
    services.clipboard = options_clipboard_.get();
    per_app_proxy_page_ = features::per_app_proxy::SetUpPerAppProxyPage(std::move(services));
    Added("perAppProxyPageProvider", "PerAppProxyPageModel");
  }
  return per_app_proxy_page_.get();
}

}  // namespace app::bootstrap
