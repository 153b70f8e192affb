/*
 * Points the user's proxy settings at a local listener and back, working from two snapshots: the
 * values before the switch and the values right after it. Enabling takes the first, writes the
 * options, sends the notices and then takes the second. Disabling compares the present values with
 * the second to decide which of the first go back. Settings that could not be obtained are held as
 * an error from construction on, and each attempt to switch returns it.
 */
#include "tarvex/common/settings/system_proxy.h"

#include <utility>

#include "tarvex/common/service_registry.h"

namespace tarvex::common::settings {
namespace {

constexpr const char* kSetOption = "InternetSetOption(PerConnectionOption)";

}  // namespace

std::unique_ptr<SystemProxy> NewSystemProxy(const Context& ctx, const Destination& server,
                                            bool support_socks) {
  if (auto settings = ServiceFromContext<SystemProxySettings>(ctx)) {
    return NewSystemProxy(server, support_socks, std::move(settings));
  }
  return std::make_unique<UserSystemProxy>(server, support_socks, DefaultSystemProxySettings());
}

std::unique_ptr<SystemProxy> NewSystemProxy(const Destination& server, bool support_socks,
                                            std::shared_ptr<SystemProxySettings> settings) {
  return std::make_unique<UserSystemProxy>(server, support_socks, std::move(settings));
}

UserSystemProxy::UserSystemProxy(const Destination& server, bool support_socks,
                                 Result<std::shared_ptr<SystemProxySettings>> settings)
    : server_addr_(server), support_socks_(support_socks), settings_(std::move(settings)) {
  // A null pointer becomes an error here, so code that has checked `settings_.ok()` can use the
  // pointer without another test.
  if (settings_.ok() && *settings_ == nullptr) settings_ = Error::New("no proxy settings");
}

std::string UserSystemProxy::ProxyText() const { return "http://" + server_addr_.ToString(); }

Status UserSystemProxy::SetOptions(const PerConnectionOptions& options) {
  if (!settings_.ok()) return Error::Wrap(kSetOption, settings_.error());
  Status status = (*settings_)->SetPerConnectionOptions(options);
  if (!status.ok()) return Error::Wrap(kSetOption, status.error());
  return Ok();
}

Status UserSystemProxy::SendNotices() {
  // Callers must have checked `settings_` before. The first notice that fails ends the loop, so
  // later ones are not sent and the error names the failing step.
  const std::pair<SettingsNotice, const char*> notices[] = {
      {SettingsNotice::kSettingsChanged, "InternetSetOption(SettingsChanged)"},
      {SettingsNotice::kProxySettingsChanged, "InternetSetOption(ProxySettingsChanged)"},
      {SettingsNotice::kRefresh, "InternetSetOption(Refresh)"},
  };
  for (const auto& [notice, name] : notices) {
    Status status = (*settings_)->Notify(notice);
    if (!status.ok()) return Error::Wrap(name, status.error());
  }
  return Ok();
}

Status UserSystemProxy::RestoreSaved() {
  SystemProxySettings& settings = **settings_;
  SettingsSnapshot restore = *saved_;
  // A value that no longer reads as this switch left it was changed by someone else since;
  // theirs is the newer wish and stays.
  if (applied_) {
    auto current = settings.Snapshot();
    if (current.ok()) {
      for (auto it = restore.begin(); it != restore.end();) {
        // With 1 saved and 2 applied, a present value of 2 is untouched and goes back to 1; a
        // present 3 is dropped from `restore` and stays 3. If the present values cannot be read,
        // everything saved is put back.
        auto now = current->find(it->first);
        auto ours = applied_->find(it->first);
        bool untouched =
            now != current->end() && ours != applied_->end() && now->second == ours->second;
        it = untouched ? std::next(it) : restore.erase(it);
      }
    }
  }
  Status status = settings.Restore(restore);
  if (!status.ok()) return Error::Wrap(kSetOption, status.error());
  return Ok();
}

Status UserSystemProxy::Enable() {
  if (!settings_.ok()) return Error::Wrap(kSetOption, settings_.error());
  // Only the settings from before the first Enable are the user's; a second Enable keeps them.
  if (!saved_) {
    auto saved = (*settings_)->Snapshot();
    if (!saved.ok()) return Error::Wrap("save proxy settings", saved.error());
    saved_ = std::move(*saved);
  }
  PerConnectionOptions options;
  options.flags = kProxyTypeDirect | kProxyTypeProxy;
  options.proxy_server = ProxyText();
  Status status = SetOptions(options);
  if (status.ok()) status = SendNotices();
  if (!status.ok()) {
    // A failed repeat while on keeps the saved values for a later `Disable`. While off, `applied_`
    // is emptied first so that the rollback skips the comparison and restores everything, and the
    // caller gets the original error, not one from the rollback.
    if (!is_enabled_) {
      // Nothing of ours may stay behind when the switch reports off.
      applied_.reset();
      (void)RestoreSaved();
      (void)SendNotices();
      saved_.reset();
    }
    return status;
  }
  auto applied = (*settings_)->Snapshot();
  // Failing to read the values back does not fail the call; `Disable` then restores without
  // comparing.
  applied_ = applied.ok() ? std::optional<SettingsSnapshot>(std::move(*applied)) : std::nullopt;
  is_enabled_ = true;
  return Ok();
}

Status UserSystemProxy::Disable() {
  if (!settings_.ok()) return Error::Wrap(kSetOption, settings_.error());
  Status status;
  if (saved_) {
    status = RestoreSaved();
  } else {
    PerConnectionOptions options;
    options.flags = kProxyTypeDirect | kProxyTypeAutoDetect;
    status = SetOptions(options);
  }
  if (status.ok()) status = SendNotices();
  // An early return keeps both snapshots and the on state, so `Disable` can be called again.
  if (!status.ok()) return status;
  saved_.reset();
  applied_.reset();
  is_enabled_ = false;
  return Ok();
}

}  // namespace tarvex::common::settings
