/*
 * Carries one profile from loading through editing to storing. Load fetches the entity, then a
 * configuration text, and publishes both as the loaded state; the setters copy that state, change
 * the copy and put it back through SetLoaded, whose stateChanged makes bound properties read
 * again. Save takes a snapshot and sends it to offlineUpdate inside DoAsync, which raises and
 * lowers the saving flag. Edits and saves have no effect until Load has succeeded. Coroutines that
 * use members after a suspension keep a copy of alive_ to learn whether the notifier still exists.
 */
#include "app/features/profile/details/profile_details_notifier.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/utils/formatters.h"

#include "app/features/profile/add/add_profile_services.h"
#include "app/features/profile/add/profile_failure_presentation.h"
#include "app/features/profile/details/profile_config_view.h"

namespace app::features::profile::details {

using model::ProfileEntity;
using model::ProfileFailure;

QCoro::Task<data::ProfileResult<std::optional<ProfileEntity>>> RepositoryDetailsSource::getById(
    std::string id) {
  co_return co_await repository_.getById(std::move(id));
}

QCoro::Task<data::ProfileResult<std::string>> RepositoryDetailsSource::generateConfig(
    std::string id) {
  co_return co_await repository_.generateConfig(std::move(id));
}

QCoro::Task<data::ProfileResult<std::string>> RepositoryDetailsSource::getRawConfig(
    std::string id) {
  co_return co_await repository_.getRawConfig(std::move(id));
}

QCoro::Task<data::ProfileStatus> RepositoryDetailsSource::offlineUpdate(ProfileEntity profile,
                                                                        std::string content) {
  co_return co_await repository_.offlineUpdate(std::move(profile), std::move(content));
}

namespace {

// The generic visitor works because each kind of profile has a user_override. The reference points
// into the given profile, so assigning through it edits that profile in place and it must not
// outlive it.
std::optional<model::UserOverride>& OverrideOf(ProfileEntity& profile) {
  return std::visit([](auto& p) -> std::optional<model::UserOverride>& { return p.user_override; },
                    profile);
}

}  // namespace

ProfileDetailsNotifier::ProfileDetailsNotifier(std::string id,
                                               ProfileDetailsDependencies dependencies,
                                               QObject* parent)
    : QObject(parent),
      AppLogger("ProfileDetailsNotifier"),
      id_(std::move(id)),
      deps_(std::move(dependencies)) {}

model::UserOverride ProfileDetailsNotifier::userOverride() const {
  const ProfileDetailsState* state = loaded();
  if (!state) return {};
  // OverrideOf needs a mutable profile and the state is const here, hence the copy.
  ProfileEntity profile = state->profile;
  return OverrideOf(profile).value_or(model::UserOverride{});
}

void ProfileDetailsNotifier::SetLoaded(ProfileDetailsState state) {
  state_ = std::move(state);
  emit stateChanged();
}

QCoro::Task<void> ProfileDetailsNotifier::Load() {
  std::shared_ptr<bool> alive = alive_;
  auto found = co_await deps_.profiles->getById(id_);
  // The destructor clears this flag. From then on no member may be touched, so the check comes
  // before state_ is used.
  if (!*alive) co_return;
  if (auto* failure = std::get_if<ProfileFailure>(&found)) {
    state_ = std::move(*failure);
    emit stateChanged();
    co_return;
  }
  auto& profile = std::get<std::optional<ProfileEntity>>(found);
  if (!profile) {
    logger().Warning("profile with id: [" + id_ + "] does not exist");
    // An id without a profile is a successful lookup with an empty optional; it is turned into a
    // failure here so that the page has one failed state for both.
    state_ = ProfileFailure::NotFound();
    emit stateChanged();
    co_return;
  }
  // Failing to get a configuration does not fail the load: LoadContent always answers with a text,
  // at worst an empty one.
  std::string content = co_await LoadContent();
  if (!*alive) co_return;
  auto view = BuildProfileConfigView(content, logger());
  // Content that is no JSON object, such as a plain share link, stays as it came and can still be
  // shown and edited; the view replaces it only when it could be built.
  if (!view.ok()) {
    logger().Error("Error parsing profile-content JSON", view.error());
  } else {
    content = std::move(*view);
  }
  // Both flags start false, so canSave is false until the first edit.
  SetLoaded(ProfileDetailsState{false, std::move(*profile), std::move(content), false});
}

QCoro::Task<std::string> ProfileDetailsNotifier::LoadContent() {
  std::shared_ptr<bool> alive = alive_;
  // The repository stays while the notifier may go; the id is copied for the same reason.
  ProfileDetailsSource* profiles = deps_.profiles;
  const std::string id = id_;
  auto generated = co_await profiles->generateConfig(id);
  if (auto* text = std::get_if<std::string>(&generated)) co_return std::move(*text);
  // The logger belongs to the notifier, so the message is dropped when that has gone. The fallback
  // below still runs, as it uses local copies alone.
  if (*alive) {
    logger().Error("Error generating config for profile " + id,
                   "Failed to generate config: " + std::get<ProfileFailure>(generated).ToString());
  }
  auto raw = co_await profiles->getRawConfig(id);
  if (auto* text = std::get_if<std::string>(&raw)) co_return std::move(*text);
  co_return std::string();
}

void ProfileDetailsNotifier::SetContent(std::string content) {
  const ProfileDetailsState* state = loaded();
  if (!state) return;
  ProfileDetailsState next = *state;
  next.config_content = std::move(content);
  // The new text is not compared with the old one: setting the same content again also counts as a
  // change.
  next.is_details_changed = true;
  SetLoaded(std::move(next));
}

void ProfileDetailsNotifier::SetUserOverride(model::UserOverride user_override) {
  const ProfileDetailsState* state = loaded();
  if (!state) return;
  ProfileDetailsState next = *state;
  OverrideOf(next.profile) = std::move(user_override);
  next.is_details_changed = true;
  SetLoaded(std::move(next));
}

// Yields nullopt when nothing is loaded, otherwise the operation's own result. It does not check
// for a save already running; Save does that before calling it.
QCoro::Task<std::optional<bool>> ProfileDetailsNotifier::DoAsync(Operation operation) {
  const ProfileDetailsState* state = loaded();
  if (!state) co_return std::nullopt;
  ProfileDetailsState busy = *state;
  busy.saving = true;
  SetLoaded(std::move(busy));
  std::shared_ptr<bool> alive = alive_;
  // The operation is a parameter taken by value and so lives in this coroutine's frame. That keeps
  // the captures of a coroutine lambda valid while it is suspended.
  const bool result = co_await operation();
  if (!*alive) co_return result;
  // The state is read again after the wait instead of reusing the earlier copy, so edits made
  // meanwhile survive. It may also no longer be a loaded one, for instance after another Load that
  // failed.
  if (const ProfileDetailsState* now = loaded()) {
    ProfileDetailsState idle = *now;
    idle.saving = false;
    SetLoaded(std::move(idle));
  }
  co_return result;
}

QCoro::Task<bool> ProfileDetailsNotifier::Save() {
  const ProfileDetailsState* state = loaded();
  if (!state || state->saving) co_return false;
  // What is stored is the state as it is now; later edits stay for the next save.
  ProfileEntity profile = state->profile;
  std::string content = state->config_content;
  // With its own copy of the dependencies the operation reads no member, so it can finish and
  // report even when the notifier is destroyed during the update.
  const ProfileDetailsDependencies deps = deps_;
  auto operation = [deps, profile = std::move(profile),
                    content = std::move(content)]() mutable -> QCoro::Task<bool> {
    const auto& t = *deps.translations;
    const std::string name = model::NameOf(profile);
    data::ProfileStatus status = co_await deps.profiles->offlineUpdate(profile, content);
    // A status that holds a value is the failure; an empty one means the profile was stored.
    if (status) {
      if (deps.show_alert) {
        // The alert is awaited, so the state stays marked as saving until the alert's task ends.
        co_await deps.show_alert(core::notification::PresentError(
            t, add::Presented(*status),
            t.pages().profiles().msg().update().failureNamed(QString::fromStdString(name))));
      }
      co_return false;
    }
    // Both callbacks are optional, and calling an empty std::function would throw.
    if (deps.show_success_toast) {
      deps.show_success_toast(t.pages().profiles().msg().update().success());
    }
    co_return true;
  };
  const std::optional<bool> result = co_await DoAsync(std::move(operation));
  co_return result.value_or(false);
}

QString ProfileDetailsNotifier::status() const {
  if (std::holds_alternative<Loading>(state_)) return QStringLiteral("loading");
  if (std::holds_alternative<ProfileFailure>(state_)) return QStringLiteral("failed");
  return QStringLiteral("loaded");
}

QString ProfileDetailsNotifier::errorText() const {
  const auto* failure = std::get_if<ProfileFailure>(&state_);
  if (!failure) return {};
  return core::notification::PresentShortError(*deps_.translations, add::Presented(*failure));
}

bool ProfileDetailsNotifier::remote() const {
  const ProfileDetailsState* state = loaded();
  return state && std::holds_alternative<model::RemoteProfileEntity>(state->profile);
}

QString ProfileDetailsNotifier::name() const {
  const ProfileDetailsState* state = loaded();
  if (!state) return {};
  const model::UserOverride edited = userOverride();
  // An edited name wins even when it is empty; the profile's own name serves only while the
  // override has none.
  return QString::fromStdString(edited.name.value_or(model::NameOf(state->profile)));
}

QString ProfileDetailsNotifier::url() const {
  const ProfileDetailsState* state = loaded();
  const auto* profile = state ? std::get_if<model::RemoteProfileEntity>(&state->profile) : nullptr;
  return profile ? QString::fromStdString(profile->url) : QString();
}

int ProfileDetailsNotifier::sliderHours() const {
  const model::UserOverride edited = userOverride();
  // An override of 0 is a value too and hides the profile's own interval.
  if (edited.update_interval) return static_cast<int>(*edited.update_interval);
  const ProfileDetailsState* state = loaded();
  const auto* profile = state ? std::get_if<model::RemoteProfileEntity>(&state->profile) : nullptr;
  if (!profile || !profile->options) return 0;
  // The cast drops the fraction: 90 minutes become 1 hour.
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::hours>(profile->options->update_interval).count());
}

// Unlike sliderHours this ignores the profile's own interval: with 30 hours in its options and no
// override the slider gets 30, this gives 0.
int ProfileDetailsNotifier::intervalHours() const {
  return static_cast<int>(userOverride().update_interval.value_or(0));
}

QString ProfileDetailsNotifier::intervalText() const {
  return add::UpdateIntervalText(*deps_.translations, intervalHours());
}

QString ProfileDetailsNotifier::lastUpdate() const {
  const ProfileDetailsState* state = loaded();
  if (!state) return {};
  return utils::DateTimeFormatter::Format(
      std::visit([](const auto& p) { return p.last_update; }, state->profile));
}

bool ProfileDetailsNotifier::hasUsage() const {
  const ProfileDetailsState* state = loaded();
  const auto* profile = state ? std::get_if<model::RemoteProfileEntity>(&state->profile) : nullptr;
  return profile && profile->sub_info.has_value();
}

QStringList ProfileDetailsNotifier::usage() const {
  if (!hasUsage()) return {};
  // hasUsage has just shown that a remote profile with sub_info is loaded, so neither the get nor
  // the dereference can fail.
  const auto& info = *std::get<model::RemoteProfileEntity>(loaded()->profile).sub_info;
  // Provider values below zero are shown as zero.
  auto size = [](int64_t bytes) {
    // Clamping has to come before the cast, which would turn -5 into 18446744073709551611.
    return utils::ByteFormatter::Size(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)));
  };
  return {size(info.upload), size(info.download), size(info.total),
          utils::DateTimeFormatter::Format(info.expire)};
}

QString ProfileDetailsNotifier::content() const {
  const ProfileDetailsState* state = loaded();
  return state ? QString::fromStdString(state->config_content) : QString();
}

bool ProfileDetailsNotifier::contentIsJson() const {
  const ProfileDetailsState* state = loaded();
  return state && IsJson(state->config_content);
}

bool ProfileDetailsNotifier::canSave() const {
  const ProfileDetailsState* state = loaded();
  return state && !state->saving && state->is_details_changed;
}

void ProfileDetailsNotifier::setName(const QString& name) {
  // The setters start from the current override, or a default one, and change one field, so edits
  // to the other fields are kept.
  model::UserOverride edited = userOverride();
  edited.name = name.toStdString();
  SetUserOverride(std::move(edited));
}

void ProfileDetailsNotifier::setAutoUpdateDisabled(bool disabled) {
  model::UserOverride edited = userOverride();
  edited.is_auto_update_disable = disabled;
  SetUserOverride(std::move(edited));
}

void ProfileDetailsNotifier::setIntervalHours(int hours) {
  model::UserOverride edited = userOverride();
  edited.update_interval = hours;
  SetUserOverride(std::move(edited));
}

void ProfileDetailsNotifier::setEditedJson(const QString& json) {
  const std::string text = json.toStdString();
  const auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A half-typed document is kept as it is, so the user loses nothing; contentIsJson then turns
  // false.
  if (value.is_discarded()) {
    SetContent(text);
    return;
  }
  SetContent(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void ProfileDetailsNotifier::save() {
  std::shared_ptr<bool> alive = alive_;
  // The lambda captures nothing and takes its values as parameters, because those are copied into
  // the coroutine's frame, while captures would die with the temporary lambda at the first
  // suspension.
  core::logger::RunDetached([](ProfileDetailsNotifier* self,
                               std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    const bool stored = co_await self->Save();
    if (!*alive) co_return;
    // This toast comes on top of the one Save shows after the update, so a successful save started
    // here gives two.
    if (stored && self->deps_.show_success_toast) {
      self->deps_.show_success_toast(
          self->deps_.translations->pages().profiles().msg().save().success());
    }
    // Also emitted with false when Save refused to start, so a listener gets an answer in that
    // case too.
    emit self->saved(stored);
  }(this, alive));
}

}  // namespace app::features::profile::details
