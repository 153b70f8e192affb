#pragma once

// The proxy settings kept in a file of the user's own, for systems without desktop proxy
// settings. The file is a JSON object with the Internet Settings value names:
//   {"Flags": 3, "ProxyEnable": 1, "ProxyServer": "http://127.0.0.1:2080",
//    "ProxyOverride": "", "AutoConfigURL": ""}
// "Flags" is authoritative; "ProxyEnable" is written for readers that look only at it and is
// used on reading only when "Flags" is absent. Unknown members are ignored. A missing file
// reads as the defaults (direct access).
//
// Writes go to a temporary file in the same folder (mode 0600) that is renamed over the old
// one, so readers see the old or the new settings, never a mix; a missing folder is made with
// mode 0700.
//
// Thread safety: one store is used by one owner at a time; concurrent writers (other stores or
// processes on the same file) each replace the whole file, the last one wins.

#include <memory>
#include <string>
#include <string_view>

#include "tarvex/common/settings/internet_settings.h"

namespace tarvex::common::settings {

// Files larger than this are refused as damaged.
inline constexpr size_t kMaxSettingsFileSize = 64 * 1024;

// $XDG_CONFIG_HOME/quarnvpn/internet-settings.json, else $HOME/.config/quarnvpn/...; fails
// when neither variable holds an absolute path.
Result<std::string> DefaultSettingsFilePath();

// The settings a file's text holds; a clear error for text that is not such an object.
Result<InternetSettings> ParseSettingsFile(std::string_view text);
// The file's text for `settings`.
std::string FormatSettingsFile(const InternetSettings& settings);

class FileSystemProxySettings final : public SystemProxySettings {
 public:
  explicit FileSystemProxySettings(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  std::string Describe() const override { return "file " + path_; }
  Result<InternetSettings> Query() override;
  Status SetPerConnectionOptions(const PerConnectionOptions& options) override;
  // Every write is complete when it returns; the notices have nothing left to do.
  Status Notify(SettingsNotice notice) override;
  // Entries "Flags" (decimal), "ProxyServer", "ProxyOverride", "AutoConfigURL".
  Result<SettingsSnapshot> Snapshot() override;
  Status Restore(const SettingsSnapshot& snapshot) override;

 private:
  Status Write(const InternetSettings& settings);

  std::string path_;
};

}  // namespace tarvex::common::settings
