#pragma once

// The WARP terms as the connect flow asks them: the stored consent (preference
// "warp-consent-given"), the terms dialog of the dialog service, and the agreement, which stores
// the consent and then runs what WARP needs after it (its credentials), when given.

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/preferences_notifier.h"
#include "app/core/preferences/preferences_store.h"
#include "app/domain/vpn/vpn_repository.h"

namespace app::infrastructure::vpn {

class PreferenceWarpTerms : public domain::vpn::WarpTerms {
 public:
  static constexpr char kConsentKey[] = "warp-consent-given";

  // `show_dialog` null: the dialog service's WARP terms dialog.
  PreferenceWarpTerms(std::shared_ptr<core::preferences::PreferencesStore> store,
                      std::function<QCoro::Task<bool>()> show_dialog = {},
                      std::function<QCoro::Task<void>()> after_agree = {});

  bool ConsentGiven() override { return consent_->Read(); }
  QCoro::Task<bool> ShowDialog() override;
  QCoro::Task<void> Agree() override;

 private:
  std::unique_ptr<core::preferences::PreferencesProvider<bool>> consent_;
  std::function<QCoro::Task<bool>()> show_dialog_;
  std::function<QCoro::Task<void>()> after_agree_;
};

}  // namespace app::infrastructure::vpn
