#pragma once

// The one-time migration of preference files written by older versions, run by start-up before
// any preference is read. `preferences_version` (absent: 0) advances after each finished step.

#include <memory>

#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_store.h"
#include "tarvex/common/error.h"

namespace app::core::preferences {

class PreferencesVersion1Migration : public logger::InfraLogger {
 public:
  explicit PreferencesVersion1Migration(std::shared_ptr<PreferencesStore> store)
      : InfraLogger("PreferencesVersion1Migration"), store_(std::move(store)) {}
  tarvex::Status Migrate();

 private:
  std::shared_ptr<PreferencesStore> store_;
};

class PreferencesMigration : public logger::InfraLogger {
 public:
  static constexpr int64_t kLatestVersion = 1;

  explicit PreferencesMigration(std::shared_ptr<PreferencesStore> store)
      : InfraLogger("PreferencesMigration"), store_(std::move(store)) {}
  tarvex::Status Migrate();

 private:
  std::shared_ptr<PreferencesStore> store_;
};

}  // namespace app::core::preferences
