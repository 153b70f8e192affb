/*
 * Turns Android user numbers and package names into numeric UID ranges appended to the options.
 * The public entry point passes a fixed folder to the internal overload, which does the work in
 * two stages. It first settles the list of users, then looks up the packages and repeats their IDs
 * across that list. The user list has to be complete before the package loops run, since both of
 * them read it.
 */
#include "nimbat/android_rules.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "nimbat/uid_ranges.h"

namespace nimbat {

namespace {

constexpr uint32_t kPerUserRange = 100000;

// Keeps the first occurrence of every value.
template <class T>
void DropRepeats(std::vector<T>* values) {
  // The set's insert reports whether the value was new, so erase_if drops a value from its second
  // sighting on while the order of the rest is kept.
  std::unordered_set<T> seen;
  std::erase_if(*values, [&](const T& v) { return !seen.insert(v).second; });
}

// The numbered entries of the users' folder, in folder order; none when it cannot be read.
std::vector<uint32_t> ListedUsers(const std::string& users_dir) {
  std::vector<uint32_t> users;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder sets ec and the loop is never entered,
  // leaving the list empty.
  std::filesystem::directory_iterator it(users_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    uint32_t user = 0;
    // from_chars stops at the first character it cannot use, so the end check is what refuses a
    // name such as "7a", which would otherwise give 7.
    auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), user);
    if (!name.empty() && parse == std::errc() && end == name.data() + name.size()) {
      users.push_back(user);
    }
  }
  return users;
}

void AppendPerUser(uint32_t id, const std::vector<uint32_t>& users, std::vector<UIDRange>* out) {
  for (uint32_t user : users) {
    // Package ID 10123 in user 10 gives 10123 + 10 × 100000 = 1010123, stored as a range of one.
    const uint32_t uid = id + user * kPerUserRange;
    out->push_back({uid, uid});
  }
}

void Report(const tarvex::adapter::ErrorHandlerFunc& error_handler, std::string text) {
  if (error_handler) error_handler(tarvex::Context::Background(), tarvex::Error::New(std::move(text)));
}

}  // namespace

void BuildAndroidRules(Options& options, PackageManager& package_manager,
                       const tarvex::adapter::ErrorHandlerFunc& error_handler) {
  internal::BuildAndroidRules(options, package_manager, error_handler, "/data/user");
}

namespace internal {

void BuildAndroidRules(Options& options, PackageManager& package_manager,
                       const tarvex::adapter::ErrorHandlerFunc& error_handler,
                       const std::string& users_dir) {
  std::vector<uint32_t> users;
  if (!options.include_android_user.empty()) {
    DropRepeats(&options.include_android_user);
    std::sort(options.include_android_user.begin(), options.include_android_user.end());
    std::vector<UIDRange> owned;
    for (int user : options.include_android_user) {
      users.push_back(static_cast<uint32_t>(user));
      // User 10 owns 1000000 to 1099999; both ends belong to the range.
      const uint32_t first = users.back() * kPerUserRange;
      owned.push_back({first, first + (kPerUserRange - 1)});
    }
    const std::vector<UIDRange> others = ComplementUIDRanges(MergeUIDRanges(std::move(owned)));
    options.exclude_uid.insert(options.exclude_uid.end(), others.begin(), others.end());
  }
  // The folder is a fallback for when no users were given, and its users add nothing to
  // exclude_uid.
  if (users.empty()) users = ListedUsers(users_dir);
  if (users.empty()) users.push_back(0);

  if (!options.include_package.empty()) {
    DropRepeats(&options.include_package);
    for (const std::string& package : options.include_package) {
      // The shared ID wins here and the own ID is a second choice, whereas the exclude loop below
      // adds both.
      std::optional<uint32_t> id = package_manager.IDBySharedPackage(package);
      if (!id) id = package_manager.IDByPackage(package);
      if (id) {
        AppendPerUser(*id, users, &options.include_uid);
      } else {
        Report(error_handler, "package to include not found: " + package);
      }
    }
  }
  if (!options.exclude_package.empty()) {
    DropRepeats(&options.exclude_package);
    for (const std::string& package : options.exclude_package) {
      if (auto shared = package_manager.IDBySharedPackage(package)) {
        AppendPerUser(*shared, users, &options.exclude_uid);
      }
      // The package's own ID counts as well; without one it is reported even when it had a
      // shared ID.
      if (auto own = package_manager.IDByPackage(package)) {
        AppendPerUser(*own, users, &options.exclude_uid);
      } else {
        Report(error_handler, "package to exclude not found: " + package);
      }
    }
  }
}

}  // namespace internal

}  // namespace nimbat
