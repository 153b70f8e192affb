#pragma once

// Profile updates: `UpdateProfileNotifier` refreshes one profile on the user's request (one per
// profile id) and reconnects when it was the active one; `ForegroundProfilesUpdateNotifier` is
// the background worker that refreshes the remote profiles that are due, every 15 minutes once
// the introduction is done, and all of them on `trigger`. UI thread only.

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/error_presenter.h"
#include "app/core/preferences/preferences_notifier.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/profile/add/profile_actions.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/profile/update/periodic_scheduler.h"
#include "app/utils/clock.h"
#include "app/utils/dispose_delay.h"

namespace app::features::profile::update {

// What an update asks of the connection: the connection notifier satisfies it.
class ProfileReconnect {
 public:
  virtual ~ProfileReconnect() = default;
  // The active profile now (waits for it to be known).
  virtual QCoro::Task<std::optional<model::ProfileEntity>> ActiveProfile() = 0;
  // Restarts a running connection with the profile.
  virtual QCoro::Task<void> Reconnect(std::optional<model::ProfileEntity> profile) = 0;
};

// `ProfileReconnect` over the application's connection notifier and its active profile, whose
// packages this one does not depend on: the shell instantiates it with the objects it holds
// (`Reconnect(optional<ProfileEntity>)` of the one, `Load()` of the other).
template <class Connection, class ActiveSource>
class ConnectionReconnect : public ProfileReconnect {
 public:
  ConnectionReconnect(Connection& connection, ActiveSource& active)
      : connection_(connection), active_(active) {}
  QCoro::Task<std::optional<model::ProfileEntity>> ActiveProfile() override {
    co_return co_await active_.Load();
  }
  QCoro::Task<void> Reconnect(std::optional<model::ProfileEntity> profile) override {
    co_await connection_.Reconnect(std::move(profile));
  }

 private:
  Connection& connection_;
  ActiveSource& active_;
};

struct UpdateDependencies {
  add::ProfileActions* profiles = nullptr;
  ProfileReconnect* connection = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  std::function<void(const QString&)> show_success_toast;
  std::function<void(const QString&)> show_error_toast;
  std::function<QCoro::Task<void>(core::notification::ErrorPair)> show_alert;
  std::function<void()> haptic;  // a light impact; null: none
  utils::Clock* clock = nullptr;  // null: the system clock
  // The local wall time; null: the computer's.
  std::function<QDateTime()> wall_clock;
};

class UpdateProfileNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)

 public:
  enum class State { kIdle, kLoading, kSuccess, kError };

  UpdateProfileNotifier(std::string id, const UpdateDependencies& dependencies,
                        QObject* parent = nullptr);
  ~UpdateProfileNotifier() override { *alive_ = false; }

  const std::string& id() const { return id_; }
  State state() const { return state_; }
  bool loading() const { return state_ == State::kLoading; }
  const std::optional<model::ProfileFailure>& failure() const { return failure_; }

  // Ignored while a refresh of this notifier runs.
  QCoro::Task<void> UpdateProfile(model::RemoteProfileEntity profile);

 signals:
  void stateChanged();

 private:
  std::string id_;
  const UpdateDependencies& deps_;
  State state_ = State::kIdle;
  std::optional<model::ProfileFailure> failure_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The update notifiers by profile id, each kept 60 s after its last viewer.
class UpdateProfileNotifiers {
 public:
  explicit UpdateProfileNotifiers(UpdateDependencies dependencies)
      : deps_(std::move(dependencies)) {}

  // The notifier of the id, made when there is none; the viewer counts until `Release`.
  UpdateProfileNotifier& Acquire(const std::string& id);
  void Release(const std::string& id);
  UpdateProfileNotifier* Find(const std::string& id) const;

 private:
  struct Entry {
    std::unique_ptr<UpdateProfileNotifier> notifier;
    std::unique_ptr<utils::DisposeDelay> keep_alive;
  };
  UpdateDependencies deps_;
  std::map<std::string, Entry> entries_;
};

class ForegroundProfilesUpdateNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  struct Outcome {
    std::string name;
    bool success = false;
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };
  static constexpr const char* kLastCheckKey = "profiles_update_check";

  ForegroundProfilesUpdateNotifier(UpdateDependencies dependencies,
                                   std::shared_ptr<core::preferences::PreferencesStore> store,
                                   core::preferences::PreferencesProvider<bool>& intro_completed,
                                   QObject* parent = nullptr);
  ~ForegroundProfilesUpdateNotifier() override;

  // The outcome of the last profile the worker refreshed.
  const std::optional<Outcome>& state() const { return state_; }
  const PeriodicScheduler* scheduler() const { return scheduler_.get(); }

  // Refreshes every remote profile now.
  Q_INVOKABLE void trigger();
  // One run of the worker.
  QCoro::Task<tarvex::Status> UpdateProfiles();

 signals:
  void stateChanged();

 private:
  void Build(bool intro_completed);
  void SetState(Outcome outcome);

  UpdateDependencies deps_;
  std::shared_ptr<core::preferences::PreferencesStore> store_;
  std::unique_ptr<PeriodicScheduler> scheduler_;
  bool forced_ = false;
  int cycle_ = 0;
  std::optional<Outcome> state_;
  core::preferences::PreferencesProvider<bool>::Subscription intro_subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::profile::update
