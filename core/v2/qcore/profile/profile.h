#pragma once

// The command line's subscription profiles: `AddByUrl` downloads a subscription (through the
// local proxy of a running core, directly, or through a temporary engine), reads its response
// headers and the same keys written as comment lines at the top of its body, checks that the
// body converts into an engine configuration, and stores the body in data/profiles/<id>.info
// and the record in the ProfileEntity table, optionally marked as the active profile.
//
//   auto entity = AddByUrl("https://example.com/sub?token=...", "", /*mark_as_active=*/true);
//
// Paths are relative to the current directory. Bodies hold every server's credentials, so the
// folder is made 0700 and the files written 0600. The local proxy port 12334 is used only when
// its listener belongs to this process's user; another user's program there could read the
// subscription URL (often holding a token) and answer with any body.
//
// All operations run on the caller's thread; the tables take turns by their own file lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/v2/qcommon/request/request.h"
#include "tarvex/common/error.h"
#include "v2/profile/profile.pb.h"

namespace core::v2::qcore::profile {

// The local mixed port of a core that runs with the default settings.
inline constexpr uint16_t kLocalCorePort = 12334;
inline constexpr char kProfilesFolder[] = "data/profiles";
inline constexpr char kRemoteProfileName[] = "Remote Profile";
inline constexpr int64_t kUnlimitedTotal = 9223372036854775807;
inline constexpr int64_t kNoExpiry = 92233720368;

// The table record of a profile: the message in its JSON form, keyed by its id.
struct ProfileEntityRecord {
  static constexpr std::string_view kTableName = "ProfileEntity";
  std::string Id;
  ::profile::ProfileEntity entity;
};
void to_json(nlohmann::json& json, const ProfileEntityRecord& record);
void from_json(const nlohmann::json& json, ProfileEntityRecord& record);

// The stored record of `url`, else a new one from its download (`name` replaces the parsed
// name when not empty). Failures: "error downloading profile: ...", "error updating profile
// content: ...", "error inserting new profile into the database: ...". The active-profile
// setting is written last and its failure not reported.
tarvex::Result<::profile::ProfileEntity> AddByUrl(std::string_view url, std::string_view name,
                                                  bool mark_as_active);

// The first stored record whose url is `url` byte for byte; else "error fetching profile by ID:
// " and the listing's error, or "<nil>" when the listing succeeded.
tarvex::Result<::profile::ProfileEntity> GetByUrl(std::string_view url);

// Stores the record's id as the setting "active_profile"; the table's error.
tarvex::Status SetActiveProfile(const ::profile::ProfileEntity& entity);

// Checks that `body` converts into an engine configuration with the core's options and writes
// it unchanged to data/profiles/<id>.info. An id other than a UUID's characters is refused.
tarvex::Status UpdateContent(std::string_view id, std::string_view body);

// GET of `url` through port 12334 (only when its listener is this user's), else directly,
// else through a temporary engine; 5 s per attempt. 401 fails with "Authentication error:
// 401". The body's comment keys replace the headers of the same names.
tarvex::Result<qcommon::request::Response> DownloadProfileContent(std::string_view url);

// The comment keys of the first 29 lines of `body` (of its Base64 decoding when the whole body
// is Base64): lower-case key -> its one value.
std::map<std::string, std::vector<std::string>> ParseHeadersFromContent(std::string_view body);

// Fills name, options, sub_info and override_quarnvpn_options of `entity` from the headers
// (canonical names).
void Parse(::profile::ProfileEntity& entity, const qcommon::request::Header& header);

// upload=..; download=..; total=..; expire=.. (keys case-sensitive; total and expire 0 or absent
// mean unlimited).
::profile::SubscriptionInfo ParseSubscriptionInfo(std::string_view value);

// A decimal int64; 0 for anything else, the nearest limit beyond the range.
int64_t ParseInt(std::string_view text);

// A random version-4 UUID, lower-case, 36 characters; fails when the secure source fails.
tarvex::Result<std::string> GenerateUuid();

namespace internal {
// Whether every listener on 127.0.0.1:`port` (or on all addresses) belongs to this user, and
// there is one.
bool LocalListenerIsOurs(uint16_t port);
// A Go-style duration ("1.5h", "90m", "1h30m") in nanoseconds.
tarvex::Result<int64_t> ParseDuration(std::string_view text);
}  // namespace internal

}  // namespace core::v2::qcore::profile
