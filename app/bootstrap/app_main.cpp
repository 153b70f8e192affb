/*
 * Builds the container, fills the start-up steps the caller left empty, runs start-up to its end
 * and then hands the container to the user interface. The default steps are closures that hold the
 * container by reference and read its stores only when start-up calls them, so the container has
 * to outlive the run. The exported entry makes the Qt application object itself and passes a
 * `run_ui` that runs the Qt event loop.
 */
#include "app/bootstrap/app_main.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <memory>

#include "app/core/localization/qml/tr.h"
#include "app/core/logger/logger_controller.h"
#include "app/core/logger/sensitive_log.h"
#include "app/core/preferences/preferences.h"
#include "app/core/preferences/preferences_migration.h"

namespace app::bootstrap {

namespace {

// The preference steps over the container's store, for the steps the caller left empty.
void FillPreferenceSteps(AppContainer& container, StartUpSteps& steps) {
  using core::preferences::PreferencesStore;
  if (!steps.preferences) {
    steps.preferences = [&container]() -> QCoro::Task<tarvex::Status> {
      const auto& store = container.sharedPreferences();
      co_return store.ok() ? tarvex::Ok() : tarvex::Status(store.error());
    };
  }
  if (!steps.preferences_migration) {
    steps.preferences_migration = [&container]() -> QCoro::Task<tarvex::Status> {
      const auto& store = container.sharedPreferences();
      // Checked again although the "preferences" step comes first: a caller may have replaced that
      // step, so its success does not prove that this store opened.
      if (!store.ok()) co_return store.error();
      co_return core::preferences::PreferencesMigration(*store).Migrate();
    };
  }
  if (!steps.debug_mode) {
    steps.debug_mode = [&container] {
      const auto& store = container.sharedPreferences();
      auto environment = container.environment();
      // An environment that is an error counts as not development; with the `kProd` container of
      // `RunApp` this is false.
      const bool development =
          environment.ok() && *environment == core::app_info::Environment::kDev;
      // The left side guards the dereference. A bool cannot carry the store's error, so a failed
      // store reads as debug mode off.
      return store.ok() && core::preferences::DebugModeNotifier(*store, development).state();
    };
  }
  if (!steps.silent_start) {
    steps.silent_start = [&container] {
      const auto& store = container.sharedPreferences();
      return store.ok() && core::preferences::Preferences(*store).silentStart().Read();
    };
  }
}

// The run's locale state and its first root, bound to the QML `Tr`, which then follows them.
QCoro::Task<tarvex::Status> BindTranslations(AppContainer& container) {
  auto locale = container.localePreferences();
  if (!locale.ok()) co_return locale.error();
  auto provider = container.translations();
  if (!provider.ok()) co_return provider.error();
  // The bind waits for this, so `Tr` is not handed a provider whose first root is still to come.
  co_await (*provider)->Ready();
  core::localization::qml::Tr::Bind(*locale, *provider);
  co_return tarvex::Ok();
}

// `step` is taken by value: the coroutine keeps it in its own frame, so it is still there after
// the bind has suspended.
QCoro::Task<tarvex::Status> BindTranslationsThen(AppContainer& container, Step step) {
  (void)co_await BindTranslations(container);
  co_return co_await step();
}

// The texts' step. The screens are built in the window step, which comes earlier: the texts are
// bound before it too, so its first frame shows the stored locale (a failure there is left to
// this step to report).
void FillTranslationsStep(AppContainer& container, StartUpSteps& steps) {
  // A caller with its own texts step also keeps its window step unwrapped.
  if (steps.translations) return;
  steps.translations = [&container] { return BindTranslations(container); };
  // An empty step succeeds at once. Wrapped, it would be called while empty, throw
  // `std::bad_function_call` and fail start-up.
  if (!steps.window_controller) return;
  // The capture takes the old step out before the slot is assigned, so the wrapper calls the
  // caller's step and not itself.
  steps.window_controller = [&container, window = std::move(steps.window_controller)] {
    return BindTranslationsThen(container, window);
  };
}

}  // namespace

int RunApp(int argc, char** argv, RunOptions options) {
  // Declared before the container, so destroyed after it. Stays null when the caller already made
  // the application object.
  std::unique_ptr<QGuiApplication> owned;
  if (!QCoreApplication::instance()) owned = std::make_unique<QGuiApplication>(argc, argv);
  QCoreApplication::setApplicationName("QuarnVPN");
  QCoreApplication::setApplicationVersion(QUARN_APP_VERSION);

  // The container gets this object's address, so it is declared first and outlives it.
  ProviderEventObserver observer;
  AppContainer container(AppContainer::Options{core::app_info::Environment::kProd, nullptr,
                                               core::directories::QuarnWindowsPaths(), &observer});
  // The order matters: what the caller sets here counts as filled for the defaults, and the texts
  // step can only wrap a window step that is already in place.
  if (options.prepare_steps) options.prepare_steps(container, options.steps);
  FillPreferenceSteps(container, options.steps);
  FillTranslationsStep(container, options.steps);
  Bootstrap bootstrap(container, std::move(options.steps));
  // A quit during start-up is no failure: the status stays ok and the quit ends the loop that
  // `run_ui` starts.
  tarvex::Status status = RunToEnd(bootstrap.LazyBootstrap());
  if (!status.ok()) {
    core::logger::Logger("app").Error("unhandled error: " + status.error().message(),
                                      status.error());
    std::fprintf(stderr, "QuarnVPN: start-up failed: %s\n",
                 core::logger::SensitiveLog::Text(status.error()).c_str());
    return 1;
  }
  // The container is a local, so `run_ui` must be done with it on return.
  return options.run_ui ? options.run_ui(container) : 0;
}

}  // namespace app::bootstrap

// The app's own QML modules are linked in.
Q_IMPORT_QML_PLUGIN(QuarnVPN_CommonPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ThemePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_HapticPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_NotificationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_RouterPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_BottomSheetsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AdaptiveLayoutPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ShortcutPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AppPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_WidgetPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_IntroPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LogPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AboutPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ConnectionPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProxyPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_HomePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_OverviewPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_Settings_SectionsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AddProfilePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_StatsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_PerAppProxyPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfileDetailsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_JsonEditorPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ProfileScreensPlugin)

extern "C" int quarnvpn_app_main(int argc, char** argv) {
  // Made before `RunApp`, which then finds an instance and makes none of its own.
  QGuiApplication application(argc, argv);
  app::bootstrap::RunOptions options;
  options.run_ui = [](app::bootstrap::AppContainer&) {
    // Local to the callback, so the engine is gone before the container is destroyed.
    QQmlApplicationEngine engine;
    app::core::logger::InstallQmlEngineHook(engine);
    return QGuiApplication::exec();
  };
  return app::bootstrap::RunApp(argc, argv, std::move(options));
}
