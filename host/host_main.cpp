#include "host/host_main.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QQuickStyle>

#include <chrono>
#include <memory>
#include <thread>

#include "app/bootstrap/app_main.h"
#include "app/core/logger/logger_controller.h"
#include "app/core/preferences/preferences.h"
#include "app/core/router/deep_linking/app_links.h"
#include "app/core/router/deep_linking/deep_link_service.h"
#include "app/core/router/deep_linking/protocol_handler.h"
#include "app/core/router/router.h"
#include "app/features/about/about_info.h"
#include "app/features/about/about_page_model.h"
#include "app/features/app/shell_setup.h"
#include "app/features/auto_start/auto_start.h"
#include "app/features/connection/check/connection_check.h"
#include "app/features/connection/connection_wrapper.h"
#include "app/features/home/home_page.h"
#include "app/features/intro/intro_controller.h"
#include "app/features/log/log_path_resolver.h"
#include "app/features/log/log_repository.h"
#include "app/features/log/logs_overview_notifier.h"
#include "app/features/log/logs_page_model.h"
#include "app/features/proxy/active_proxy_notifier.h"
#include "app/features/proxy/proxies_overview_notifier.h"
#include "app/features/proxy/proxies_page_model.h"
#include "app/features/proxy/proxies_sort.h"
#include "app/features/proxy/proxy_repository.h"
#include "app/features/profile/add/profile_adding.h"
#include "app/features/profile/screens/profile_screens.h"
#include "app/features/profile/update/update_profile_notifier.h"
#include "app/features/settings/notifier/warp_option/warp_option_notifier.h"
#include "app/features/settings/overview/sections/settings_screens.h"
#include "app/features/settings/overview/settings_home.h"
#include "app/features/settings/widget/preference_widgets.h"
#include "app/features/stats/stats_setup.h"
#include "app/features/system_tray/system_tray_setup.h"
#include "app/features/window/window_controller.h"
#include "app/features/window/window_notifier.h"
#include "app/core/theme/app_theme.h"
#include "host/entry_arguments.h"
#include "host/frame_theme.h"
#include "host/host_window.h"
#include "host/platform_services.h"
#include "host/single_instance.h"

namespace host {

namespace {

namespace deep_linking = app::core::router::deep_linking;
namespace window = app::features::window;

// Test hook: the links of the incoming-link stream, one a line, in the file that
// QUARNVPN_TEST_LINK_LOG names (owner-only). Unset in use: links are never written anywhere.
void AttachLinkLog(deep_linking::AppLinks& links) {
  const QString path = qEnvironmentVariable("QUARNVPN_TEST_LINK_LOG");
  if (path.isEmpty()) return;
  QObject::connect(&links, &deep_linking::AppLinks::link, &links, [path](const QString& link) {
    QFile file(path);
    if (!file.open(QIODevice::Append)) return;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(link.toUtf8() + '\n');
  });
}

// The core library's server and engine threads end shortly after its close returns; the
// process waits for their number to settle (2 s at most) so none is still ending while the
// process does.
int ThreadCount() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
  }
  return -1;
}

void WaitForThreadsToSettle() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int last = ThreadCount();
  int steady = 0;
  while (last > 0 && steady < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = ThreadCount();
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
}

QCoro::Task<void> InitDetached(app::quarnvpncore::QuarnVPNCoreService& service) {
  co_await service.Init();
}

QCoro::Task<void> CloseBridgeDetached(app::quarnvpncore::QuarnVPNCoreService& service) {
  (void)co_await service.CloseBridge();
}

}  // namespace

int RunHost(int argc, char** argv) {
  const QStringList arguments = EntryArguments(argc, argv);

  // A later start hands its arguments to the running instance and ends.
  std::unique_ptr<SingleInstance> instance;
  if (auto folder = RuntimeFolder(); folder.ok()) {
    SingleInstance::Options options;
    options.folder = *folder;
    instance = std::make_unique<SingleInstance>(std::move(options));
    if (instance->HandOver(arguments) == SingleInstance::HandOverResult::kDelivered) return 0;
    if (!instance->TryLock()) {
      // The running instance has not opened its socket yet: keep trying for a while.
      (void)instance->HandOverWithRetry(arguments);
      return 0;
    }
  }

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("QuarnVPN");
  QApplication::setApplicationVersion(kVersion);
  QApplication::setDesktopFileName("quarnvpn");
  QApplication::setWindowIcon(HostIcon());
  InstallHostIcons();
  // Without the socket the instance still runs; later starts then find only the lock.
  if (instance) (void)instance->Listen();

  deep_linking::DeepLinkService deep_links;
  deep_links.DeliverArguments(arguments);
  window::WindowController window_control(nullptr);
  AccentColorService accent;
  ScreenService screens;
  ShareService share;
  TrayService tray;
  UrlLauncherService urls;

  // The shell's controls take Qt's Material style, set before any QML is loaded.
  QQuickStyle::setStyle(QStringLiteral("Material"));
  HostWindow host_window(EngineProject{QUrl(QString::fromLatin1(kRootQmlUrl)), arguments});
  host_window.RegisterService("DeepLinks", &deep_links);
  host_window.RegisterService("AccentColor", &accent);
  host_window.RegisterService("Screens", &screens);
  host_window.RegisterService("Share", &share);
  host_window.RegisterService("Tray", &tray);
  host_window.RegisterService("UrlLauncher", &urls);
  host_window.RegisterService("WindowControl", &window_control);
  if (!host_window.CreateTopLevelWindow("QuarnVPN", QPoint(10, 10), QSize(1280, 720))) return 1;
  QQuickWindow* main_window = host_window.window();
  window_control.Attach(main_window);
  // The window's end is the program's end, whatever any service does.
  QObject::connect(main_window, &QObject::destroyed, &application,
                   [] { QCoreApplication::exit(0); });

  // The shell's portal reader takes this source's place once it is there.
  PortalColorScheme color_scheme;
  FrameTheme frame_theme(main_window, &color_scheme);

  if (instance) {
    QObject::connect(instance.get(), &SingleInstance::handOver, &application,
                     [&deep_links, &window_control](const QStringList& handed) {
                       deep_links.DeliverArguments(handed);
                       window_control.RestoreAndRaise();
                     });
  }

  // The incoming-link stream; its first listener registers the schemes.
  deep_linking::XdgProtocolHandler protocol_handler;
  deep_linking::AppLinks links(deep_links, protocol_handler);
  AttachLinkLog(links);
  // Each link goes to the router, which opens the add sheet with it, marked as from outside.
  if (app::core::router::Router* router = app::core::router::GoRouterNotifer::Instance()->router()) {
    QObject::connect(&links, &deep_linking::AppLinks::link, router,
                     &app::core::router::Router::deliverLink);
  }
  links.Listen();

  // The window step of the application's start-up: the preferences, the notifier and the
  // window's handlers, kept until the loop ends.
  std::unique_ptr<app::core::preferences::Preferences> preferences;
  HostDialogs dialogs;
  std::unique_ptr<window::WindowNotifier> notifier;
  std::unique_ptr<window::WindowWrapper> wrapper;
  struct Logs {
    std::unique_ptr<app::features::log::LogRepositoryImpl> repository;
    std::unique_ptr<app::features::log::LogsOverviewProvider> provider;
  } logs;
  std::unique_ptr<app::features::auto_start::AutoStartNotifier> auto_start;
  std::unique_ptr<app::core::preferences::DebugModeNotifier> debug_mode;
  // The proxies screen's state holders, the active proxy and the connection check, kept until
  // the loop ends (the home screen and the tray read the last two too).
  struct Proxies {
    std::unique_ptr<app::features::proxy::ProxyRepositoryImpl> repository;
    std::unique_ptr<app::features::proxy::ProxiesSortNotifier> sort;
    std::unique_ptr<app::features::proxy::ProxiesOverviewProvider> overview;
    std::unique_ptr<app::features::proxy::ActiveProxyNotifier> active;
    std::unique_ptr<app::features::connection::check::ConnectionCheckProvider> check;
  } proxies;
  std::unique_ptr<app::features::profile::add::ProfileAdding> profile_adding;
  std::unique_ptr<app::features::profile::update::ForegroundProfilesUpdateNotifier>
      profiles_update;
  std::unique_ptr<app::features::profile::screens::ProfileScreens> profile_screens;
  std::unique_ptr<app::features::stats::Statistics> statistics;
  std::unique_ptr<app::features::system_tray::SystemTray> system_tray;
  std::unique_ptr<app::features::home::HomeScreen> home_screen;
  // The window as the tray step finds it: an exit during start-up may have ended it already.
  QPointer<QQuickWindow> tray_window = main_window;
  app::bootstrap::RunOptions options;
  options.prepare_steps = [&](app::bootstrap::AppContainer& container,
                              app::bootstrap::StartUpSteps& steps) {
    // The application's runner names its own version; the process carries the host's.
    QApplication::setApplicationVersion(kVersion);
    steps.window_controller = [&]() -> QCoro::Task<tarvex::Status> {
      const auto& store = container.sharedPreferences();
      if (!store.ok()) co_return store.error();
      preferences = std::make_unique<app::core::preferences::Preferences>(*store);
      auto core = container.coreService();
      if (!core.ok()) co_return core.error();
      app::quarnvpncore::QuarnVPNCoreService* service = *core;
      window::ExitServices exit_services;
      exit_services.prepare_for_exit = [service] { service->PrepareForExit(); };
      exit_services.stop = [service]() -> QCoro::Task<std::optional<QString>> {
        const app::quarnvpncore::FailureText failure = co_await service->Stop();
        if (!failure) co_return std::nullopt;
        co_return QString::fromStdString(*failure);
      };
      exit_services.close_bridge = [service] {
        app::core::logger::RunDetached(CloseBridgeDetached(*service));
      };
      exit_services.remove_tray_icon = [&tray] { tray.remove(); };
      exit_services.remove_tray_icon = [&tray, &system_tray] {
        tray.remove();
        if (system_tray) system_tray->Remove();
      };
      window::WindowNotifier::Options notifier_options;
      notifier_options.preferences = preferences.get();
      notifier_options.window = &window_control;
      notifier_options.dialogs = &dialogs;
      notifier_options.exit_services = std::move(exit_services);
      notifier = std::make_unique<window::WindowNotifier>(std::move(notifier_options));
      dialogs.set_notifier(notifier.get());
      QPointer<QQuickWindow> root = main_window;
      wrapper = std::make_unique<window::WindowWrapper>(
          *notifier, window_control, *preferences, &dialogs,
          [root] { return root && root->property("interfaceBuilt").toBool(); });
      // The shell's services, then its root inside the window.
      app::features::app::ShellServices shell;
      shell.store = *store;
      shell.preferences = preferences.get();
      shell.core_init = [service] { app::core::logger::RunDetached(InitDetached(*service)); };
      auto has_any_profile = container.hasAnyProfile();
      if (has_any_profile.ok()) {
        app::features::profile::data::HasAnyProfile* has = *has_any_profile;
        shell.watch_has_any_profile = [has](std::function<void(bool)> listener) {
          app::core::logger::RunDetached(has->Start(std::move(listener)));
        };
      }
      app::features::app::SetUpShell(shell);
      // The screens that plug into the shell: preference rows and their dialogs, the intro
      // page, the logs and about pages.
      app::features::settings::widget::SetUpPreferenceRows(*preferences);
      app::features::intro::IntroServices intro;
      if (auto options = container.configOptions(); options.ok()) intro.options = *options;
      if (auto locale = container.localePreferences(); locale.ok()) intro.locale = *locale;
      if (auto translations = container.translations(); translations.ok()) {
        intro.translations = *translations;
      }
      intro.intro_completed = &preferences->introCompleted();
      intro.analytics = &container.analyticsController();
      if (auto port = container.mixedPort(); port.ok()) {
        auto* mixed = *port;
        intro.proxy_port = [mixed] { return static_cast<int>(mixed->Read()); };
      }
      app::features::intro::SetUpIntro(std::move(intro));
      // The settings home, the quick-settings sheet and the section screens.
      if (auto config = container.configOptions(); config.ok()) {
        namespace settings = app::features::settings;
        auto translations = container.translations();
        std::function<std::shared_ptr<const app::core::localization::Translations>()> texts;
        if (translations.ok()) {
          auto* provider = *translations;
          texts = [provider] { return provider->root(); };
        }
        settings::overview::QuickSettingsServices quick;
        quick.options = *config;
        quick.translations = texts;
        settings::overview::SetUpSettingsHome({nullptr, nullptr, texts}, std::move(quick));
        // The home's menu runs the options notifier's import, export and reset.
        if (auto operations = container.settingsMenuOperations(); operations.ok()) {
          settings::overview::SettingsHome::Instance()->Bind({*operations, nullptr, texts});
        }
        debug_mode = std::make_unique<app::core::preferences::DebugModeNotifier>(
            *store, container.environment().value_or(app::core::app_info::Environment::kProd) ==
                        app::core::app_info::Environment::kDev);
        settings::overview::sections::SettingsScreensServices screens;
        screens.options = *config;
        screens.preferences = preferences.get();
        screens.debug_mode = debug_mode.get();
        screens.auto_start = auto_start.get();
        screens.translations = texts;
        // The run's one WARP generation, which the terms consent of a connect shares.
        if (auto warp = container.warpOption(); warp.ok()) {
          std::shared_ptr<settings::notifier::warp_option::WarpOptionNotifier> shared(
              std::shared_ptr<void>(), *warp);
          screens.make_warp_option = [shared] { return shared; };
        }
        settings::overview::sections::SetUpSettingsScreens(std::move(screens));
        // The per-app proxy page under the route options.
        (void)container.perAppProxyPage(*preferences);
      }
      // The add sheet and the free list over the profile repository, registered as the sheet
      // "addProfile" and the dialog "freeProfileConsent".
      if (auto actions = container.profileActions(); actions.ok()) {
        app::features::profile::add::ProfileAdding::Services adding;
        adding.profiles = *actions;
        adding.client = *container.httpClient();
        if (auto translations = container.translations(); translations.ok()) {
          adding.translations = (*translations)->root();
        }
        if (!adding.translations) {
          adding.translations = app::core::localization::Translations::CreateEnglish();
        }
        auto* config = *container.configOptions();
        adding.region = [config] {
          return QString::fromStdString(
              app::features::settings::model::NameOf(config->region().Read()));
        };
        if (auto locale = container.localePreferences(); locale.ok()) {
          auto* state = *locale;
          adding.locale = [state] {
            return QString::fromUtf8(
                app::core::localization::AppLocaleName(state->state()).data());
          };
        }
        profile_adding =
            std::make_unique<app::features::profile::add::ProfileAdding>(std::move(adding));
      }
      // The profiles screen and sheet and the profile details page over the profile
      // repository, the update states and the connection's abort; their states end with the
      // loop, before the holders they read.
      if (auto repository = container.profileRepository(); repository.ok()) {
        app::features::profile::screens::ProfileScreensServices screens;
        screens.repository = *repository;
        if (auto connection = container.connectionNotifier(); connection.ok()) {
          auto* abort = *connection;
          screens.abort_connection = [abort] { return abort->AbortConnection(); };
        }
        if (auto updates = container.updateProfileNotifiers(); updates.ok()) {
          screens.updates = *updates;
        }
        screens.update_all = [&profiles_update] {
          if (profiles_update) profiles_update->trigger();
        };
        if (auto translations = container.translations(); translations.ok()) {
          screens.translations = (*translations)->root();
        }
        if (!screens.translations) {
          screens.translations = app::core::localization::Translations::CreateEnglish();
        }
        profile_screens = std::make_unique<app::features::profile::screens::ProfileScreens>(
            std::move(screens));
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                         [&profile_screens] { profile_screens->End(); });
      }
      app::features::log::RegisterLogsPage();
      app::features::about::RegisterAboutPage();
      if (const auto& info = container.appInfo(); info.ok()) {
        app::features::about::AboutBinding about;
        about.info = *info;
        if (const auto& dirs = container.appDirectories(); dirs.ok()) {
          about.working_dir = dirs->working_dir;
        }
        about.executable_folder = QCoreApplication::applicationDirPath();
        about.assets_root = app::features::about::BuiltInAssetsRoot();
        if (auto locale = container.localePreferences(); locale.ok()) {
          about.locale = QString::fromUtf8(
              app::core::localization::AppLocaleName((*locale)->state()).data());
        }
        about.launcher = app::utils::UriLauncher::Platform();
        app::features::about::AboutPageModel::Bind(std::move(about));
      }
      // The connection side, reached by the root's connection wrapper, the home screen and
      // the tray through the QML singleton Connection.
      if (auto connection = container.connectionWrapper(); connection.ok()) {
        app::features::connection::ConnectionModel::Bind(*connection);
      }
      app::features::home::RegisterHomePage();
      app::features::proxy::RegisterProxiesPage();
      if (auto connection = container.connectionNotifier(); connection.ok()) {
        namespace proxy = app::features::proxy;
        proxies.repository = std::make_unique<proxy::ProxyRepositoryImpl>(*service);
        proxies.sort = std::make_unique<proxy::ProxiesSortNotifier>(*store);
        proxy::ProxiesOverviewDependencies overview;
        overview.repository = proxies.repository.get();
        overview.connection = *connection;
        overview.sort = proxies.sort.get();
        overview.restart_signal = &container.coreRestartSignal();
        proxies.overview =
            std::make_unique<proxy::ProxiesOverviewProvider>(std::move(overview), container.clock());
        proxy::ActiveProxyDependencies active;
        active.repository = proxies.repository.get();
        active.connection = *connection;
        active.restart_signal = &container.coreRestartSignal();
        active.clock = &container.clock();
        proxies.active = std::make_unique<proxy::ActiveProxyNotifier>(std::move(active));
        if (auto config = container.configOptions(); config.ok()) {
          app::features::connection::check::ConnectionCheckDependencies check;
          check.connection = *connection;
          check.repository = proxies.repository.get();
          check.active_proxy = proxies.active.get();
          check.options = *config;
          check.clock = &container.clock();
          proxies.check =
              std::make_unique<app::features::connection::check::ConnectionCheckProvider>(
                  std::move(check));
        }
        std::shared_ptr<const app::core::localization::Translations> texts;
        if (auto translations = container.translations(); translations.ok()) {
          texts = (*translations)->root();
        }
        proxy::ProxiesPageModel::Bind(proxies.overview.get(), texts);
      }
      // The home screen's sources: the connection, the check, the active proxy and profile.
      {
        app::features::home::HomeScreenServices home;
        if (auto connection = container.connectionNotifier(); connection.ok()) {
          home.connection = *connection;
        }
        home.check = proxies.check.get();
        home.active_proxy = proxies.active.get();
        if (auto active = container.activeProfile(); active.ok()) home.active_profile = *active;
        home.store = *store;
        if (auto translations = container.translations(); translations.ok()) {
          home.translations = *translations;
        }
        home_screen = std::make_unique<app::features::home::HomeScreen>(std::move(home));
      }
      // The statistics of the desktop rail's panel, following the connection's running state.
      if (auto connection = container.connectionWrapper(); connection.ok()) {
        app::features::connection::ConnectionNotifier* running = &(*connection)->notifier();
        statistics = std::make_unique<app::features::stats::Statistics>(
            *service, *store, [running] { return running->service_running(); },
            container.clock());
        QObject::connect(running, &app::features::connection::ConnectionNotifier::
                                      serviceRunningChanged,
                         running, [&statistics](bool up) {
                           if (statistics) statistics->provider().OnServiceRunningChanged(up);
                         });
      }
      if (root) root->setProperty("shellReady", true);
      auto start = notifier->Start();
      co_await std::move(start);
      co_return tarvex::Ok();
    };
    // The core's set-up; it reports its own failures (log, toast) and never ends start-up.
    steps.quarnvpn_core = [&container]() -> QCoro::Task<tarvex::Status> {
      auto core = container.coreService();
      if (!core.ok()) co_return core.error();
      co_await (*core)->Init();
      co_return tarvex::Ok();
    };
    // The logs screen's repository (its files emptied for this run) and its provider.
    steps.logs_repository = [&container, &logs]() -> QCoro::Task<tarvex::Status> {
      auto core = container.coreService();
      if (!core.ok()) co_return core.error();
      const auto& dirs = container.appDirectories();
      if (!dirs.ok()) co_return dirs.error();
      const auto paths = app::features::log::LogPathResolver::FromDirectories(*dirs);
      logs.repository = std::make_unique<app::features::log::LogRepositoryImpl>(**core, paths);
      if (auto failure = logs.repository->Init()) {
        co_return tarvex::Error::New("logs repository: " + failure->ToString());
      }
      logs.provider = std::make_unique<app::features::log::LogsOverviewProvider>(
          *logs.repository, &container.coreRestartSignal(), container.clock());
      app::features::log::LogsPageModel::Bind(logs.provider.get(), paths);
      co_return tarvex::Ok();
    };
    // The profile repository's folder, then the background refresh of remote profiles, which
    // runs once the introduction is done.
    steps.profile_repository = [&]() -> QCoro::Task<tarvex::Status> {
      auto repository = container.profileRepository();
      if (!repository.ok()) co_return repository.error();
      if (auto failure = co_await (*repository)->init()) {
        co_return tarvex::Error::New("profile repository: " + failure->ToString());
      }
      auto deps = container.profileUpdateDependencies();
      if (!deps.ok()) co_return deps.error();
      if (!preferences) preferences = std::make_unique<app::core::preferences::Preferences>(
          *container.sharedPreferences());
      profiles_update =
          std::make_unique<app::features::profile::update::ForegroundProfilesUpdateNotifier>(
              std::move(*deps), *container.sharedPreferences(), preferences->introCompleted());
      co_return tarvex::Ok();
    };
    // The active profile of the profile table, which the connection follows.
    steps.active_profile = [&container]() -> QCoro::Task<tarvex::Status> {
      auto active = container.activeProfile();
      if (!active.ok()) co_return active.error();
      co_await (*active)->Start();
      co_return tarvex::Ok();
    };
    // Start at login: the entry's state, re-read every 15 minutes.
    steps.auto_start_service = [&container, &auto_start]() -> QCoro::Task<tarvex::Status> {
      auto started = app::features::auto_start::AutoStartNotifier::Start(
          app::features::auto_start::XdgAutoStart(
              app::features::auto_start::AutoStartSetup::ForRunningApplication("QuarnVPN")),
          container.clock());
      if (!started.ok()) co_return started.error();
      auto_start = std::move(*started);
      app::features::settings::overview::sections::SettingsScreens::Instance()->BindAutoStart(
          auto_start.get());
      co_return tarvex::Ok();
    };
    steps.show_window_inactive = [&]() -> tarvex::Status {
      if (notifier) notifier->show(false);
      return tarvex::Ok();
    };
    // The tray icon: the connection's state, its menu, and show or hide on a click.
    steps.system_tray = [&]() -> QCoro::Task<tarvex::Status> {
      namespace tray_ns = app::features::system_tray;
      // An exit that ended the window during start-up has taken the tray's place away too.
      if (!tray_window) co_return tarvex::Ok();
      tray_ns::SystemTrayServices services;
      if (auto connection = container.connectionWrapper(); connection.ok()) {
        services.connection = &(*connection)->notifier();
      }
      if (auto config = container.configOptions(); config.ok()) services.options = *config;
      services.check = proxies.check.get();
      if (auto translations = container.translations(); translations.ok()) {
        services.translations = *translations;
      }
      services.platform_dark = [] { return app::core::theme::Theme::Instance()->platformDark(); };
      services.show_or_hide = [&notifier] {
        if (notifier) notifier->showOrHide();
      };
      services.exit = [&notifier] {
        if (notifier) notifier->requestExit();
      };
      system_tray = std::make_unique<tray_ns::SystemTray>(std::move(services));
      system_tray->Start();
      co_return tarvex::Ok();
    };
  };
  options.run_ui = [&proxies, &profiles_update, &profile_adding](
                       app::bootstrap::AppContainer& container) {
    (void)QApplication::exec();
    // The proxies' holders read the container's connection notifier: they go first.
    app::features::proxy::ProxiesPageModel::Bind(nullptr, nullptr);
    proxies.check.reset();
    proxies.active.reset();
    proxies.overview.reset();
    proxies.sort.reset();
    proxies.repository.reset();
    // The profile parts read the container's holders: they go first.
    profiles_update.reset();
    profile_adding.reset();
    // The window is gone; the core's bridge and server close before the process ends (a close
    // the exit started is joined), so no thread of the core library outlives the loop.
    if (auto core = container.coreService(); core.ok()) (void)QCoro::waitFor((*core)->CloseBridge());
    WaitForThreadsToSettle();
    return 0;
  };
  // The home screen, the tray and the statistics listen to the container's options and
  // connection: they go before it does.
  options.run_ui = [run_ui = std::move(options.run_ui), &system_tray, &statistics,
                    &home_screen](app::bootstrap::AppContainer& container) {
    const int ui_code = run_ui(container);
    home_screen.reset();
    system_tray.reset();
    statistics.reset();
    return ui_code;
  };
  const int code = app::bootstrap::RunApp(argc, argv, std::move(options));
  system_tray.reset();
  statistics.reset();
  app::features::log::LogsPageModel::Bind(nullptr, std::nullopt);
  logs.provider.reset();
  logs.repository.reset();
  auto_start.reset();
  wrapper.reset();
  notifier.reset();
  if (instance) instance->Close();
  return code;
}

}  // namespace host

extern "C" __attribute__((visibility("default"))) int quarnvpn_host_main(int argc, char** argv) {
  return host::RunHost(argc, argv);
}
