/*
 * Pins the English interval text at its edges: 23 is the last value shown in hours alone, and
 * whole days such as 48 keep the blank after the days.
 */
#include "app/features/profile/add/add_profile_services.h"

#include <gtest/gtest.h>

namespace app::features::profile::add {
namespace {

TEST(UpdateIntervalTextTest, HoursAndDays) {
  const auto t = core::localization::Translations::CreateEnglish();
  struct Case {
    int hours;
    QString text;
  };
  for (const auto& c : {Case{0, "Auto"}, Case{1, "1 hour"}, Case{23, "23 hours"},
                        Case{25, "1 day 1 hour"}, Case{30, "1 day 6 hours"}, Case{48, "2 days "},
                        Case{96, "4 days "}}) {
    EXPECT_EQ(UpdateIntervalText(*t, c.hours), c.text) << c.hours;
  }
}

}  // namespace
}  // namespace app::features::profile::add
