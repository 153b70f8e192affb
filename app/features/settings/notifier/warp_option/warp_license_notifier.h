#pragma once

// `WarpLicenseNotifier`: the consent to the WARP service's terms as the connect path asks for it.
// The flag lives in the app's preferences ("warp-consent-given", false when absent; neither
// exported nor reset with the options, and never set back to false). Agreeing stores it and has
// both WARP accounts generated, without a success toast.
//
// Used on the UI thread only.

#include <QObject>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/preferences_notifier.h"
#include "app/core/preferences/preferences_store.h"
#include "app/domain/vpn/vpn_repository.h"

namespace app::features::settings::notifier::warp_option {

struct WarpLicenseDependencies {
  std::shared_ptr<core::preferences::PreferencesStore> store;
  // The generation of both accounts (`WarpOptionNotifier::GenWarps`), given the toast flag.
  std::function<QCoro::Task<void>(bool show_toast)> gen_warps{};
  // The dialog service's terms dialog when empty; true when the user agreed.
  std::function<QCoro::Task<bool>()> show_dialog{};
};

class WarpLicenseNotifier : public QObject, public domain::vpn::WarpTerms {
  Q_OBJECT
  Q_PROPERTY(bool consent READ ConsentGiven NOTIFY consentChanged)

 public:
  static constexpr char kConsentKey[] = "warp-consent-given";

  explicit WarpLicenseNotifier(WarpLicenseDependencies deps, QObject* parent = nullptr);

  // The state: the stored consent (`build`).
  bool ConsentGiven() override { return consent_; }
  QCoro::Task<bool> ShowDialog() override;
  // Stores the consent, awaits the generation of both accounts (at once when one already runs)
  // and then sets the state.
  QCoro::Task<void> Agree() override;

 signals:
  void consentChanged();

 private:
  WarpLicenseDependencies deps_;
  std::unique_ptr<core::preferences::PreferencesProvider<bool>> stored_;
  bool consent_ = false;
};

}  // namespace app::features::settings::notifier::warp_option
