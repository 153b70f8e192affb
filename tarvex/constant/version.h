#pragma once

namespace tarvex::constant {

// The engine's own version text. Deprecation notes compare against it: "unknown" is not a
// semantic version, so no note is ever impending.
inline constexpr const char kVersion[] = "unknown";

}  // namespace tarvex::constant
