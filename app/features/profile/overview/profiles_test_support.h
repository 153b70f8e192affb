/*
 * Stands in for the profile repository with a plain vector, so notifier and page tests can steer
 * its data, failures and timing. A successful action changes the vector and then publishes it to
 * the current listeners, while a test that edits the vector itself calls Publish.
 */
#pragma once

// A profile list in memory for the profiles screen's tests.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/features/profile/overview/profiles_notifier.h"
#include "app/utils/async_event.h"

namespace app::features::profile::overview::testing {

using data::ProfileStatus;
using data::ProfilesSort;
using data::SortMode;
using model::ProfileEntity;
using model::ProfileFailure;

inline model::RemoteProfileEntity Remote(std::string id, bool active) {
  model::RemoteProfileEntity profile;
  profile.id = id;
  profile.name = "Name " + id;
  profile.url = "https://sub.example.com/" + id;
  profile.active = active;
  return profile;
}

// A profile list kept in memory, answering like the repository; every call is written to
// `calls` in the order it starts.
class ListSource : public ProfilesSource {
 public:
  QCoro::Task<int> watchAll(ProfilesSort sort, SortMode mode, ListListener listener) override {
    calls.push_back("watch " + std::to_string(static_cast<int>(sort)) + " " +
                    std::to_string(static_cast<int>(mode)));
    const int id = next_id_++;
    listeners[id] = listener;
    // The first list is delivered before the id is returned, so the caller gets it while it does
    // not yet know its watch id.
    listener(List(profiles));
    co_return id;
  }
  void Unwatch(int id) override { listeners.erase(id); }
  QCoro::Task<ProfileStatus> setAsActive(std::string id) override {
    calls.push_back("active " + id);
    if (hold_active) co_await hold_active->Wait();
    // Read after the hold, so a failure set while a selection waits still applies.
    if (failure) co_return *failure;
    // std::get throws for a local profile, so selecting works only with a list of remote profiles.
    for (auto& p : profiles) std::get<model::RemoteProfileEntity>(p).active = model::IdOf(p) == id;
    Publish();
    co_return std::nullopt;
  }
  QCoro::Task<ProfileStatus> deleteById(std::string id, bool was_active) override {
    calls.push_back("delete " + id + (was_active ? " active" : ""));
    if (failure) co_return *failure;
    std::erase_if(profiles, [&](const ProfileEntity& p) { return model::IdOf(p) == id; });
    if (was_active && !profiles.empty()) {
      std::get<model::RemoteProfileEntity>(profiles.front()).active = true;
    }
    Publish();
    co_return std::nullopt;
  }
  QCoro::Task<data::ProfileResult<std::string>> generateConfig(std::string id) override {
    calls.push_back("generate " + id);
    if (failure) co_return *failure;
    co_return std::string("{\"outbounds\":[],\"id\":\"") + id + "\"}";
  }
  void Publish() {
    // Works on a copy, since a listener may add or end watches while it is called.
    for (auto& [id, listener] : std::map(listeners)) listener(List(profiles));
  }

  std::vector<ProfileEntity> profiles;
  // While set, the three actions return it and leave the list alone; watches still get lists.
  std::optional<ProfileFailure> failure;
  utils::AsyncEvent* hold_active = nullptr;  // set: a selection waits for it
  std::vector<std::string> calls;
  std::map<int, ListListener> listeners;

 private:
  int next_id_ = 1;
};

}  // namespace app::features::profile::overview::testing
