#pragma once

// The desktop's proxy settings (GSettings schema "org.gnome.system.proxy") seen as Internet
// Settings.
//
// Reading: mode "manual" gives the flags direct|proxy (3), "auto" direct|auto-proxy URL (5)
// with an auto-config URL and direct|auto-detect (9) without one, "none" direct (1); the
// http, https, ftp and socks hosts and ports give "ProxyServer" (see `FormatProxyServer`),
// "ignore-hosts" gives "ProxyOverride" joined by ";", "autoconfig-url" "AutoConfigURL".
//
// Writing: flags with the proxy bit give mode "manual"; else with the auto-proxy URL bit
// "auto"; else "none". Auto-detect alone gives "none" too: the desktop's automatic mode
// without a URL searches the network for a proxy (WPAD), which lets any host on that network
// that answers the search take the traffic. "ProxyServer" sets the hosts and ports of http,
// https, ftp and socks (a protocol it does not name gets an empty host and port 0). The
// desktop takes bare hosts, so an IPv6 host is stored without brackets. "ProxyOverride"
// entries become "ignore-hosts", "<local>" becoming "localhost", "127.0.0.0/8" and "::1".
//
// A snapshot records the user's value of every key a write may change, or that the key was at
// its default; a restore puts exactly that back. Writes are flushed to the desktop's settings
// store by the "settings changed" notice.
//
// Thread safety: one store is used by one owner at a time.

#include <memory>
#include <string>

#include "tarvex/common/settings/internet_settings.h"

namespace tarvex::common::settings {

inline constexpr const char* kProxySchema = "org.gnome.system.proxy";

class GSettingsSystemProxySettings final : public SystemProxySettings {
 public:
  // Whether the schema is installed and its settings are kept: the settings back end in use
  // stores them (the in-memory one counts only when GSETTINGS_BACKEND asks for it), and a
  // back end that lives on the session bus can reach one.
  static bool Usable();
  // Fails when the schema is not installed.
  static Result<std::unique_ptr<GSettingsSystemProxySettings>> Open();

  ~GSettingsSystemProxySettings() override;

  std::string Describe() const override { return std::string("gsettings ") + kProxySchema; }
  Result<InternetSettings> Query() override;
  Status SetPerConnectionOptions(const PerConnectionOptions& options) override;
  Status Notify(SettingsNotice notice) override;
  // Entries "mode", "autoconfig-url", "ignore-hosts", "http.host", "http.port", ...
  Result<SettingsSnapshot> Snapshot() override;
  Status Restore(const SettingsSnapshot& snapshot) override;

 private:
  struct Impl;
  explicit GSettingsSystemProxySettings(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::common::settings
