#pragma once

// `ProfileAdding`: the add sheet's parts as the application runs them: the add notifier and the
// free profile list over the profile repository and the shared HTTP client, reporting through
// the shell's toasts and dialogs, bound for the sheet's QML, with the sheet and the consent
// dialog registered under their names. One per application; built at start-up.

#include <QString>

#include <functional>
#include <memory>

#include "app/core/http_client/http_client.h"
#include "app/core/localization/translations.h"
#include "app/features/profile/add/add_profile_notifier.h"
#include "app/features/profile/add/free_profiles.h"
#include "app/features/profile/add/profile_actions.h"

namespace app::features::profile::add {

class ProfileAdding {
 public:
  struct Services {
    ProfileActions* profiles = nullptr;
    core::http_client::DioHttpClient* client = nullptr;
    std::shared_ptr<const core::localization::Translations> translations;
    std::function<QString()> region;  // the region option's name
    std::function<QString()> locale;  // the application's language
  };

  explicit ProfileAdding(Services services);
  ~ProfileAdding();

  AddProfileNotifier& notifier() { return *notifier_; }
  FreeProfilesNotifier& free_profiles() { return *free_profiles_; }

 private:
  std::unique_ptr<AddProfileNotifier> notifier_;
  std::unique_ptr<FreeProfilesNotifier> free_profiles_;
};

}  // namespace app::features::profile::add
