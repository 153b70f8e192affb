/*
 * Keeps a sorted list of profiles current for the interface and carries out the user's actions on
 * them. A change of order restarts the watch; its listener stores each list or failure in `state_`
 * and signals, after which the interface reads rows and error text from there. Actions find their
 * profile by id in `state_`, and most then run as detached coroutines. These can outlast the
 * notifier, so code that uses it after a wait first checks the shared `alive_` flag. The actions
 * do not edit `state_` themselves: their effect on the list arrives through the watch.
 */
#include "app/features/profile/overview/profiles_notifier.h"

#include <utility>

#include <QDateTime>
#include <QVariantMap>

#include "app/core/logger/logger_controller.h"
#include "app/core/notification/error_presenter.h"
#include "app/features/profile/add/link_parser/link_parser.h"
#include "app/features/profile/add/profile_failure_presentation.h"
#include "app/features/profile/widget/subscription_texts.h"

namespace app::features::profile::overview {

// The forwarding coroutines take their arguments by value, so these live in the coroutine and the
// caller need not keep them.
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
  // Choosing the current order again emits nothing, which spares the list a needless new watch.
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

// Starts watching at once in the initial order; every later change of order runs `Subscribe`
// again.
ProfilesNotifier::ProfilesNotifier(ProfilesDependencies dependencies, QObject* parent)
    : QObject(parent), AppLogger("ProfilesNotifier"), deps_(std::move(dependencies)) {
  connect(&sort_, &ProfilesSortNotifier::changed, this,
          [this] { core::logger::RunDetached(Subscribe()); });
  core::logger::RunDetached(Subscribe());
}

// Clearing the flag tells suspended coroutines and listeners, which hold their own copy of the
// pointer, to leave the notifier alone. A watch still starting has no id here yet, so `Subscribe`
// ends that one itself when it resumes.
ProfilesNotifier::~ProfilesNotifier() {
  *alive_ = false;
  Unsubscribe();
}

void ProfilesNotifier::Unsubscribe() {
  // The id is taken out of `watch_` before the call, so a watch is ended once and a repeated call
  // does nothing.
  if (watch_) deps_.profiles->Unwatch(*std::exchange(watch_, std::nullopt));
}

QCoro::Task<void> ProfilesNotifier::Subscribe() {
  Unsubscribe();
  logger().Debug(std::string("watching profiles, ") +
                 (sort_.by() == data::ProfilesSort::kName ? "by name" : "by last update") +
                 (sort_.descending() ? ", descending" : ", ascending"));
  // Marks this run as the newest. If a run holding 4 is still waiting when a change of order makes
  // it 5, the older one finds 4 != 5 on resuming and drops its own watch.
  const int generation = ++generation_;
  // A copy held by the coroutine, because the member `alive_` cannot be read once the notifier is
  // gone.
  std::shared_ptr<bool> alive = alive_;
  auto listener = [this, alive, generation](const ProfilesSource::List& list) {
    // The flag must come first: `generation_` is a member and may be read only while the notifier
    // lives. The second test discards lists from a replaced watch, which would arrive in the old
    // order.
    if (!*alive || generation != generation_) return;
    if (const auto* failure = std::get_if<model::ProfileFailure>(&list)) {
      state_ = *failure;
      // False means "not empty": a failure must not pass for a user without profiles.
      emit listChanged(false);
      return;
    }
    const auto& profiles = std::get<std::vector<model::ProfileEntity>>(list);
    state_ = profiles;
    emit listChanged(profiles.empty());
    // `updatingIds` is computed from the list, so a new list can change its answer even when no
    // update began or ended.
    emit updatingChanged();
  };
  // The notifier may end while the watch starts; the source stays.
  ProfilesSource* profiles = deps_.profiles;
  // Until the id arrives `watch_` is empty and `Unsubscribe` cannot reach this watch, hence the
  // check after the wait.
  const int id = co_await profiles->watchAll(sort_.by(), sort_.mode(), std::move(listener));
  // A newer order or the notifier's end came while the watch started: it is not wanted.
  if (!*alive || generation != generation_) {
    profiles->Unwatch(id);
    co_return;
  }
  watch_ = id;
}

// An empty status means success. The failure is logged here and also returned, so that `select`
// can show it.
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
  // The profile is the coroutine's own copy, so lists that arrive during the waits below do not
  // affect it or this flag.
  const bool was_active = model::IsActive(profile);
  std::shared_ptr<bool> alive = alive_;
  // The notifier may go while the connection ends; the repository stays.
  ProfilesSource* profiles = deps_.profiles;
  // Only an active profile has its connection ended, and the deletion starts after that has
  // finished.
  if (was_active && deps_.abort_connection) co_await deps_.abort_connection();
  data::ProfileStatus status = co_await profiles->deleteById(model::IdOf(profile), was_active);
  // Past this point the logger, the toast and the translations belong to the notifier; the status
  // is a local and can still be returned.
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
  // The configuration was generated, so this counts as success, but the clipboard callback went
  // with the notifier.
  if (!*alive) co_return std::nullopt;
  if (deps_.set_clipboard) deps_.set_clipboard(QString::fromStdString(std::get<std::string>(text)));
  if (deps_.show_success_toast) {
    deps_.show_success_toast(deps_.translations->common().msg().export_().clipboard().success());
  }
  co_return std::nullopt;
}

// Empty unless the latest answer of the watch was a failure; the next list that arrives clears it.
QString ProfilesNotifier::errorText() const {
  const auto* failure = std::get_if<model::ProfileFailure>(&state_);
  if (!failure) return {};
  return core::notification::PresentShortError(*deps_.translations, add::Presented(*failure));
}

QVariantList ProfilesNotifier::profiles() const {
  const auto* list = std::get_if<std::vector<model::ProfileEntity>>(&state_);
  // A failure gives no rows, just as an empty list does; `errorText` tells the two apart.
  if (!list) return {};
  // Taken once, so all rows measure their remaining time from the same moment.
  const QDateTime now = QDateTime::currentDateTime();
  QVariantList rows;
  for (const auto& profile : *list) {
    QVariantMap row;
    row["id"] = QString::fromStdString(model::IdOf(profile));
    row["name"] = QString::fromStdString(model::NameOf(profile));
    row["active"] = model::IsActive(profile);
    const auto* remote = std::get_if<model::RemoteProfileEntity>(&profile);
    row["remote"] = remote != nullptr;
    row["url"] = remote ? QString::fromStdString(remote->url) : QString();
    // The five keys filled in below exist only when this is true, so a reader must test it first.
    row["hasUsage"] = remote && remote->sub_info.has_value();
    if (remote && remote->sub_info) {
      const auto& info = *remote->sub_info;
      const widget::RemainingText remaining = widget::RemainingTextOf(info, *deps_.translations, now);
      row["ratio"] = widget::Ratio(info);
      row["trafficText"] = widget::TrafficText(info);
      row["trafficLabel"] = widget::TrafficLabel(info, *deps_.translations);
      row["remainingText"] = remaining.text;
      row["remainingError"] = remaining.error;
    }
    rows.push_back(row);
  }
  return rows;
}

// The pointer leads into `state_` and is good only until the listener stores the next list.
// Callers that go on to wait therefore copy the profile first.
const model::ProfileEntity* ProfilesNotifier::Find(const QString& id) const {
  const auto* list = std::get_if<std::vector<model::ProfileEntity>>(&state_);
  if (!list) return nullptr;
  for (const auto& profile : *list) {
    if (QString::fromStdString(model::IdOf(profile)) == id) return &profile;
  }
  return nullptr;
}

void ProfilesNotifier::select(const QString& id) {
  // The lambda captures nothing and gets all it needs as parameters. Parameters are kept in the
  // coroutine, whereas captures would vanish with the temporary lambda at the end of this
  // statement.
  core::logger::RunDetached([](ProfilesNotifier* self, std::shared_ptr<bool> alive,
                               std::string id) -> QCoro::Task<void> {
    data::ProfileStatus status = co_await self->SelectActiveProfile(std::move(id));
    // Success needs no signal. The flag is tested before the signal and the translations are used,
    // as the notifier may have ended during the wait.
    if (!status || !*alive) co_return;
    emit self->selectFailed(core::notification::PresentShortError(*self->deps_.translations,
                                                                  add::Presented(*status)));
  }(this, alive_, id.toStdString()));
}

void ProfilesNotifier::remove(const QString& id) {
  const model::ProfileEntity* profile = Find(id);
  if (!profile) return;
  // No flag is passed, because nothing here touches `self` after the wait; `DeleteProfile` does
  // its own checks.
  core::logger::RunDetached([](ProfilesNotifier* self,
                               model::ProfileEntity profile) -> QCoro::Task<void> {
    co_await self->DeleteProfile(std::move(profile));
  }(this, *profile));
}

void ProfilesNotifier::exportConfig(const QString& id) {
  const model::ProfileEntity* profile = Find(id);
  if (!profile) return;
  core::logger::RunDetached([](ProfilesNotifier* self,
                               model::ProfileEntity profile) -> QCoro::Task<void> {
    co_await self->ExportConfigToClipboard(std::move(profile));
  }(this, *profile));
}

// Only a remote profile has an address to share. A local or unknown one gives an empty string,
// which `copyShareLink` and `showShareQr` take as nothing to do.
QString ProfilesNotifier::shareLink(const QString& id) const {
  const model::ProfileEntity* profile = Find(id);
  const auto* remote = profile ? std::get_if<model::RemoteProfileEntity>(profile) : nullptr;
  if (!remote) return {};
  return add::link_parser::LinkParser::generateSubShareLink(QString::fromStdString(remote->url),
                                                           QString::fromStdString(remote->name));
}

void ProfilesNotifier::copyShareLink(const QString& id) {
  const QString link = shareLink(id);
  if (link.isEmpty()) return;
  if (deps_.set_clipboard) deps_.set_clipboard(link);
  if (deps_.show_success_toast) {
    deps_.show_success_toast(deps_.translations->common().msg().export_().clipboard().success());
  }
}

void ProfilesNotifier::showShareQr(const QString& id) {
  const QString link = shareLink(id);
  const model::ProfileEntity* profile = Find(id);
  if (link.isEmpty() || !profile || !deps_.show_qr) return;
  core::logger::RunDetached(deps_.show_qr(link, QString::fromStdString(model::NameOf(*profile))));
}

void ProfilesNotifier::confirmDelete(const QString& id) {
  const model::ProfileEntity* profile = Find(id);
  if (!profile || !deps_.confirm) return;
  core::logger::RunDetached([](ProfilesNotifier* self, std::shared_ptr<bool> alive,
                               model::ProfileEntity profile) -> QCoro::Task<void> {
    const auto& texts = self->deps_.translations->dialogs().confirmation().profile().delete_();
    const bool agreed = co_await self->deps_.confirm(texts.title(), texts.msg());
    // The dialog can stay open longer than the notifier lives, and `DeleteProfile` must not be
    // started on an ended one.
    if (!agreed || !*alive) co_return;
    co_await self->DeleteProfile(std::move(profile));
  }(this, alive_, *profile));
}

void ProfilesNotifier::update(const QString& id) {
  const model::ProfileEntity* profile = Find(id);
  const auto* remote = profile ? std::get_if<model::RemoteProfileEntity>(profile) : nullptr;
  // Local profiles have no address to fetch from, and a profile already being updated is not asked
  // for a second time.
  if (!remote || !deps_.update_profile || isUpdating(id)) return;
  deps_.update_profile(*remote);
}

bool ProfilesNotifier::isUpdating(const QString& id) const {
  // Without an `updating` callback no profile counts as being updated.
  return deps_.updating && deps_.updating(id.toStdString());
}

// Follows the order of the shown list; an update running for a profile that is not in it is left
// out.
QStringList ProfilesNotifier::updatingIds() const {
  QStringList ids;
  const auto* list = std::get_if<std::vector<model::ProfileEntity>>(&state_);
  if (!list || !deps_.updating) return ids;
  for (const auto& profile : *list) {
    if (deps_.updating(model::IdOf(profile))) ids << QString::fromStdString(model::IdOf(profile));
  }
  return ids;
}

}  // namespace app::features::profile::overview
