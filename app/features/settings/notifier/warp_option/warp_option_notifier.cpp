/*
 * Keeps one observable state for WARP credential generation. Construction picks data or failure
 * from the raw store; after that `GenWarps` moves the state to loading, awaits the two accounts in
 * turn and ends in failure, or in data with the first account's log. Both accounts go through
 * `Generate`, which reads the credentials from the options, passes them to the core and writes the
 * answer back to the same options, so the next run starts from them.
 */
#include "app/features/settings/notifier/warp_option/warp_option_notifier.h"

#include <utility>
#include <variant>

#include "app/core/logger/logger_controller.h"
#include "app/core/notification/toasts.h"

namespace app::features::settings::notifier::warp_option {

namespace {

// The stored text of `key`: none when absent; an error when it holds another kind.
tarvex::Result<std::optional<QString>> StoredText(const core::preferences::PreferencesStore& store,
                                                  const std::string& key) {
  const auto value = store.Get(key);
  if (!value) return std::optional<QString>();
  if (const auto* text = std::get_if<QString>(&*value)) return std::optional<QString>(*text);
  return tarvex::Error::New("\"" + key + "\" holds a " + core::preferences::KindName(*value) +
                            ", not a String");
}

}  // namespace

PresentedFailure PresentConfigOptionFailure(const data::ConfigOptionFailure& failure,
                                            const core::localization::Translations& t) {
  switch (failure.kind) {
    case data::ConfigOptionFailure::Kind::kMissingWarpConfig:
      return {std::nullopt, t.pages().settings().warp().missingConfig()};
    case data::ConfigOptionFailure::Kind::kUnexpected:
      break;
  }
  return {std::nullopt, t.errors().unexpected()};
}

WarpOptionNotifier::WarpOptionNotifier(WarpOptionDependencies deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
  // The fallbacks are filled in before `Build` so later code can call them unchecked. `store` has
  // none and must be set: `Build` dereferences it during construction.
  if (!deps_.translations) deps_.translations = core::localization::Translations::CreateEnglish();
  if (!deps_.show_error_toast) {
    deps_.show_error_toast = [](const QString& text) {
      core::notification::InAppNotificationController::Instance()->showErrorToast(text);
    };
  }
  if (!deps_.show_success_toast) {
    deps_.show_success_toast = [](const QString& text) {
      core::notification::InAppNotificationController::Instance()->showSuccessToast(text);
    };
  }
  // Assigned directly, not through `SetState`, as nothing can be connected to the signal yet.
  state_ = Build();
}

WarpOptionNotifier::State WarpOptionNotifier::Build() {
  auto id = StoredText(*deps_.store, "warp-account-id");
  auto token = StoredText(*deps_.store, "warp-access-token");
  for (const auto* read : {&id, &token}) {
    if (!read->ok()) {
      log_.Warning("error reading the stored warp account: " + read->error().message());
      return {Kind::kFailure, {}};
    }
  }
  // Presence decides, not content: an id without a token gives failure. The second account is not
  // looked at.
  if (id->has_value() && token->has_value()) return {Kind::kData, {}};
  return {Kind::kFailure, {}};
}

void WarpOptionNotifier::SetState(State state) {
  // The log is part of the comparison, so two data states with different logs still notify.
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void WarpOptionNotifier::genWarps() { core::logger::RunDetached(GenWarps(true)); }

QCoro::Task<void> WarpOptionNotifier::GenWarps(bool show_toast) {
  // Nothing suspends between this check and the change to loading, so a second call on the same
  // thread returns here.
  if (loading()) co_return;
  SetState({Kind::kLoading, {}});
  const std::optional<QString> warp = co_await GenWarpConfig();
  const std::optional<QString> warp2 = co_await GenWarp2Config();
  // Checked after both runs: if the first fails and the second succeeds, the second's new
  // credentials are stored although the state becomes failure.
  if (!warp || !warp2) {
    // Shown whatever `show_toast` says; that flag silences success only.
    deps_.show_error_toast(deps_.translations->pages().settings().warp().missingConfig());
    SetState({Kind::kFailure, {}});
    co_return;
  }
  log_.Info("generated warp log : " + warp->toStdString());
  log_.Info("generated warp2 log : " + warp2->toStdString());
  if (show_toast) {
    deps_.show_success_toast(deps_.translations->pages().settings().warp().configGenerated() +
                             " " + *warp);
  }
  SetState({Kind::kData, *warp});
}

QCoro::Task<std::optional<QString>> WarpOptionNotifier::GenWarpConfig() {
  data::ConfigOptions& o = *deps_.options;
  co_return co_await Generate({&o.warpAccountId(), &o.warpAccessToken(), &o.warpWireguardConfig()});
}

QCoro::Task<std::optional<QString>> WarpOptionNotifier::GenWarp2Config() {
  data::ConfigOptions& o = *deps_.options;
  co_return co_await Generate(
      {&o.warp2AccountId(), &o.warp2AccessToken(), &o.warp2WireguardConfig()});
}

QCoro::Task<std::optional<QString>> WarpOptionNotifier::Generate(Account account) {
  // Both accounts carry the one WARP+ key.
  const std::string license = deps_.options->warpLicenseKey().Read().toStdString();
  const std::string id = account.id->Read().toStdString();
  const std::string token = account.token->Read().toStdString();
  auto generated = co_await deps_.core->GenerateWarpConfig(license, token, id);
  if (!generated.ok()) {
    log_.Warning("error generating warp config: " + generated.error().message());
    co_return std::nullopt;
  }
  // Reached only on success, so a failed call leaves the stored account as it was.
  account.id->Notifier().Update(QString::fromStdString(generated->account_id));
  account.token->Notifier().Update(QString::fromStdString(generated->access_token));
  account.wireguard_config->Notifier().Update(QString::fromStdString(generated->wireguard_config));
  co_return QString::fromStdString(generated->log);
}

}  // namespace app::features::settings::notifier::warp_option
