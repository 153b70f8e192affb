/*
 * Refreshes remote profiles through upsertRemote, either one on request or those a
 * PeriodicScheduler run finds due. UpdateProfileNotifiers shares one notifier per id among its
 * viewers, and all of them refer to its copy of the dependencies. ForegroundProfilesUpdateNotifier
 * builds a new scheduler for each value of the introduction flag; a run weighs forced_, the stored
 * time of the last check and each profile's interval. Both update coroutines copy alive_ before
 * waiting and test it after each wait, since their object may be gone by then.
 */
#include "app/features/profile/update/update_profile_notifier.h"

#include "app/core/logger/logger_controller.h"
#include "app/features/profile/add/profile_failure_presentation.h"

namespace app::features::profile::update {
namespace {

using model::ProfileEntity;
using model::RemoteProfileEntity;

constexpr auto kKeepAlive = std::chrono::seconds(60);

QDateTime WallNow(const UpdateDependencies& deps) {
  return deps.wall_clock ? deps.wall_clock() : QDateTime::currentDateTime();
}

std::string TimeText(const QDateTime& time) {
  return time.toLocalTime().toString(Qt::ISODateWithMs).toStdString();
}

// "24:00:00.000000": hours, minutes, seconds and microseconds.
std::string DurationText(std::chrono::seconds duration) {
  // For 5400 s: 5400 / 3600 = 1, (5400 / 60) % 60 = 30 and 5400 % 60 = 0, giving "1:30:00.000000".
  // Hours are not padded and may exceed 24.
  const auto total = duration.count();
  const auto minutes = (total / 60) % 60;
  const auto seconds = total % 60;
  return std::to_string(total / 3600) + ":" + (minutes < 10 ? "0" : "") +
         std::to_string(minutes) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds) +
         ".000000";
}

}  // namespace

UpdateProfileNotifier::UpdateProfileNotifier(std::string id, const UpdateDependencies& dependencies,
                                             QObject* parent)
    : QObject(parent),
      AppLogger("UpdateProfileNotifier"),
      id_(std::move(id)),
      deps_(dependencies) {}

QCoro::Task<void> UpdateProfileNotifier::UpdateProfile(RemoteProfileEntity profile) {
  if (loading()) co_return;
  state_ = State::kLoading;
  emit stateChanged();
  if (deps_.haptic) deps_.haptic();
  std::shared_ptr<bool> alive = alive_;
  const auto status = co_await deps_.profiles->upsertRemote(profile.url, std::nullopt, nullptr);
  if (!*alive) co_return;
  const auto& t = *deps_.translations;
  if (status) {
    logger().Warning("failed to update profile", status->ToString());
    failure_ = *status;
    state_ = State::kError;
    emit stateChanged();
    if (deps_.show_alert) {
      // Detached, so the update ends without waiting for the alert; the error state has already
      // been announced.
      core::logger::RunDetached(deps_.show_alert(core::notification::PresentError(
          t, add::Presented(*status), t.pages().profiles().msg().update().failure())));
    }
    co_return;
  }
  logger().Info("successfully updated profile");
  if (deps_.connection) {
    const auto active = co_await deps_.connection->ActiveProfile();
    if (!*alive) co_return;
    // The reconnect is awaited before success is announced, so loading stays true, and further
    // requests are ignored, until it has finished.
    if (active && model::IdOf(*active) == profile.id) {
      co_await deps_.connection->Reconnect(ProfileEntity(profile));
      if (!*alive) co_return;
    }
  }
  // The failure of an earlier refresh stays readable through the next loading phase and is cleared
  // only when a refresh succeeds.
  failure_.reset();
  state_ = State::kSuccess;
  emit stateChanged();
  if (deps_.show_success_toast) {
    deps_.show_success_toast(t.pages().profiles().msg().update().success());
  }
}

// Each call must be paired with one Release. The map does not move its entries, so the reference
// stays valid while other ids come and go, until this id's own entry is erased.
UpdateProfileNotifier& UpdateProfileNotifiers::Acquire(const std::string& id) {
  auto& entry = entries_[id];
  if (!entry.notifier) {
    entry.notifier = std::make_unique<UpdateProfileNotifier>(id, deps_);
    entry.keep_alive = std::make_unique<utils::DisposeDelay>(
        kKeepAlive, [this, id] { entries_.erase(id); },
        deps_.clock ? *deps_.clock : utils::Clock::System());
  }
  entry.keep_alive->ListenerAdded();
  return *entry.notifier;
}

void UpdateProfileNotifiers::Release(const std::string& id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.keep_alive->ListenerRemoved();
}

UpdateProfileNotifier* UpdateProfileNotifiers::Find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.notifier.get();
}

ForegroundProfilesUpdateNotifier::ForegroundProfilesUpdateNotifier(
    UpdateDependencies dependencies, std::shared_ptr<core::preferences::PreferencesStore> store,
    core::preferences::PreferencesProvider<bool>& intro_completed, QObject* parent)
    : QObject(parent),
      AppLogger("ForegroundProfilesUpdateNotifier"),
      deps_(std::move(dependencies)),
      store_(std::move(store)) {
  intro_subscription_ = intro_completed.Listen([this](const bool& done) { Build(done); });
  Build(intro_completed.Read());
}

ForegroundProfilesUpdateNotifier::~ForegroundProfilesUpdateNotifier() {
  *alive_ = false;
  intro_subscription_.Cancel();
  scheduler_.reset();
}

void ForegroundProfilesUpdateNotifier::Build(bool intro_completed) {
  if (scheduler_) scheduler_->Stop();
  cycle_ = 0;
  // The scheduler is made even when it is not started, and RunNow then returns false. The lambda
  // returns the task of UpdateProfiles instead of being a coroutine itself, so a suspended run
  // does not need the lambda after its scheduler has been replaced.
  scheduler_ = std::make_unique<PeriodicScheduler>(
      PeriodicScheduler::Settings{.name = "profiles update worker"},
      [this]() -> QCoro::Task<tarvex::Status> {
        logger().Debug("cycle [" + std::to_string(cycle_++) + "]");
        return UpdateProfiles();
      },
      deps_.clock ? *deps_.clock : utils::Clock::System());
  if (intro_completed) {
    logger().Debug("intro done, starting");
    scheduler_->Start();
  } else {
    logger().Debug("intro in process, skipping");
  }
}

void ForegroundProfilesUpdateNotifier::trigger() {
  logger().Debug("triggering update");
  // Set before RunNow, because the task starts inside that call and UpdateProfiles takes the flag
  // in its first statement. If the request is dropped, the flag stays set and the next run takes
  // it.
  forced_ = true;
  if (scheduler_) scheduler_->RunNow();
}

QCoro::Task<tarvex::Status> ForegroundProfilesUpdateNotifier::UpdateProfiles() {
  const bool forced = std::exchange(forced_, false);
  std::shared_ptr<bool> alive = alive_;
  std::optional<QDateTime> previous;
  if (auto stored = store_->Get(kLastCheckKey)) {
    if (const auto* text = std::get_if<QString>(&*stored)) {
      // A missing, non-text or unreadable time leaves previous empty, and the run then goes ahead.
      QDateTime time = QDateTime::fromString(*text, Qt::ISODateWithMs);
      if (time.isValid()) previous = time;
    }
  }
  const std::string previous_text = previous ? TimeText(*previous) : "null";
  // The end of every run, whichever way it ends.
  auto stamp = [this] {
    if (auto status = store_->Set(kLastCheckKey, WallNow(deps_).toString(Qt::ISODateWithMs));
        !status.ok()) {
      logger().Warning("cannot store the time of the check", status.error());
    }
  };
  const QDateTime now = WallNow(deps_);
  // A new scheduler runs at once, so the stored time is what holds back a check soon after the
  // last. With 12:00:00 stored, a run at 12:14:59 is skipped and one at 12:15:00 goes ahead; a
  // forced run ignores this.
  if (!forced && previous && previous->addSecs(900) > now) {
    logger().Debug("too soon! previous run: [" + previous_text + "]");
    stamp();
    co_return tarvex::Status();
  }
  logger().Debug(std::string(forced ? "[FORCED] " : "") + "running, previous run: [" +
                 previous_text + "]");
  auto list = co_await deps_.profiles->firstList();
  if (!*alive) co_return tarvex::Status();
  if (const auto* failure = std::get_if<model::ProfileFailure>(&list)) {
    logger().Error("error getting profiles", failure->ToString());
    stamp();
    co_return tarvex::Error::New(failure->ToString());
  }
  const auto& t = *deps_.translations;
  for (const ProfileEntity& entity : std::get<std::vector<ProfileEntity>>(list)) {
    const auto* profile = std::get_if<RemoteProfileEntity>(&entity);
    if (!profile) continue;
    const std::optional<std::chrono::seconds> interval =
        profile->options ? std::optional(profile->options->update_interval) : std::nullopt;
    // With an interval of 3600 s and a last update at 10:00:00, a profile is not due at 10:59:59
    // but is at 11:00:00. Without options it is refreshed only by a forced run. The time is read
    // for each profile, as earlier refreshes take a while.
    const bool due =
        forced || (interval && profile->last_update.secsTo(WallNow(deps_)) >= interval->count());
    if (!due) {
      logger().Debug("skipping profile [" + profile->id + "] update. last successful update: [" +
                     TimeText(profile->last_update) + "] - interval: [" +
                     (interval ? DurationText(*interval) : "null") + "]");
      continue;
    }
    const std::string name = profile->name;
    const std::string id = profile->id;
    const auto status = co_await deps_.profiles->upsertRemote(profile->url, std::nullopt, nullptr);
    if (!*alive) co_return tarvex::Status();
    const QString display = QString::fromStdString(name);
    if (status) {
      logger().Debug("error updating profile [" + id + "]", status->ToString());
      if (deps_.show_error_toast) {
        deps_.show_error_toast(t.pages().profiles().msg().update().failureNamed(display));
      }
      SetState({name, false});
    } else {
      logger().Debug("profile [" + id + "] updated successfully");
      if (deps_.show_success_toast) {
        deps_.show_success_toast(t.pages().profiles().msg().update().successNamed(display));
      }
      SetState({name, true});
    }
  }
  stamp();
  // Profiles that could not be refreshed do not fail the run: the loop has reported each one, and
  // the scheduler is told of a success.
  co_return tarvex::Status();
}

// Holds just the latest outcome and signals even when it equals the previous one, so listeners
// must read it on each signal.
void ForegroundProfilesUpdateNotifier::SetState(Outcome outcome) {
  state_ = std::move(outcome);
  emit stateChanged();
}

}  // namespace app::features::profile::update
