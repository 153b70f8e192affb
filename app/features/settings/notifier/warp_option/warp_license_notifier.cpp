/*
 * Loads the stored consent once at construction, asks for it through the injected dialog or else
 * the shared dialog service, and records an agreement.
 */
#include "app/features/settings/notifier/warp_option/warp_license_notifier.h"

#include <utility>

#include "app/core/router/dialog/dialog_notifier.h"

namespace app::features::settings::notifier::warp_option {

WarpLicenseNotifier::WarpLicenseNotifier(WarpLicenseDependencies deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      stored_(core::preferences::PreferencesProvider<bool>::Create(deps_.store, kConsentKey,
                                                                   false)),
      consent_(stored_->Read()) {}

QCoro::Task<bool> WarpLicenseNotifier::ShowDialog() {
  if (deps_.show_dialog) co_return co_await deps_.show_dialog();
  co_return co_await core::router::dialog::DialogNotifier::Instance()->ShowWarpLicense();
}

// The consent is stored before the generation starts, so it is kept if that fails. `consent_`
// changes only after the wait, and a repeated agreement emits no second signal.
QCoro::Task<void> WarpLicenseNotifier::Agree() {
  stored_->Notifier().Update(true);
  if (deps_.gen_warps) co_await deps_.gen_warps(false);
  if (!consent_) {
    consent_ = true;
    emit consentChanged();
  }
}

}  // namespace app::features::settings::notifier::warp_option
