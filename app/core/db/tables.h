#pragma once

// The tables of the app database, their rows and partial rows, the column conversions and the
// checks made before a row is written.

#include <QDateTime>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/db/sqlite_worker.h"
#include "tarvex/common/error.h"

namespace app::core::db {

enum class ProfileType { kRemote, kLocal };
enum class AppProxyMode { kInclude, kExclude };

// "remote", "local"; "include", "exclude".
std::string NameOf(ProfileType type);
std::string NameOf(AppProxyMode mode);
tarvex::Result<ProfileType> ProfileTypeByName(const std::string& name);
tarvex::Result<AppProxyMode> AppProxyModeByName(const std::string& name);

// Date and time columns: UTC as ISO 8601 ending in "Z", a local time as its ISO 8601 text, a
// blank and the offset ("2024-05-01T12:00:00.000 +02:00"). A text with an offset reads as local
// time, any other as UTC.
tarvex::Result<std::string> DateTimeToSql(const QDateTime& time);
tarvex::Result<QDateTime> DateTimeFromSql(const std::string& text);

// A duration as whole seconds, the fraction dropped toward zero.
struct DurationTypeConverter {
  static std::optional<int64_t> ToSql(std::optional<std::chrono::duration<double>> value);
  static std::optional<std::chrono::seconds> FromSql(std::optional<int64_t> value);
};

// A column of a partial row: absent, or present with a value (which, for a nullable column, may
// be none and writes NULL).
template <class T>
class Value {
 public:
  Value() = default;
  Value(T value) : present_(true), value_(std::move(value)) {}  // NOLINT
  static Value Absent() { return Value(); }
  bool present() const { return present_; }
  const T& value() const { return value_; }

 private:
  bool present_ = false;
  T value_{};
};

struct ProfileEntry {
  std::string id;
  ProfileType type = ProfileType::kRemote;
  bool active = false;
  std::string name;
  std::optional<std::string> url;
  QDateTime last_update;
  std::optional<std::chrono::seconds> update_interval;
  std::optional<int64_t> upload;
  std::optional<int64_t> download;
  std::optional<int64_t> total;
  std::optional<QDateTime> expire;
  std::optional<std::string> web_page_url;
  std::optional<std::string> support_url;
  std::optional<std::string> populated_headers;
  std::optional<std::string> profile_override;
  std::optional<std::string> user_override;

  bool operator==(const ProfileEntry&) const = default;
  // Reads the row by column names; a member name that is no `ProfileType` or a NULL in a
  // not-null column fails.
  static tarvex::Result<ProfileEntry> FromRow(const SqlRows& rows, size_t index);
};

struct ProfileEntriesCompanion {
  Value<std::string> id;
  Value<ProfileType> type;
  Value<bool> active;
  Value<std::string> name;
  Value<std::optional<std::string>> url;
  Value<QDateTime> last_update;
  Value<std::optional<std::chrono::duration<double>>> update_interval;
  Value<std::optional<int64_t>> upload;
  Value<std::optional<int64_t>> download;
  Value<std::optional<int64_t>> total;
  Value<std::optional<QDateTime>> expire;
  Value<std::optional<std::string>> web_page_url;
  Value<std::optional<std::string>> support_url;
  Value<std::optional<std::string>> populated_headers;
  Value<std::optional<std::string>> profile_override;
  Value<std::optional<std::string>> user_override;

  // The required columns of an insert; the others may be set afterwards.
  static ProfileEntriesCompanion Insert(std::string id, ProfileType type, bool active,
                                        std::string name, QDateTime last_update);
};

struct AppProxyEntriesCompanion;

struct AppProxyEntry {
  AppProxyMode mode = AppProxyMode::kInclude;
  std::string pkg_name;
  int64_t flags = 0;

  bool operator==(const AppProxyEntry&) const = default;
  AppProxyEntry CopyWith(int64_t new_flags) const { return {mode, pkg_name, new_flags}; }
  AppProxyEntriesCompanion ToCompanion() const;
  static tarvex::Result<AppProxyEntry> FromRow(const SqlRows& rows, size_t index);
};

struct AppProxyEntriesCompanion {
  Value<AppProxyMode> mode;
  Value<std::string> pkg_name;
  Value<int64_t> flags;
  // An SQL expression computed by the database for `flags` (for example "flags | 4"); used in
  // place of `flags` when set. The text is the caller's code, never outside input.
  std::optional<std::string> flags_expression;

  static AppProxyEntriesCompanion Insert(AppProxyMode mode, std::string pkg_name,
                                         Value<int64_t> flags = {});
  static AppProxyEntriesCompanion Custom(std::string flags_expression);
};

// The columns present in a partial row with their SQL values (or SQL expressions).
struct ColumnValues {
  std::vector<std::string> names;
  std::vector<SqlValue> values;
  std::vector<std::optional<std::string>> expressions;
};

// Checks a partial row ("insert" checks the required columns too) and gives its columns; the
// error names each offending column and its reason, e.g. "name: Must at least be 1 characters
// long.".
tarvex::Result<ColumnValues> ToColumns(const ProfileEntriesCompanion& row, bool insert);
tarvex::Result<ColumnValues> ToColumns(const AppProxyEntriesCompanion& row, bool insert);

inline constexpr const char* kProfileEntries = "profile_entries";
inline constexpr const char* kAppProxyEntries = "app_proxy_entries";

// The current tables' CREATE statements.
std::string CreateProfileEntriesSql();
std::string CreateAppProxyEntriesSql();

}  // namespace app::core::db
