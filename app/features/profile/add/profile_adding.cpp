#include "app/features/profile/add/profile_adding.h"

#include "app/core/notification/toasts.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/profile/add/add_profile_services.h"

namespace app::features::profile::add {
namespace {

using core::router::dialog::DialogNotifier;

}  // namespace

ProfileAdding::ProfileAdding(Services services) {
  AddProfileDependencies add;
  add.profiles = services.profiles;
  add.translations = services.translations;
  add.show_success_toast = [](const QString& text) {
    core::notification::InAppNotificationController::Instance()->showSuccessToast(text);
  };
  add.show_alert = [](core::notification::ErrorPair pair) -> QCoro::Task<void> {
    co_await DialogNotifier::Instance()->ShowCustomAlertFromErr(std::move(pair));
  };
  add.confirm = [](QString title, QString message) -> QCoro::Task<bool> {
    co_return co_await DialogNotifier::Instance()->ShowConfirmation(std::move(title),
                                                                     std::move(message));
  };
  notifier_ = std::make_unique<AddProfileNotifier>(std::move(add));

  FreeProfilesDependencies free;
  free.client = services.client;
  free.translations = services.translations;
  free.region = std::move(services.region);
  free.locale = std::move(services.locale);
  free.show_consent = [](QString title, QString text) -> QCoro::Task<bool> {
    co_return co_await DialogNotifier::Instance()->ShowFreeProfileConsent(std::move(title),
                                                                           std::move(text));
  };
  free.add = notifier_.get();
  free_profiles_ = std::make_unique<FreeProfilesNotifier>(std::move(free));

  AddProfileServices::Instance()->Bind(notifier_.get(), free_profiles_.get(),
                                       services.translations);
  RegisterAddProfileComponents(*core::router::bottom_sheets::BottomSheetsNotifier::Instance(),
                               *DialogNotifier::Instance());
}

ProfileAdding::~ProfileAdding() {
  AddProfileServices::Instance()->Bind(nullptr, nullptr, nullptr);
}

}  // namespace app::features::profile::add
