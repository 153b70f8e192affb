#pragma once

// The desktop proxy switch of the core: while the engine runs in system-proxy mode the user's
// proxy settings point at the engine's mixed inbound, and the earlier settings come back when
// it stops. The engine's own switch is never used: `PrepareUserProxy` takes the flag off the
// inbound and the core switches itself, after a snapshot of every setting it changes. Before
// anything changes the snapshot goes to a recovery journal, "data/windows-proxy.dpapi" below
// the working folder, protected for the user (data_protection.h), so that a later process puts
// back what a crashed one left. Every change is read back and compared.
//
// Failures read "Windows system proxy: <step> failed; previous settings retained for recovery"
// with the step's word; causes below the step are not shown. A failure never drops a snapshot
// that has not been written back and verified.
//
// Thread safety: the session's calls are serialised by its own mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/v2/qcore/core.h"
#include "tarvex/common/error.h"
#include "tarvex/common/settings/internet_settings.h"
#include "tarvex/option/options.h"
#include "v2/qcommon/common.pb.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

// One stored setting of the back end: `Exists` false for a key at its default; `Data` the back
// end's own text of the value.
struct ProxyRegistryValue {
  bool Exists = false;
  uint32_t Kind = 0;
  std::string Data;
  friend bool operator==(const ProxyRegistryValue&, const ProxyRegistryValue&) = default;
};

struct UserProxyState {
  uint32_t Flags = 0;
  std::string Server;
  std::string Bypass;
  std::string PAC;
  std::map<std::string, ProxyRegistryValue> Raw;
  friend bool operator==(const UserProxyState&, const UserProxyState&) = default;
};

struct ProxyJournal {
  int64_t Version = 1;
  uint32_t OwnerPID = 0;
  UserProxyState State;
};

inline constexpr uint32_t kRawKindNumber = 4;
inline constexpr uint32_t kRawKindText = 1;

// "Windows system proxy: <step> failed; previous settings retained for recovery".
tarvex::Error StepError(std::string_view step);
// "127.0.0.1:<port>", or "Windows system proxy: runtime port is zero".
tarvex::Result<std::string> ProxyEndpoint(uint16_t port);
// Flags, Server, Bypass and PAC equal, and every entry of the desired `Raw` equal to the
// actual one of its name (a missing entry counts as {false, 0, none}).
bool MatchesActiveProxy(const UserProxyState& actual, const UserProxyState& desired);

// The system-wide policy file (default "/etc/quarnvpn/policy.conf"): a line
// "ProxySettingsPerUser=0" forbids per-user proxy settings ("per-machine proxy policy"); a
// missing file or line allows them, a value that is not a number is an error.
void SetUserProxyPolicyPath(std::string path);
tarvex::Status UserProxyPolicy();

// The journal's JSON and back; `names` is the exact key set "Raw" must have.
std::string EncodeProxyJournal(const ProxyJournal& journal);
tarvex::Result<ProxyJournal> DecodeProxyJournal(std::string_view json,
                                                const std::vector<std::string>& names);

class UserProxyBackend {
 public:
  virtual ~UserProxyBackend() = default;
  virtual tarvex::Status Clear() = 0;
  virtual tarvex::Result<std::optional<UserProxyState>> Load() = 0;
  virtual tarvex::Status Notify() = 0;
  virtual tarvex::Result<UserProxyState> Read() = 0;
  virtual tarvex::Status Save(const UserProxyState& state) = 0;
  virtual tarvex::Status Write(const UserProxyState& state) = 0;
  // The state as this back end reads it back after the switch to `endpoint`.
  virtual UserProxyState Desired(const std::string& endpoint) const = 0;
};

// The back end over the desktop's settings store: the GSettings store (snapshot keys "mode",
// "http.host", ...; data the value's GVariant text) or the file store (keys "Flags",
// "ProxyServer", ...; data the value's text), with its journal file.
class NativeUserProxy final : public UserProxyBackend {
 public:
  NativeUserProxy(std::shared_ptr<tarvex::common::settings::SystemProxySettings> settings,
                  std::string journal);

  const std::string& journal() const { return journal_; }

  tarvex::Status Clear() override;
  tarvex::Result<std::optional<UserProxyState>> Load() override;
  tarvex::Status Notify() override;
  tarvex::Result<UserProxyState> Read() override;
  tarvex::Status Save(const UserProxyState& state) override;
  tarvex::Status Write(const UserProxyState& state) override;
  UserProxyState Desired(const std::string& endpoint) const override;

  // The journal as written, or none when there is no file.
  tarvex::Result<std::optional<ProxyJournal>> ReadJournal();

 private:
  std::shared_ptr<tarvex::common::settings::SystemProxySettings> settings_;
  std::string journal_;
  bool gsettings_;
  std::vector<std::string> names_;
};

class UserProxySessionImpl final : public UserProxySession {
 public:
  explicit UserProxySessionImpl(std::unique_ptr<UserProxyBackend> backend)
      : backend_(std::move(backend)) {}

  tarvex::Status Enable(uint16_t port) override;
  tarvex::Status Restore() override;

  UserProxyBackend& backend() { return *backend_; }
  std::string endpoint() {
    std::lock_guard lock(mu_);
    return endpoint_;
  }

 private:
  tarvex::Status RestoreLocked();

  std::mutex mu_;
  std::unique_ptr<UserProxyBackend> backend_;
  std::optional<UserProxyState> prior_;
  std::string endpoint_;
};

struct PreparedProxySession {
  std::shared_ptr<UserProxySessionImpl> session;  // null: no flagged mixed inbound
  uint16_t port = 0;
};

// Takes the system-proxy flag off the one flagged mixed inbound, makes the process's session
// on first use (its journal below `working_folder`) and puts back any leftover.
tarvex::Result<PreparedProxySession> PrepareUserProxy(tarvex::option::Options& options,
                                                      const std::string& working_folder);
// The process's session, if one was made.
std::shared_ptr<UserProxySessionImpl> CurrentUserProxySession();
// Tests: the back end the process's session will use, instead of the desktop's default.
void SetUserProxyBackendFactory(
    std::function<tarvex::Result<std::unique_ptr<UserProxyBackend>>(const std::string& journal)>
        factory);
// Forgets the process's session (tests).
void ResetUserProxySession();

// The preparer the core installs (`SetUserProxyPreparer`), over `PrepareUserProxy` with the
// core's working folder.
UserProxyPreparer NativeUserProxyPreparer();

// The engine side of the start order.
class ProxyCore {
 public:
  virtual ~ProxyCore() = default;
  virtual tarvex::Status Close() = 0;
  virtual tarvex::Status Start() = 0;
};
// Starts the engine, then the privileged helper, then the switch; a failure closes the engine
// (after a failed switch the helper is stopped first). Errors are joined one per line.
tarvex::Status StartWithPlatformHelper(ProxyCore& core, UserProxySession* session,
                                       uint16_t port);

// The engine's own system-proxy commands, through the facade's command client with its default
// settings. Neither touches the desktop settings of the switch above. No command server runs in
// this release, so both fail: the status after the client's connect retries.
tarvex::Result<::qcore::SystemProxyStatus> GetSystemProxyStatus();
// The `Response` {OK} on success; the failure's error otherwise.
tarvex::Result<::qcommon::Response> SetSystemProxyEnabled(
    const ::qcore::SetSystemProxyEnabledRequest& request);

}  // namespace core::v2::qcore
