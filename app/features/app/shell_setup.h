#pragma once

// What the root needs of the run before its QML is loaded: Qt's Material style, the stored
// theme mode and haptic state, the intro preference behind the redirect, the experimental
// notice's preference, and the core's set-up on `resumed`.

#include <functional>
#include <memory>

#include "app/core/preferences/preferences.h"
#include "app/core/preferences/preferences_store.h"

namespace app::features::app {

struct ShellServices {
  std::shared_ptr<core::preferences::PreferencesStore> store;
  // Kept alive by the caller for the life of the interface.
  core::preferences::Preferences* preferences = nullptr;
  // The core service's `init`, run on each `resumed`; for the core facade:
  // `[&core] { logger::RunDetached(core.Init()); }`.
  std::function<void()> core_init;
  // Starts the profile table's presence stream with the listener the route table follows; for
  // the profile store: `[&has](auto listener) { logger::RunDetached(has.Start(listener)); }`.
  std::function<void(std::function<void(bool)>)> watch_has_any_profile;
};

// Call once, before the root's QML is loaded.
void SetUpShell(const ShellServices& services);

}  // namespace app::features::app
