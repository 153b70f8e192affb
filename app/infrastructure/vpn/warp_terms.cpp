/*
 * Keeps the WARP consent as a boolean preference that reads false until agreed, and puts the
 * caller's dialog, when one is given, in place of the dialog service's.
 */
#include "app/infrastructure/vpn/warp_terms.h"

#include <utility>

#include "app/core/router/dialog/dialog_notifier.h"

namespace app::infrastructure::vpn {

PreferenceWarpTerms::PreferenceWarpTerms(std::shared_ptr<core::preferences::PreferencesStore> store,
                                         std::function<QCoro::Task<bool>()> show_dialog,
                                         std::function<QCoro::Task<void>()> after_agree)
    : consent_(core::preferences::PreferencesProvider<bool>::Create(std::move(store), kConsentKey,
                                                                   false)),
      show_dialog_(std::move(show_dialog)),
      after_agree_(std::move(after_agree)) {}

QCoro::Task<bool> PreferenceWarpTerms::ShowDialog() {
  // The answer is only passed on: a true stores nothing until `Agree` is called.
  if (show_dialog_) co_return co_await show_dialog_();
  co_return co_await core::router::dialog::DialogNotifier::Instance()->ShowWarpLicense();
}

QCoro::Task<void> PreferenceWarpTerms::Agree() {
  consent_->Notifier().Update(true);
  // The consent update is issued before the follow-up is awaited.
  if (after_agree_) co_await after_agree_();
}

}  // namespace app::infrastructure::vpn
