/*
 * Checks that impacts reach the platform function, in order, unless the stored switch is false,
 * and that a service without store or platform still accepts calls.
 */
#include "app/core/haptic/haptic_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace app::core::haptic {
namespace {

// Sends one impact of each strength through a fresh service and returns those that arrived. With
// nullopt the key stays unset, which tests the default.
std::vector<Impact> RequestsWith(const std::optional<preferences::PreferenceValue>& stored) {
  QTemporaryDir dir;
  auto store = preferences::PreferencesStore::Load(dir.filePath("preferences.json"));
  EXPECT_TRUE(store.ok());
  if (stored) EXPECT_TRUE((*store)->Set("haptic_feedback", *stored).ok());
  std::vector<Impact> requests;
  // The service reads the switch in its constructor, so the value has to be stored before this
  // line.
  HapticService service(*store, [&](Impact impact) { requests.push_back(impact); });
  service.lightImpact();
  service.mediumImpact();
  service.heavyImpact();
  return requests;
}

TEST(HapticService, RequestsFollowTheStoredState) {
  const std::vector<Impact> all = {Impact::kLight, Impact::kMedium, Impact::kHeavy};
  EXPECT_EQ(RequestsWith(std::nullopt), all);
  EXPECT_EQ(RequestsWith(preferences::PreferenceValue(true)), all);
  EXPECT_TRUE(RequestsWith(preferences::PreferenceValue(false)).empty());
  // A value of another kind is not a choice: feedback stays on.
  EXPECT_EQ(RequestsWith(preferences::PreferenceValue(QString("false"))), all);
}

TEST(HapticService, DesktopPlatformTakesRequestsSilently) {
  // No platform is given, so the call must pass without invoking the empty function.
  HapticService service(nullptr);
  EXPECT_TRUE(service.enabled());
  service.heavyImpact();
}

}  // namespace
}  // namespace app::core::haptic
