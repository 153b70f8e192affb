#pragma once

// The engine's system-proxy switch: points the user's proxy settings at a local listening
// inbound and back. The inbound that made a switch owns it and uses it from its start and its
// close, which never overlap; the switch takes no lock.
//
// `Enable` first saves the user's settings, then sets the per-connection flags to
// direct|proxy (3) and "ProxyServer" to "http://" host ":" port (an IPv6 host in brackets),
// and sends the change notices. `Disable` puts back the saved settings, except any value that
// someone else changed while the switch was on, and sends the notices; without saved settings
// (a `Disable` before any `Enable`) it sets the flags to direct|auto-detect (9). A failing
// `Enable` puts back what it had changed.
//
// Failures read as the step's name, ": " and the cause: "InternetSetOption(PerConnectionOption)",
// "InternetSetOption(SettingsChanged)", "InternetSetOption(ProxySettingsChanged)",
// "InternetSetOption(Refresh)", and "save proxy settings" for the save before `Enable`.
// `IsEnabled` changes only when a call succeeds.

#include <memory>
#include <optional>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/settings/internet_settings.h"

namespace tarvex::common::settings {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual Status Disable() = 0;
  virtual Status Enable() = 0;
  virtual bool IsEnabled() const = 0;
};

// A switch in the off state for the inbound listening at `server`. `support_socks` (the inbound
// also speaks SOCKS) is kept for platforms whose settings name a SOCKS proxy separately; the
// per-user settings here get the HTTP proxy only. The settings are the `SystemProxySettings`
// service of the context's registry when there is one, else `DefaultSystemProxySettings()`
// (whose failure is returned by `Enable` and `Disable`).
std::unique_ptr<SystemProxy> NewSystemProxy(const Context& ctx, const Destination& server,
                                            bool support_socks);
std::unique_ptr<SystemProxy> NewSystemProxy(const Destination& server, bool support_socks,
                                            std::shared_ptr<SystemProxySettings> settings);

class UserSystemProxy final : public SystemProxy {
 public:
  UserSystemProxy(const Destination& server, bool support_socks,
                  Result<std::shared_ptr<SystemProxySettings>> settings);

  Status Disable() override;
  Status Enable() override;
  bool IsEnabled() const override { return is_enabled_; }
  bool support_socks() const { return support_socks_; }

  // "http://" and the server address.
  std::string ProxyText() const;

 private:
  Status SetOptions(const PerConnectionOptions& options);
  Status RestoreSaved();
  Status SendNotices();

  Destination server_addr_;
  bool support_socks_;
  bool is_enabled_ = false;
  Result<std::shared_ptr<SystemProxySettings>> settings_;
  // The settings before the first `Enable`, and as that `Enable` left them.
  std::optional<SettingsSnapshot> saved_;
  std::optional<SettingsSnapshot> applied_;
};

}  // namespace tarvex::common::settings
