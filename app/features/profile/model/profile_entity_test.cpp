/*
 * Pins down the stored text form of the user override, what its parser accepts and refuses, value
 * equality of profiles and failures, and the file paths. The reading test is a table: a row is a
 * text and either the expected override or nothing when parsing must fail.
 */
#include "app/features/profile/model/profile_entity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::features::profile::model {
namespace {

// Compares the exact text, so a reordered, renamed or dropped key fails here.
TEST(UserOverrideTest, DefaultWritesSixKeysInOrder) {
  EXPECT_EQ(UserOverride{}.ToStr(),
            R"({"version":1,"name":null,"isAutoUpdateDisable":false,"updateInterval":null,)"
            R"("enableWarp":null,"enableFragment":null})");
}

TEST(UserOverrideTest, Reads) {
  struct Case {
    std::string text;
    std::optional<UserOverride> want;
  };
  UserOverride x;
  x.name = "X";
  // Positional initialisation follows the declaration order of the fields: version, name, update
  // switch, hours, warp, fragment.
  UserOverride full{1, "n", true, 12, false, true};
  // The first three rows expect the same value, as version 2, a null version and an unknown key
  // all leave only the name set. In the fifth, 12.7 hours must read as 12.
  const Case cases[] = {
      {R"({"version":2,"name":"X"})", x},
      {R"({"version":null,"name":"X","isAutoUpdateDisable":null})", x},
      {R"({"name":"X","unknown":[1]})", x},
      {full.ToStr(), full},
      {R"({"updateInterval":12.7,"name":"n","isAutoUpdateDisable":true,"enableWarp":false,)"
       R"("enableFragment":true})",
       full},
      {R"({"version":"1"})", std::nullopt},
      {R"({"version":1.5})", std::nullopt},
      {R"({"name":3})", std::nullopt},
      {R"({"isAutoUpdateDisable":"yes"})", std::nullopt},
      {R"({"updateInterval":"1"})", std::nullopt},
      {R"({"enableWarp":1})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = UserOverride::FromStr(c.text);
    // Stops the test on a mismatch, so the dereference below never touches a failed result.
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(ProfileEntityTest, ValueEqualityAndPaths) {
  RemoteProfileEntity a;
  a.id = "1";
  a.name = "A";
  a.url = "https://x";
  a.populated_headers = Headers{{"k", "v"}};
  RemoteProfileEntity b = a;
  EXPECT_EQ(ProfileEntity(a), ProfileEntity(b));
  b.populated_headers = Headers{{"k", "w"}};
  EXPECT_NE(ProfileEntity(a), ProfileEntity(b));
  LocalProfileEntity l;
  l.id = "1";
  l.name = "A";
  // Id and name agree, yet the variants hold different cases, and that alone makes them unequal.
  EXPECT_NE(ProfileEntity(a), ProfileEntity(l));
  EXPECT_EQ(NameOf(ProfileEntity(l)), "A");
  EXPECT_EQ(ProfileFailure::NotFound(), ProfileFailure::NotFound());
  EXPECT_NE(ProfileFailure::CancelByUser("a"), ProfileFailure::CancelByUser("b"));

  ProfilePathResolver paths("/support");
  EXPECT_EQ(paths.file("abc"), "/support/configs/abc.json");
  EXPECT_EQ(paths.tempFile("abc"), "/support/configs/abc.tmp.json");
}

}  // namespace
}  // namespace app::features::profile::model
