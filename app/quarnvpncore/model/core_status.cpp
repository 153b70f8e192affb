/*
 * Maps the core's state messages to statuses, statuses to connection failures, and each of them to
 * text. The path has two steps: FromCoreInfo reduces a message to a kind and, for a stop, an alert
 * and a text; GetCoreAlert then picks the failure for that alert and passes the text on where the
 * failure has room for it. Nothing here keeps state between calls, so the functions can be called
 * in any order.
 */
#include "app/quarnvpncore/model/core_status.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace app::quarnvpncore::model {
namespace {

// An absent text and the literal text "null" come out the same, so the result can't be used to
// tell them apart.
std::string OrNull(const std::optional<std::string>& text) { return text ? *text : "null"; }

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold for
  // bytes above 127; hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string_view CoreAlertName(CoreAlert alert) {
  switch (alert) {
    case CoreAlert::kEmptyConfiguration: return "emptyConfiguration";
    case CoreAlert::kStartCommandServer: return "startCommandServer";
    case CoreAlert::kCreateService: return "createService";
    case CoreAlert::kStartService: return "startService";
    case CoreAlert::kAlreadyStarted: return "alreadyStarted";
    case CoreAlert::kStartFailed: return "startFailed";
    case CoreAlert::kMissingPrivilege: return "missingPrivilege";
    case CoreAlert::kRequestVPNPermission: return "requestVPNPermission";
    case CoreAlert::kRequestNotificationPermission: return "requestNotificationPermission";
  }
  // Reached only by a value outside the enumerators. With no default above, a compiler's switch
  // warning can point at a new enumerator that has no name yet.
  return "";
}

std::string ToString(CoreAlert alert) { return "CoreAlert." + std::string(CoreAlertName(alert)); }

// ---- ConnectionFailure ----

ConnectionFailure ConnectionFailure::Unexpected(std::string error,
                                                std::optional<std::string> stack_trace) {
  // Each factory starts from the defaults and fills only the fields of its kind. Equality compares
  // every field, so a value left in an unrelated field would make two otherwise equal failures
  // differ.
  ConnectionFailure f;
  f.kind = Kind::kUnexpected;
  f.error = std::move(error);
  f.stack_trace = std::move(stack_trace);
  return f;
}

ConnectionFailure ConnectionFailure::MissingVpnPermission(std::optional<std::string> message) {
  ConnectionFailure f;
  f.kind = Kind::kMissingVpnPermission;
  f.message = std::move(message);
  return f;
}

ConnectionFailure ConnectionFailure::MissingNotificationPermission(
    std::optional<std::string> message) {
  ConnectionFailure f;
  f.kind = Kind::kMissingNotificationPermission;
  f.message = std::move(message);
  return f;
}

ConnectionFailure ConnectionFailure::MissingPrivilege() {
  ConnectionFailure f;
  f.kind = Kind::kMissingPrivilege;
  return f;
}

ConnectionFailure ConnectionFailure::InvalidConfigOption(
    std::optional<std::string> message,
    std::optional<features::settings::data::ConfigOptionFailure> failure) {
  ConnectionFailure f;
  f.kind = Kind::kInvalidConfigOption;
  f.message = std::move(message);
  f.config_option_failure = std::move(failure);
  return f;
}

ConnectionFailure ConnectionFailure::InvalidConfig(std::optional<std::string> message) {
  ConnectionFailure f;
  f.kind = Kind::kInvalidConfig;
  f.message = std::move(message);
  return f;
}

ConnectionFailure ConnectionFailure::MissingWarpLicense() {
  ConnectionFailure f;
  f.kind = Kind::kMissingWarpLicense;
  return f;
}

std::string ConnectionFailure::ToString() const {
  // Prints only the fields that belong to the kind; a field set on another kind stays out of the
  // text although equality still counts it.
  switch (kind) {
    case Kind::kUnexpected:
      return "ConnectionFailure.unexpected(error: " + error + ", stackTrace: " +
             OrNull(stack_trace) + ")";
    case Kind::kMissingVpnPermission:
      return "ConnectionFailure.missingVpnPermission(message: " + OrNull(message) + ")";
    case Kind::kMissingNotificationPermission:
      return "ConnectionFailure.missingNotificationPermission(message: " + OrNull(message) + ")";
    case Kind::kMissingPrivilege:
      return "ConnectionFailure.missingPrivilege()";
    case Kind::kInvalidConfigOption:
      return "ConnectionFailure.invalidConfigOption(message: " + OrNull(message) +
             ", configOptionFailure: " +
             (config_option_failure ? config_option_failure->ToString() : "null") + ")";
    case Kind::kInvalidConfig:
      return "ConnectionFailure.invalidConfig(message: " + OrNull(message) + ")";
    case Kind::kMissingWarpLicense:
      // The stored text keeps its historical spelling.
      return "ConnectionFailure.missiingWarpLicense()";
  }
  return "";
}

size_t ConnectionFailureHash::operator()(const ConnectionFailure& f) const {
  // Equal failures must hash alike, so everything mixed in comes from fields that equality
  // compares. The reverse isn't required: an absent message and the message "null" share a hash,
  // and equality separates them.
  size_t h = std::hash<int>()(static_cast<int>(f.kind));
  // Folds one value into the running hash. The arithmetic is unsigned, so overflow wraps, and the
  // result depends on the order of the calls.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>()(f.error));
  mix(std::hash<std::string>()(OrNull(f.stack_trace)));
  mix(std::hash<std::string>()(OrNull(f.message)));
  // The option failure is hashed through its text, so two equal ones have to print the same text.
  // An absent one leaves the hash as it is.
  if (f.config_option_failure) mix(std::hash<std::string>()(f.config_option_failure->ToString()));
  return h;
}

// ---- CoreStatus ----

CoreStatus CoreStatus::Stopped(std::optional<CoreAlert> alert, std::optional<std::string> message) {
  CoreStatus s(Kind::kStopped);
  s.alert_ = alert;
  s.message_ = std::move(message);
  return s;
}

tarvex::Result<CoreStatus> CoreStatus::FromCoreInfo(const ::qcore::CoreInfoResponse& info) {
  // Only STOPPED goes on past this switch. The other known states return at once and drop the
  // message type and text: STARTED with START_SERVICE and "x" is simply Started.
  switch (info.core_state()) {
    case ::qcore::STARTING: return Starting();
    case ::qcore::STARTED: return Started();
    case ::qcore::STOPPING: return Stopping();
    case ::qcore::STOPPED: break;
    default:
      // A state number without a case, such as 7, ends here as an error instead of being taken for
      // a stop.
      return tarvex::Error::New("unexpected status [" + info.ShortDebugString() + "]");
  }
  std::optional<CoreAlert> alert;
  switch (info.message_type()) {
    case ::qcore::EMPTY:
      break;
    case ::qcore::START_COMMAND_SERVER:
      alert = CoreAlert::kStartCommandServer;
      break;
    case ::qcore::CREATE_SERVICE:
    case ::qcore::ALREADY_STOPPED:
      alert = CoreAlert::kCreateService;
      break;
    case ::qcore::START_SERVICE:
    case ::qcore::UNEXPECTED_ERROR:
    case ::qcore::ALREADY_STARTED:
    case ::qcore::INSTANCE_NOT_FOUND:
    case ::qcore::INSTANCE_NOT_STOPPED:
    case ::qcore::INSTANCE_NOT_STARTED:
      alert = CoreAlert::kStartService;
      break;
    default:  // the configuration faults, the extension's and types unknown to us
      alert = CoreAlert::kEmptyConfiguration;
      break;
  }
  // A stopped status without an alert and with an empty message is the plain one.
  std::optional<std::string> message;
  // With an alert the text is kept even when empty, so CREATE_SERVICE with "" gives a present,
  // empty message, which is not equal to an absent one. EMPTY with "note" keeps the note but has
  // no alert.
  if (alert || !info.message().empty()) message = info.message();
  return Stopped(alert, std::move(message));
}

std::optional<ConnectionFailure> CoreStatus::GetCoreAlert() const {
  // A stop with a message but no alert yields no failure; its text can be read only from the
  // status itself.
  if (kind_ != Kind::kStopped || !alert_) return std::nullopt;
  switch (*alert_) {
    case CoreAlert::kEmptyConfiguration:
      return ConnectionFailure::InvalidConfig(message_);
    case CoreAlert::kRequestNotificationPermission:
      return ConnectionFailure::MissingNotificationPermission(message_);
    case CoreAlert::kRequestVPNPermission:
      return ConnectionFailure::MissingVpnPermission(message_);
    case CoreAlert::kMissingPrivilege:
      return ConnectionFailure::MissingPrivilege();
    default:
      // The remaining alerts have no failure kind of their own, so the alert's name goes into the
      // error text: kStartFailed with "m" becomes "startFailed - m", and without a message
      // "startFailed - null".
      return ConnectionFailure::Unexpected(std::string(CoreAlertName(*alert_)) + " - " +
                                           OrNull(message_));
  }
}

std::string CoreStatus::ToString() const {
  switch (kind_) {
    case Kind::kStopped:
      // The qualification is needed: inside this member a bare ToString finds the member itself,
      // which takes no argument.
      return "CoreStatus.stopped(alert: " + (alert_ ? model::ToString(*alert_) : "null") +
             ", message: " + OrNull(message_) + ")";
    case Kind::kStarting: return "CoreStatus.starting()";
    case Kind::kStarted: return "CoreStatus.started()";
    case Kind::kStopping: return "CoreStatus.stopping()";
  }
  return "";
}

CoreAlert ClassifyCoreStartFailure(std::string_view message) {
  const std::string lower = Lower(message);
  // The text is lowered before the search, so these phrases must be lower case to match. They
  // match anywhere, even inside a longer word: "Access DENIED" becomes "access denied" and hits
  // the last one.
  for (const char* needle : {"missing privilege", "operation not permitted", "denied"}) {
    if (lower.find(needle) != std::string::npos) return CoreAlert::kMissingPrivilege;
  }
  return CoreAlert::kStartFailed;
}

}  // namespace app::quarnvpncore::model
