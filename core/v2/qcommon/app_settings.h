#pragma once

// The core's settings table: one text (in practice) per key. Keys in use: the last settings JSON
// ("QuarnvpnSettingsJson"), the last non-empty start request ("lastStartRequestPath",
// "lastStartRequestContent", "lastStartRequestName") and the active stored profile
// ("active_profile").

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::v2::qcommon {

struct AppSettings {
  static constexpr std::string_view kTableName = "AppSettings";
  std::string Id;
  nlohmann::json Value;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AppSettings, Id, Value)

inline constexpr std::string_view kSettingsJsonKey = "QuarnvpnSettingsJson";
inline constexpr std::string_view kLastStartRequestPathKey = "lastStartRequestPath";
inline constexpr std::string_view kLastStartRequestContentKey = "lastStartRequestContent";
inline constexpr std::string_view kLastStartRequestNameKey = "lastStartRequestName";
inline constexpr std::string_view kActiveProfileKey = "active_profile";

}  // namespace core::v2::qcommon
