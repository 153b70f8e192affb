#pragma once

// The production entry of the application and the runner that tests and tools share.

#include <functional>

#include "app/bootstrap/app_container.h"
#include "app/bootstrap/bootstrap.h"

namespace app::bootstrap {

struct RunOptions {
  StartUpSteps steps;
  // Fills steps that need the container (the host's window step), before the defaults are filled.
  std::function<void(AppContainer&, StartUpSteps&)> prepare_steps;
  // Runs the user interface over the container once start-up is through; its result is the
  // process's exit code. Empty: return 0 at once.
  std::function<int(AppContainer&)> run_ui;
};

// Makes the Qt application object (when none exists yet), the container with environment prod,
// and runs start-up. A start-up that fails is logged on "app" and printed on standard error, and
// the result is 1: no instance without a window keeps running.
int RunApp(int argc, char** argv, RunOptions options);

}  // namespace app::bootstrap

// The entry the host program calls.
extern "C" int quarnvpn_app_main(int argc, char** argv);
