#include "app/features/profile/overview/profiles_notifier.h"

#include <utility>

#include "app/core/logger/logger_controller.h"

namespace app::features::profile::overview {

QCoro::Task<int> RepositorySource::watchAll(data::ProfilesSort sort, data::SortMode mode,
                                            ListListener listener) {
  co_return co_await repository_.watchAll(sort, mode, std::move(listener));
}

QCoro::Task<data::ProfileStatus> RepositorySource::setAsActive(std::string id) {
  co_return co_await repository_.setAsActive(std::move(id));
}

QCoro::Task<data::ProfileStatus> RepositorySource::deleteById(std::string id, bool was_active) {
  co_return co_await repository_.deleteById(std::move(id), was_active);
}

QCoro::Task<data::ProfileResult<std::string>> RepositorySource::generateConfig(std::string id) {
  co_return co_await repository_.generateConfig(std::move(id));
}

void ProfilesSortNotifier::ChangeSort(data::ProfilesSort by) {
  if (by == by_) return;
  by_ = by;
  emit changed();
}

void ProfilesSortNotifier::ToggleMode() {
  mode_ = mode_ == data::SortMode::kAscending ? data::SortMode::kDescending
                                              : data::SortMode::kAscending;
  emit changed();
}

QString Present(data::ProfilesSort by, const core::localization::Translations& t) {
  const auto& sort = t.dialogs().sortProfiles().sort();
  return by == data::ProfilesSort::kName ? sort.name() : sort.lastUpdate();
}

ProfilesNotifier::ProfilesNotifier(ProfilesDependencies dependencies, QObject* parent)
    : QObject(parent), AppLogger("ProfilesNotifier"), deps_(std::move(dependencies)) {
  connect(&sort_, &ProfilesSortNotifier::changed, this,
          [this] { core::logger::RunDetached(Subscribe()); });
  core::logger::RunDetached(Subscribe());
}

ProfilesNotifier::~ProfilesNotifier() {
  *alive_ = false;
  Unsubscribe();
}

void ProfilesNotifier::Unsubscribe() {
  if (watch_) deps_.profiles->Unwatch(*std::exchange(watch_, std::nullopt));
}

QCoro::Task<void> ProfilesNotifier::Subscribe() {
  Unsubscribe();
  const int generation = ++generation_;
  std::shared_ptr<bool> alive = alive_;
  auto listener = [this, alive, generation](const ProfilesSource::List& list) {
    if (!*alive || generation != generation_) return;
    if (const auto* failure = std::get_if<model::ProfileFailure>(&list)) {
      state_ = *failure;
      emit listChanged(false);
      return;
    }
    const auto& profiles = std::get<std::vector<model::ProfileEntity>>(list);
    state_ = profiles;
    emit listChanged(profiles.empty());
  };
  const int id = co_await deps_.profiles->watchAll(sort_.by(), sort_.mode(), std::move(listener));
  // A newer order or the notifier's end came while the watch started: it is not wanted.
  if (!*alive || generation != generation_) {
    deps_.profiles->Unwatch(id);
    co_return;
  }
  watch_ = id;
}

QCoro::Task<data::ProfileStatus> ProfilesNotifier::SelectActiveProfile(std::string id) {
  logger().Debug("changing active profile to: [" + id + "]");
  if (deps_.haptic) deps_.haptic();
  std::shared_ptr<bool> alive = alive_;
  data::ProfileStatus status = co_await deps_.profiles->setAsActive(id);
  if (status && *alive) logger().Warning("failed to set [" + id + "] as active profile",
                                         status->ToString());
  co_return status;
}

QCoro::Task<data::ProfileStatus> ProfilesNotifier::DeleteProfile(model::ProfileEntity profile) {
  logger().Debug("deleting profile: " + model::NameOf(profile));
  const bool was_active = model::IsActive(profile);
  std::shared_ptr<bool> alive = alive_;
  // The notifier may go while the connection ends; the repository stays.
  ProfilesSource* profiles = deps_.profiles;
  if (was_active && deps_.abort_connection) co_await deps_.abort_connection();
  data::ProfileStatus status = co_await profiles->deleteById(model::IdOf(profile), was_active);
  if (!*alive) co_return status;
  if (status) {
    logger().Warning("failed to delete profile", status->ToString());
    co_return status;
  }
  logger().Info(std::string("successfully deleted profile, was active? [") +
                (was_active ? "true" : "false") + "]");
  if (deps_.show_success_toast) {
    deps_.show_success_toast(deps_.translations->pages().profiles().msg().delete_().success());
  }
  co_return status;
}

QCoro::Task<data::ProfileStatus> ProfilesNotifier::ExportConfigToClipboard(
    model::ProfileEntity profile) {
  std::shared_ptr<bool> alive = alive_;
  auto text = co_await deps_.profiles->generateConfig(model::IdOf(profile));
  if (auto* failure = std::get_if<model::ProfileFailure>(&text)) {
    if (*alive) logger().Warning("error generating config", failure->ToString());
    co_return std::move(*failure);
  }
  if (!*alive) co_return std::nullopt;
  if (deps_.set_clipboard) deps_.set_clipboard(QString::fromStdString(std::get<std::string>(text)));
  if (deps_.show_success_toast) {
    deps_.show_success_toast(deps_.translations->common().msg().export_().clipboard().success());
  }
  co_return std::nullopt;
}

}  // namespace app::features::profile::overview
