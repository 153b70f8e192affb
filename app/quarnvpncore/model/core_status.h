#pragma once

// The application's view of the core (`CoreStatus`, with the `CoreAlert` of a stop) and of the
// connection (`ConnectionStatus`, with the `ConnectionFailure` of a disconnect), and the pure
// mappings between them and the core's state messages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/features/settings/data/config_options.h"
#include "tarvex/common/error.h"
#include "v2/qcore/qcore.pb.h"

namespace app::quarnvpncore::model {

// Why the core stopped. `alreadyStarted` and the two permission requests are never produced
// on this platform; they exist for the failure mapping.
enum class CoreAlert {
  kEmptyConfiguration,
  kStartCommandServer,
  kCreateService,
  kStartService,
  kAlreadyStarted,
  kStartFailed,
  kMissingPrivilege,
  kRequestVPNPermission,
  kRequestNotificationPermission,
};

// "emptyConfiguration", ...
std::string_view CoreAlertName(CoreAlert alert);
// "CoreAlert.emptyConfiguration", ...
std::string ToString(CoreAlert alert);

// What the connection ended with. Two failures are equal when they are the same kind with equal
// fields.
struct ConnectionFailure {
  enum class Kind {
    kUnexpected,
    kMissingVpnPermission,
    kMissingNotificationPermission,
    kMissingPrivilege,
    kInvalidConfigOption,
    kInvalidConfig,
    kMissingWarpLicense,
  };

  static ConnectionFailure Unexpected(std::string error,
                                      std::optional<std::string> stack_trace = std::nullopt);
  static ConnectionFailure MissingVpnPermission(std::optional<std::string> message);
  static ConnectionFailure MissingNotificationPermission(std::optional<std::string> message);
  static ConnectionFailure MissingPrivilege();
  static ConnectionFailure InvalidConfigOption(
      std::optional<std::string> message,
      std::optional<features::settings::data::ConfigOptionFailure> failure);
  static ConnectionFailure InvalidConfig(std::optional<std::string> message);
  static ConnectionFailure MissingWarpLicense();

  Kind kind = Kind::kUnexpected;
  std::string error;                       // kUnexpected
  std::optional<std::string> stack_trace;  // kUnexpected
  std::optional<std::string> message;      // the permissions, kInvalidConfigOption, kInvalidConfig
  std::optional<features::settings::data::ConfigOptionFailure> config_option_failure;

  // "ConnectionFailure.unexpected(error: <error>, stackTrace: <trace>)", ... with "null" for
  // what is absent.
  std::string ToString() const;
  friend bool operator==(const ConnectionFailure&, const ConnectionFailure&) = default;
};

struct ConnectionFailureHash {
  size_t operator()(const ConnectionFailure& failure) const;
};

class CoreStatus {
 public:
  enum class Kind { kStopped, kStarting, kStarted, kStopping };

  // The plain stopped status: no alert, no message.
  CoreStatus() = default;
  static CoreStatus Stopped(std::optional<CoreAlert> alert = std::nullopt,
                            std::optional<std::string> message = std::nullopt);
  static CoreStatus Starting() { return CoreStatus(Kind::kStarting); }
  static CoreStatus Started() { return CoreStatus(Kind::kStarted); }
  static CoreStatus Stopping() { return CoreStatus(Kind::kStopping); }

  // The status a state message stands for; an unknown state is the error
  // "unexpected status [<the message>]".
  static tarvex::Result<CoreStatus> FromCoreInfo(const ::qcore::CoreInfoResponse& info);

  Kind kind() const { return kind_; }
  const std::optional<CoreAlert>& alert() const { return alert_; }
  const std::optional<std::string>& message() const { return message_; }
  bool IsPlainStopped() const { return kind_ == Kind::kStopped && !alert_ && !message_; }

  // The failure a stopped status with an alert stands for; none otherwise.
  std::optional<ConnectionFailure> GetCoreAlert() const;

  // "CoreStatus.stopped(alert: CoreAlert.startFailed, message: m)", "CoreStatus.starting()", ...
  std::string ToString() const;
  friend bool operator==(const CoreStatus&, const CoreStatus&) = default;

 private:
  explicit CoreStatus(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::kStopped;
  std::optional<CoreAlert> alert_;
  std::optional<std::string> message_;
};

// `missingPrivilege` when the text names a missing privilege, a refused operation or a denial
// (in any letter case); `startFailed` otherwise.
CoreAlert ClassifyCoreStartFailure(std::string_view message);

// The connection as every screen, the tray and the window follow it.
struct ConnectionStatus {
  enum class Kind { kDisconnected, kConnecting, kConnected, kDisconnecting };

  static ConnectionStatus Disconnected(std::optional<ConnectionFailure> failure = std::nullopt) {
    return {Kind::kDisconnected, std::move(failure)};
  }
  static ConnectionStatus Connecting() { return {Kind::kConnecting, std::nullopt}; }
  static ConnectionStatus Connected() { return {Kind::kConnected, std::nullopt}; }
  static ConnectionStatus Disconnecting() { return {Kind::kDisconnecting, std::nullopt}; }

  Kind kind = Kind::kDisconnected;
  std::optional<ConnectionFailure> connection_failure;  // kDisconnected only
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

}  // namespace app::quarnvpncore::model
