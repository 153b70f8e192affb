#pragma once

// `WarpOptionNotifier`: the two WARP accounts (WARP and WARP2) generated through the core and
// stored in the connection options, and the state of that generation (loading, data with the
// WARP account's generation log, or the missing-configuration failure). One generation runs at a
// time; a failed one never escapes it and keeps the credentials that were stored before.
//
// `PresentConfigOptionFailure`: the text of an option failure.
//
// Used on the UI thread only.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/settings/data/config_options.h"
#include "app/quarnvpncore/core_service.h"

namespace app::features::settings::notifier::warp_option {

// An option failure as shown: no type, and the message.
struct PresentedFailure {
  std::optional<QString> type;
  QString message;
  friend bool operator==(const PresentedFailure&, const PresentedFailure&) = default;
};
PresentedFailure PresentConfigOptionFailure(const data::ConfigOptionFailure& failure,
                                            const core::localization::Translations& t);

struct WarpOptionDependencies {
  data::ConfigOptions* options = nullptr;
  // The raw store the initial state reads the stored account from.
  std::shared_ptr<core::preferences::PreferencesStore> store;
  quarnvpncore::QuarnVPNCoreService* core = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  // The toast service's error and success toasts when empty.
  std::function<void(const QString&)> show_error_toast{};
  std::function<void(const QString&)> show_success_toast{};
};

class WarpOptionNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
  Q_PROPERTY(QString log READ log NOTIFY stateChanged)

 public:
  enum class Kind { kLoading, kData, kFailure };
  struct State {
    Kind kind = Kind::kFailure;
    QString log;  // with kData
    friend bool operator==(const State&, const State&) = default;
  };

  // Starts from the stored account (`build`).
  explicit WarpOptionNotifier(WarpOptionDependencies deps, QObject* parent = nullptr);

  const State& state() const { return state_; }
  bool loading() const { return state_.kind == Kind::kLoading; }
  bool failed() const { return state_.kind == Kind::kFailure; }
  QString log() const { return state_.log; }

  // Data with no log when an account id and an access token are stored (empty ones count),
  // otherwise the missing-configuration failure.
  State Build();
  // Both accounts, one after the other; nothing while a generation runs.
  QCoro::Task<void> GenWarps(bool show_toast = true);
  // One account each: the generation log, or none when the core call failed (nothing stored).
  QCoro::Task<std::optional<QString>> GenWarpConfig();
  QCoro::Task<std::optional<QString>> GenWarp2Config();

  // For the screens: starts `GenWarps` with its success toast.
  Q_INVOKABLE void genWarps();

 signals:
  void stateChanged();

 private:
  struct Account {
    data::Option<QString>* id;
    data::Option<QString>* token;
    data::Option<QString>* wireguard_config;
  };
  QCoro::Task<std::optional<QString>> Generate(Account account);
  void SetState(State state);

  WarpOptionDependencies deps_;
  State state_;
  core::logger::Logger log_{"WarpOptionNotifier"};
};

}  // namespace app::features::settings::notifier::warp_option
