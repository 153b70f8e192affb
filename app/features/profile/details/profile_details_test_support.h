/*
 * Fakes the source that the details notifier reads and writes through, so a test decides each
 * answer and then inspects what was asked. A test sets the answer fields before the call, and
 * `calls` keeps the requests in order while `updates` keeps the content handed over for storing.
 * An update can be held open to observe the state in between.
 */
#pragma once

// A profile repository in memory for the details page's tests, and configurations to load.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/features/profile/details/profile_details_notifier.h"
#include "app/utils/async_event.h"

namespace app::features::profile::details::testing {

using data::ProfileStatus;
using model::ProfileEntity;
using model::ProfileFailure;

inline constexpr const char* kMixed = R"({"log":{},"outbounds":[
  {"type":"vless","tag":"proxy-a","server":"a.example.com"},
  {"type":"trojan","tag":"proxy-b","server":"b.example.com"},
  {"type":"selector","tag":"select","outbounds":["proxy-a","proxy-b"]},
  {"type":"urltest","tag":"auto"},
  {"type":"dns","tag":"dns-out"},
  {"type":"block","tag":"block"},
  {"type":"direct","tag":"direct"}]})";

// `kMixed` cut down to its two outbounds that name a server: of seven entries the selector,
// urltest, dns, block and direct ones go, and so does the log section. The endpoints array is
// present although `kMixed` has none.
inline constexpr const char* kMixedView =
    R"({"outbounds":[{"type":"vless","tag":"proxy-a","server":"a.example.com"},)"
    R"({"type":"trojan","tag":"proxy-b","server":"b.example.com"}],"endpoints":[]})";

inline model::RemoteProfileEntity Remote() {
  model::RemoteProfileEntity profile;
  profile.id = "ID";
  profile.name = "Work \"<i>x</i>\"";
  profile.url = "https://sub.example.com/s";
  return profile;
}

// Answers from its fields; a held update waits for `release_update`.
class DetailsSource : public ProfileDetailsSource {
 public:
  QCoro::Task<data::ProfileResult<std::optional<ProfileEntity>>> getById(std::string id) override {
    // Recorded before the failure check, so a call that fails is listed too.
    calls.push_back("get " + id);
    if (get_failure) co_return *get_failure;
    // An empty `profile` is a successful answer without a profile, which differs from
    // `get_failure`.
    co_return profile;
  }
  QCoro::Task<data::ProfileResult<std::string>> generateConfig(std::string id) override {
    calls.push_back("generate " + id);
    if (generate_failure) co_return *generate_failure;
    co_return std::string(generated);
  }
  QCoro::Task<data::ProfileResult<std::string>> getRawConfig(std::string id) override {
    calls.push_back("raw " + id);
    // There is no separate failure field here: leaving `raw` unset is what makes the call fail.
    if (!raw) co_return ProfileFailure::NotFound();
    co_return std::string(*raw);
  }
  QCoro::Task<ProfileStatus> offlineUpdate(ProfileEntity stored, std::string content) override {
    calls.push_back("update");
    // A held update already shows in `calls` but not yet in `updates`; both arguments are held by
    // value, so they survive the wait.
    if (hold_update) co_await release_update.Wait();
    updates.emplace_back(std::move(stored), std::move(content));
    // Read after the wait, so it can still be set while the update is held. The update is recorded
    // even when this reports a failure.
    co_return update_failure;
  }

  std::optional<ProfileEntity> profile = ProfileEntity(Remote());
  std::optional<ProfileFailure> get_failure, generate_failure;
  std::string generated = kMixed;
  std::optional<std::string> raw;
  ProfileStatus update_failure;
  bool hold_update = false;
  utils::AsyncEvent release_update;
  std::vector<std::string> calls;
  std::vector<std::pair<ProfileEntity, std::string>> updates;
};

}  // namespace app::features::profile::details::testing
