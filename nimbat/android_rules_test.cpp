/*
 * Checks the expansion of users and packages into UID ranges, with a fake package table and real
 * temporary folders in place of an Android host. Table-driven cases compare the rewritten options,
 * the appended ranges and the reported errors with expected values. One test gives the users
 * explicitly, another lets them be read from a folder, and the last uses the public entry point
 * with its fixed folder.
 */
#include "nimbat/android_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tarvex/testing/files_test_support.h"

namespace nimbat {
namespace {

// Answers from two tables; nothing else is asked.
class FakePackageManager final : public PackageManager {
 public:
  // A name may be in one table, in both or in neither; the cases rely on all of these to tell
  // shared IDs from own ones.
  std::map<std::string, uint32_t> own;
  std::map<std::string, uint32_t> shared;

  tarvex::Status Close() override { return tarvex::Ok(); }
  std::optional<uint32_t> IDByPackage(std::string_view package) override {
    return Find(own, package);
  }
  std::optional<uint32_t> IDBySharedPackage(std::string_view package) override {
    return Find(shared, package);
  }
  std::optional<std::string> PackageByID(uint32_t) override { return std::nullopt; }
  std::optional<std::string> SharedPackageByID(uint32_t) override { return std::nullopt; }
  tarvex::Status Start() override { return tarvex::Ok(); }

 private:
  static std::optional<uint32_t> Find(const std::map<std::string, uint32_t>& table,
                                      std::string_view package) {
    // The map is keyed by std::string with the default comparison, which cannot look up a
    // string_view, so a string is built for the search.
    auto it = table.find(std::string(package));
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
};

// Renders ranges as "start-end" text so that a failed comparison is readable. Sorting is for
// results whose order depends on the folder listing; otherwise the order of appending is part of
// what is checked.
std::vector<std::string> RangeTexts(std::vector<UIDRange> ranges, bool sorted = false) {
  if (sorted) {
    std::sort(ranges.begin(), ranges.end(),
              [](const UIDRange& a, const UIDRange& b) { return a.start < b.start; });
  }
  std::vector<std::string> out;
  for (const auto& r : ranges) out.push_back(std::to_string(r.start) + "-" + std::to_string(r.end));
  return out;
}

// Collects the messages in the order they are reported. The handler captures this object's
// address, so the object has to outlive the calls that use the handler.
struct Reported {
  std::vector<std::string> errors;
  tarvex::adapter::ErrorHandlerFunc Handler() {
    return [this](const tarvex::Context& ctx, const tarvex::Error& e) {
      // Reports carry the background context, which is never cancelled.
      EXPECT_FALSE(ctx.Done());
      errors.push_back(e.message());
    };
  }
};

TEST(AndroidRulesTest, UsersAndPackages) {
  FakePackageManager pm;
  pm.own = {{"org.example.browser", 10123}, {"org.example.both", 10050}};
  pm.shared = {{"org.example.shared", 1000}, {"org.example.both", 1001}};
  tarvex::testing::TempDir no_users;  // the users' folder is not asked when users are given

  struct Case {
    std::string name;
    std::vector<int> users;
    std::vector<std::string> include_package, exclude_package;
    // The stored_ fields are what the options should hold after the call, as the lists are
    // rewritten in place; the fields above are what goes in.
    std::vector<int> stored_users;
    std::vector<std::string> stored_include, stored_exclude;
    std::vector<std::string> include_uid, exclude_uid;
    std::vector<std::string> errors;
  };
  // In the first case users 10, 0, 10 become 0, 10, owning 0-99999 and 1000000-1099999. What lies
  // outside them is 100000-999999 and 1100000-4294967294; the last range ends one below the
  // largest 32-bit value.
  const std::vector<Case> cases = {
      {"users",
       {10, 0, 10},
       {},
       {},
       {0, 10},
       {},
       {},
       {},
       {"100000-999999", "1100000-4294967294"},
       {}},
      {"packages in every user",
       {0, 10},
       {"org.example.shared", "org.example.browser", "org.example.shared", "org.example.gone"},
       {},
       {0, 10},
       {"org.example.shared", "org.example.browser", "org.example.gone"},
       {},
       {"1000-1000", "1001000-1001000", "10123-10123", "1010123-1010123"},
       {"100000-999999", "1100000-4294967294"},
       {"package to include not found: org.example.gone"}},
      // An excluded package counts with its shared and its own ID; without an own ID it is
      // reported, shared ID or not.
      {"excluded packages",
       {0},
       {},
       {"org.example.both", "org.example.shared", "org.example.browser", "org.example.both"},
       {0},
       {},
       {"org.example.both", "org.example.shared", "org.example.browser"},
       {},
       {"100000-4294967294", "1001-1001", "10050-10050", "1000-1000", "10123-10123"},
       {"package to exclude not found: org.example.shared"}},
      // The shared ID is preferred for an included package.
      {"shared first", {0}, {"org.example.both"}, {}, {0}, {"org.example.both"}, {},
       {"1001-1001"}, {"100000-4294967294"}, {}},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, because the ranges are appended and would otherwise pile up
    // from one case to the next.
    Options o;
    o.include_android_user = c.users;
    o.include_package = c.include_package;
    o.exclude_package = c.exclude_package;
    Reported reported;
    internal::BuildAndroidRules(o, pm, reported.Handler(), no_users.path());
    EXPECT_EQ(o.include_android_user, c.stored_users) << c.name;
    EXPECT_EQ(o.include_package, c.stored_include) << c.name;
    EXPECT_EQ(o.exclude_package, c.stored_exclude) << c.name;
    // Compared unsorted: packages follow their order in the list, and within a package the users
    // ascend, so 1000 and 1001000 come before 10123.
    EXPECT_EQ(RangeTexts(o.include_uid), c.include_uid) << c.name;
    EXPECT_EQ(RangeTexts(o.exclude_uid), c.exclude_uid) << c.name;
    EXPECT_EQ(reported.errors, c.errors) << c.name;
  }
}

TEST(AndroidRulesTest, UsersFromTheUsersFolder) {
  FakePackageManager pm;
  pm.own = {{"org.example.browser", 10123}};
  struct Case {
    std::string name;
    std::vector<std::string> entries;  // made as folders
    bool folder_exists;
    std::vector<std::string> include_uid;  // sorted
  };
  // With entries 0 and 11 the package ID 10123 yields 10123 and 10123 + 1100000 = 1110123. The
  // name 4294967296 is one past the 32-bit maximum, and from_chars takes neither a plus sign nor,
  // for an unsigned value, a minus sign.
  const std::vector<Case> cases = {
      // Only names that read as unsigned 32-bit decimals are users.
      {"numbered",
       {"0", "11", "x", "-1", "+2", "4294967296", "7a", ""},
       true,
       {"10123-10123", "1110123-1110123"}},
      {"none numbered: user 0", {"x"}, true, {"10123-10123"}},
      {"no folder: user 0", {}, false, {"10123-10123"}},
  };
  for (const auto& c : cases) {
    tarvex::testing::TempDir dir;
    const std::string users = dir.File("user");
    if (c.folder_exists) {
      std::filesystem::create_directory(users);
      for (const auto& e : c.entries) {
        // An empty name would point at the users' folder itself, so it is skipped.
        if (!e.empty()) std::filesystem::create_directory(users + "/" + e);
      }
    }
    Options o;
    o.include_package = {"org.example.browser"};
    Reported reported;
    internal::BuildAndroidRules(o, pm, reported.Handler(), users);
    // Folder order is unspecified, hence the sorted comparison.
    EXPECT_EQ(RangeTexts(o.include_uid, true), c.include_uid) << c.name;
    // Users found in the folder stay local to the call: they are not written back to the options
    // and cause no exclusions.
    EXPECT_TRUE(o.include_android_user.empty()) << c.name;
    EXPECT_TRUE(o.exclude_uid.empty()) << c.name;
    EXPECT_TRUE(reported.errors.empty()) << c.name;
  }
}

TEST(AndroidRulesTest, MissingPackagesReachTheHandlerEvenWithoutUsers) {
  FakePackageManager pm;
  Options o;
  o.include_package = {"org.example.a"};
  o.exclude_package = {"org.example.b"};
  Reported reported;
  // The system's users' folder: absent here, so user 0.
  BuildAndroidRules(o, pm, reported.Handler());
  // Included packages are looked up before excluded ones, which fixes the order of the messages.
  EXPECT_EQ(reported.errors, (std::vector<std::string>{"package to include not found: org.example.a",
                                                       "package to exclude not found: org.example.b"}));
  EXPECT_TRUE(o.include_uid.empty());
  EXPECT_TRUE(o.exclude_uid.empty());
  // An empty handler is not called.
  BuildAndroidRules(o, pm, nullptr);
}

}  // namespace
}  // namespace nimbat
