/*
 * Pins the exact texts made from a fixed `AppInfoEntity`, its field-by-field equality, the reading
 * of release keys, and what `BuildAppInfo` takes from the running program.
 */
#include "app/core/app_info/app_info.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace app::core::app_info {
namespace {

// Leaves `release` and `operating_system` at their defaults, which is where "general release" and
// "windows" in the expected texts come from.
AppInfoEntity Info(Environment environment) {
  AppInfoEntity info;
  info.name = "QuarnVPN";
  info.version = "1.2.3";
  info.build_number = "45";
  info.operating_system_version = "Debian GNU/Linux 12";
  info.environment = environment;
  return info;
}

TEST(AppInfoEntityTest, DerivedTexts) {
  EXPECT_EQ(Info(Environment::kProd).UserAgent(),
            "QuarnVPNNext/1.2.3 (windows) like ClashMeta v2ray tarvex");
  EXPECT_EQ(Info(Environment::kProd).PresentVersion(), "1.2.3");
  EXPECT_EQ(Info(Environment::kDev).PresentVersion(), "1.2.3 dev");
  EXPECT_EQ(Info(Environment::kProd).Format(),
            "QuarnVPN v1.2.3 (45) [prod]\ngeneral release\nwindows [Debian GNU/Linux 12]");
}

TEST(AppInfoEntityTest, EqualWhenAllFieldsAre) {
  EXPECT_EQ(Info(Environment::kProd), Info(Environment::kProd));
  EXPECT_FALSE(Info(Environment::kProd) == Info(Environment::kDev));
  AppInfoEntity other = Info(Environment::kProd);
  // One differing field is enough to break equality, even one that `UserAgent` and
  // `PresentVersion` do not show.
  other.build_number = "46";
  EXPECT_FALSE(other == Info(Environment::kProd));
}

TEST(ReleaseTest, ReadsTheBuildKeyWithGeneralAsDefault) {
  EXPECT_EQ(ReadRelease(""), Release::kGeneral);
  EXPECT_EQ(ReadRelease("google-play"), Release::kGooglePlay);
  EXPECT_EQ(ReadRelease("unknown"), Release::kGeneral);
  // Holds for a test build whose key is empty, "general" or unknown; one made with "google-play"
  // would fail here and in the last test.
  EXPECT_EQ(ReadRelease(BuildReleaseKey()), Release::kGeneral);
}

TEST(AppInfoTest, BuildReadsTheRunningProgram) {
  QCoreApplication::setApplicationName("QuarnVPN");
  QCoreApplication::setApplicationVersion("0.1.0");
  AppInfoEntity info = BuildAppInfo(Environment::kProd);
  EXPECT_EQ(info.name, "QuarnVPN");
  EXPECT_EQ(info.version, "0.1.0");
  EXPECT_EQ(info.operating_system, "windows");
  // The text depends on the machine running the test, so only its presence is checked.
  EXPECT_FALSE(info.operating_system_version.empty());
  EXPECT_EQ(info.release, Release::kGeneral);
}

}  // namespace
}  // namespace app::core::app_info
