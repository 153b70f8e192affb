/*
 * Collects the running program's name, version, build number and release into one value and
 * formats texts from it. `BuildAppInfo` turns the build's key into a `Release` through
 * `ReadRelease`, and the text methods then work on the stored fields alone.
 */
#include "app/core/app_info/app_info.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <array>

namespace app::core::app_info {

std::string_view EnvironmentName(Environment environment) {
  return environment == Environment::kProd ? "prod" : "dev";
}

std::string_view ReleaseName(Release release) {
  return release == Release::kGeneral ? "general" : "googlePlay";
}

// This spelling is the one `ReadRelease` matches, and it differs from `ReleaseName`: "google-play"
// reads as Google Play, while "googlePlay" matches no key and falls back to general.
std::string_view ReleaseKey(Release release) {
  return release == Release::kGeneral ? "general" : "google-play";
}

Release ReadRelease(std::string_view build_key) {
  for (Release r : {Release::kGeneral, Release::kGooglePlay}) {
    if (ReleaseKey(r) == build_key) return r;
  }
  return Release::kGeneral;
}

std::string_view BuildReleaseKey() { return QUARN_RELEASE_KEY; }

std::string AppInfoEntity::UserAgent() const {
  return "QuarnVPNNext/" + version + " (" + operating_system + ") like ClashMeta v2ray tarvex";
}

std::string AppInfoEntity::PresentVersion() const {
  if (environment == Environment::kProd) return version;
  return version + " " + std::string(EnvironmentName(environment));
}

std::string AppInfoEntity::Format() const {
  return name + " v" + version + " (" + build_number + ") [" +
         std::string(EnvironmentName(environment)) + "]\n" + std::string(ReleaseName(release)) +
         " release\n" + operating_system + " [" + operating_system_version + "]";
}

// The name and version must already be set on `QCoreApplication`. `operating_system` is not
// assigned here and keeps its default.
AppInfoEntity BuildAppInfo(Environment environment) {
  AppInfoEntity info;
  info.name = QCoreApplication::applicationName().toStdString();
  info.version = QCoreApplication::applicationVersion().toStdString();
  info.build_number = QUARN_BUILD_NUMBER;
  info.release = ReadRelease(BuildReleaseKey());
  info.operating_system_version = QSysInfo::prettyProductName().toStdString();
  info.environment = environment;
  return info;
}

}  // namespace app::core::app_info
