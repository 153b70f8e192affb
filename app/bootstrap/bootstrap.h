#pragma once

// The start-up sequence (`lazyBootstrap`): console logging, the global error hooks, then the
// named steps in a fixed order, each awaited before the next, with their log lines and timing.
// A failing step ends start-up with its error, except the safe steps ("active profile",
// "system tray"), which get one second and whose failures are logged and ignored.
//
// The work of the steps that later parts own (preferences, window, start at login, logs
// repository, profiles, translations, core, tray) comes in through `StartUpSteps`; a step left
// empty succeeds at once. Runs on the UI thread; every time limit runs on the container's clock.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/bootstrap/app_container.h"
#include "app/core/logger/logger.h"
#include "tarvex/common/error.h"

namespace app::bootstrap {

using Step = std::function<QCoro::Task<tarvex::Status>()>;

struct StartUpSteps {
  Step preferences;
  Step preferences_migration;
  std::function<bool()> debug_mode;    // the preference "debug_mode"; off when empty
  Step window_controller;              // restores the window, shows it unless silent start
  std::function<bool()> silent_start;  // the preference "silent_start"; off when empty
  std::function<tarvex::Status()> show_window_inactive;
  Step auto_start_service;
  Step logs_repository;
  Step profile_repository;  // empty: makes sure the `configs` folder exists in the working folder
  Step translations;
  Step active_profile;
  Step quarnvpn_core;
  Step system_tray;
};

class Bootstrap {
 public:
  Bootstrap(AppContainer& container, StartUpSteps steps);

  // The whole sequence; the first failure of a step that may not fail ends it.
  QCoro::Task<tarvex::Status> LazyBootstrap();

  // `_init`: logs "initializing [<name>]", runs `step` (waiting at most `timeout` when given; the
  // step itself is not cancelled), logs "[<name>] initialized in <n>ms" (debug) or
  // "[<name>] error initializing" (error, with the error) and yields the step's outcome.
  QCoro::Task<tarvex::Status> Init(std::string name, Step step,
                                   std::optional<std::chrono::milliseconds> timeout = {});
  // `_safeInit`: `Init` with one second; failures are swallowed once logged.
  QCoro::Task<void> SafeInit(std::string name, Step step);

 private:
  int64_t MillisSince(std::chrono::microseconds start) const;

  AppContainer& container_;
  StartUpSteps steps_;
  core::logger::Logger log_{"bootstrap"};
};

// Runs the start-up sequence to its end in an event loop of its own and yields its outcome.
// `QCoreApplication::exit` ends every running loop, this one too: a quit asked for while start-up
// runs (the window's end under the guarded exit) does not cut start-up short. The remaining steps
// still run, and the quit, with its code, is handed on to the next loop the caller runs.
tarvex::Status RunToEnd(QCoro::Task<tarvex::Status> start_up);

}  // namespace app::bootstrap
