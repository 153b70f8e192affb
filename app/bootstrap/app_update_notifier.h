#pragma once

// The update state of the application. No update check exists in this build, so the state
// stays the initial one.

#include <string>

namespace app::bootstrap {

enum class AppUpdateState { kInitial };

class AppUpdateNotifier {
 public:
  AppUpdateState state() const { return AppUpdateState::kInitial; }
  // "AppUpdateState.initial()".
  static std::string Text(AppUpdateState) { return "AppUpdateState.initial()"; }
};

}  // namespace app::bootstrap
