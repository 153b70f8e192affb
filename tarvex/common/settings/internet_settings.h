#pragma once

// The per-user proxy settings of the desktop, in the terms of the Windows per-user Internet
// Settings that the system-proxy switch is written against: the per-connection flags
// (direct, proxy, auto-proxy URL, auto-detect), "ProxyServer", "ProxyOverride" and
// "AutoConfigURL", with "ProxyEnable" following from the proxy flag.
//
// Two back ends carry them on Linux:
// - `GSettingsSystemProxySettings` (gsettings_store.h): the desktop's proxy settings, schema
//   "org.gnome.system.proxy", which GNOME-family desktops and the programs that use them obey;
// - `FileSystemProxySettings` (file_store.h): a file in the user's configuration folder for
//   systems without those desktop settings; programs do not read it by themselves.
// `DefaultSystemProxySettings` picks one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::common::settings {

// The per-connection flag bits (INTERNET_PER_CONN_FLAGS).
inline constexpr uint32_t kProxyTypeDirect = 0x1;
inline constexpr uint32_t kProxyTypeProxy = 0x2;
inline constexpr uint32_t kProxyTypeAutoProxyUrl = 0x4;
inline constexpr uint32_t kProxyTypeAutoDetect = 0x8;

struct InternetSettings {
  // Per-connection flags of the default (LAN) connection.
  uint32_t flags = kProxyTypeDirect;
  // "ProxyServer": "host:port" or "scheme://host:port" for every protocol but SOCKS, or a list
  // such as "http=host:port;https=host:port;socks=host:port".
  std::string proxy_server;
  // "ProxyOverride": hosts reached directly, separated by ";"; "<local>" stands for the local
  // host names and addresses.
  std::string proxy_override;
  // "AutoConfigURL": the proxy auto-config script.
  std::string auto_config_url;

  // "ProxyEnable": 1 when the proxy flag is set.
  uint32_t ProxyEnable() const { return (flags & kProxyTypeProxy) != 0 ? 1 : 0; }

  friend bool operator==(const InternetSettings&, const InternetSettings&) = default;
};

// A per-connection option list: the options present are set, the others stay as they are.
struct PerConnectionOptions {
  std::optional<uint32_t> flags;               // INTERNET_PER_CONN_FLAGS
  std::optional<std::string> proxy_server;     // INTERNET_PER_CONN_PROXY_SERVER
  std::optional<std::string> proxy_bypass;     // INTERNET_PER_CONN_PROXY_BYPASS
  std::optional<std::string> auto_config_url;  // INTERNET_PER_CONN_AUTOCONFIG_URL
};

// Every stored value that `SetPerConnectionOptions` may change, by the back end's own names,
// as text only that back end reads. `Restore` with it (or with some of its entries) puts those
// values back exactly.
using SettingsSnapshot = std::map<std::string, std::string>;

// The notices sent after a change, so that running programs read the settings again.
enum class SettingsNotice { kSettingsChanged, kProxySettingsChanged, kRefresh };

class SystemProxySettings {
 public:
  virtual ~SystemProxySettings() = default;

  // Where the settings live, for messages: "gsettings org.gnome.system.proxy", "file PATH".
  virtual std::string Describe() const = 0;

  virtual Result<InternetSettings> Query() = 0;
  // Nothing is changed when a value is refused or a key cannot be written.
  virtual Status SetPerConnectionOptions(const PerConnectionOptions& options) = 0;
  virtual Status Notify(SettingsNotice notice) = 0;

  virtual Result<SettingsSnapshot> Snapshot() = 0;
  virtual Status Restore(const SettingsSnapshot& snapshot) = 0;
};

// The desktop's settings when its proxy schema is installed and its settings are kept (a
// persistent back end, or GSETTINGS_BACKEND=memory asked for explicitly); else the file store
// at `DefaultSettingsFilePath()`. Fails only when neither can be used.
Result<std::shared_ptr<SystemProxySettings>> DefaultSystemProxySettings();

// One proxy of a "ProxyServer" text.
struct ProxyEndpoint {
  std::string host;  // without brackets
  uint16_t port = 0;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// A "ProxyServer" text by protocol.
struct ProxyServerList {
  std::optional<ProxyEndpoint> http, https, ftp, socks;
  friend bool operator==(const ProxyServerList&, const ProxyServerList&) = default;
};

// Entries are separated by ";" or white space. "proto=address" sets one protocol (http, https,
// ftp, socks; others are ignored); a bare address sets http, https and ftp. An address is
// "host", "host:port" or "[v6]:port", optionally after "scheme://"; the port defaults to 80
// (1080 for socks). A later entry for a protocol replaces an earlier one.
Result<ProxyServerList> ParseProxyServer(std::string_view text);
// The inverse: "http://host:port" when http, https and ftp are the same and no SOCKS proxy is
// set; otherwise "proto=host:port" entries joined by ";"; "" for none.
std::string FormatProxyServer(const ProxyServerList& list);

}  // namespace tarvex::common::settings
