#pragma once

// The application's record of one connection profile (`ProfileEntity`: remote or local), the
// user's own per-profile choices (`UserOverride`), the failures of profile operations and where
// each profile's configuration file lives.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "app/features/settings/data/config_options.h"
#include "tarvex/common/error.h"

namespace app::features::profile::model {

struct ProfileOptions {
  std::chrono::seconds update_interval{0};
  friend bool operator==(const ProfileOptions&, const ProfileOptions&) = default;
};

struct SubscriptionInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  QDateTime expire;
  std::optional<std::string> web_page_url;
  std::optional<std::string> support_url;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Stored as JSON text; `ToStr` writes all six keys in this order, absent values as null.
struct UserOverride {
  int64_t version = 1;
  std::optional<std::string> name;
  bool is_auto_update_disable = false;
  std::optional<int64_t> update_interval;  // hours
  std::optional<bool> enable_warp;
  std::optional<bool> enable_fragment;

  std::string ToStr() const;
  // The text must be a JSON object. Its version must be absent, null or an integer, and reads
  // as 1; numbers are truncated to integers; a missing or null key takes its default; a value of
  // another JSON kind fails.
  static tarvex::Result<UserOverride> FromStr(std::string_view text);
  friend bool operator==(const UserOverride&, const UserOverride&) = default;
};

using Headers = std::map<std::string, std::string>;

struct RemoteProfileEntity {
  std::string id;
  bool active = false;
  std::string name;
  std::string url;
  QDateTime last_update;
  std::optional<ProfileOptions> options;
  std::optional<SubscriptionInfo> sub_info;
  std::optional<Headers> populated_headers;
  std::optional<std::string> profile_override;
  std::optional<UserOverride> user_override;
  friend bool operator==(const RemoteProfileEntity&, const RemoteProfileEntity&) = default;
};

struct LocalProfileEntity {
  std::string id;
  bool active = false;
  std::string name;
  QDateTime last_update;
  std::optional<Headers> populated_headers;
  std::optional<std::string> profile_override;
  std::optional<UserOverride> user_override;
  friend bool operator==(const LocalProfileEntity&, const LocalProfileEntity&) = default;
};

// Copies with fields replaced are plain copies of a case with members assigned.
using ProfileEntity = std::variant<RemoteProfileEntity, LocalProfileEntity>;

// One handler per case.
template <class R>
R Map(const ProfileEntity& profile, const std::function<R(const RemoteProfileEntity&)>& remote,
      const std::function<R(const LocalProfileEntity&)>& local) {
  if (const auto* r = std::get_if<RemoteProfileEntity>(&profile)) return remote(*r);
  return local(std::get<LocalProfileEntity>(profile));
}
const std::string& IdOf(const ProfileEntity& profile);
const std::string& NameOf(const ProfileEntity& profile);
bool IsActive(const ProfileEntity& profile);

struct ProfileFailure {
  enum class Kind { kUnexpected, kNotFound, kInvalidConfig, kCancelByUser };
  Kind kind = Kind::kUnexpected;
  std::optional<std::string> error;        // unexpected
  std::optional<std::string> stack_trace;  // unexpected
  std::optional<std::string> message;      // invalid config, cancelled
  std::optional<settings::data::ConfigOptionFailure> config_option_failure;  // invalid config

  static ProfileFailure Unexpected(std::optional<std::string> error = std::nullopt,
                                   std::optional<std::string> stack_trace = std::nullopt);
  static ProfileFailure NotFound();
  static ProfileFailure InvalidConfig(
      std::optional<std::string> message = std::nullopt,
      std::optional<settings::data::ConfigOptionFailure> failure = std::nullopt);
  static ProfileFailure CancelByUser(std::optional<std::string> message = std::nullopt);
  // "ProfileFailure.<kind>(...)" with the fields the kind carries, for logs and wrapped errors.
  std::string ToString() const;
  friend bool operator==(const ProfileFailure&, const ProfileFailure&) = default;
};

// The profiles' configuration files: "configs" in the application-support folder.
class ProfilePathResolver {
 public:
  explicit ProfilePathResolver(QString support_dir) : support_dir_(std::move(support_dir)) {}
  QString directory() const;
  // configs/<id>.json
  QString file(const QString& id) const;
  // configs/<stem>.tmp.json
  QString tempFile(const QString& stem) const;

 private:
  QString support_dir_;
};

}  // namespace app::features::profile::model
