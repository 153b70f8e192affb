/*
 * Pins the plural rules at the numbers where their branches meet, then the choice among a text's
 * forms, then the console notice. The first test asks for the bare category, while the second goes
 * through ChoosePluralForm, where the forms present can change the answer. The last captures
 * stdout around the calls, so what a lookup prints is checked along with what it returns.
 */
#include "app/core/localization/plural_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace app::core::localization {
namespace {

TEST(l10nPlural, RulesByLanguageCode) {
  struct Case {
    const char* code;
    double n;
    PluralCategory category;
  };
  using C = PluralCategory;
  // The Russian rows set numbers with the same last digit against each other: 21 is kOne but 11
  // and 111 are kMany, 22 is kFew but 12 and 112 are kMany. A rule that ignored the last two
  // digits would fail here.
  const Case cases[] = {
      {"ru", 1, C::kOne},         {"ru", 21, C::kOne},        {"ru", 11, C::kMany},
      {"ru", 2, C::kFew},         {"ru", 22, C::kFew},        {"ru", 104, C::kFew},
      {"ru", 5, C::kMany},        {"ru", 111, C::kMany},      {"ru", 112, C::kMany},
      {"ru", 12, C::kMany},       {"ru", 10, C::kMany},       {"ru", 1.5, C::kOther},
      {"ru", 0, C::kOther},       {"fr", 0, C::kOne},         {"fr", 1, C::kOne},
      {"fr", 1.5, C::kOne},       {"fr", 2, C::kOther},       {"fr", 1000000, C::kMany},
      {"fr", 3000000, C::kMany},  {"fr", 1000001, C::kOther}, {"en", 1, C::kOne},
      {"en", 0, C::kOther},       {"en", 2, C::kOther},       {"es", 1, C::kOne},
      {"es", 1000000, C::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PluralCategoryFor(c.code, c.n), c.category) << c.code << " " << c.n;
  }
}

TEST(l10nPlural, ZeroFormWinsAndMissingFormsBecomeOther) {
  using C = PluralCategory;
  // Slots are indexed by the integer value of the category, so these arrays depend on the enum's
  // order.
  const bool three[kPluralCategoryCount] = {true, true, false, false, false, true};
  const bool no_zero[kPluralCategoryCount] = {false, true, false, true, true, true};
  EXPECT_EQ(ChoosePluralForm("fr", 0, three), C::kZero);
  EXPECT_EQ(ChoosePluralForm("fr", 0, no_zero), C::kOne);
  // The French rule answers kMany for a million, a form this text lacks.
  EXPECT_EQ(ChoosePluralForm("fr", 1000000, three), C::kOther);
  EXPECT_EQ(ChoosePluralForm("ru", 0, no_zero), C::kOther);
  EXPECT_EQ(ChoosePluralForm("ru", 3, three), C::kOther);
  EXPECT_EQ(ChoosePluralForm("ru", 3, no_zero), C::kFew);
}

TEST(l10nPlural, FallbackWritesOneNoticePerRequest) {
  for (const char* code : {"ar", "fa", "id", "pt", "tr", "zh"}) {
    EXPECT_FALSE(HasBuiltInPluralRule(code));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PluralCategoryFor(code, 1), PluralCategory::kOne);
    EXPECT_EQ(PluralCategoryFor(code, 2), PluralCategory::kOther);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Both requests fall within one capture, so two lines show that the notice is not limited to
    // the first use of a code.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << code;
    EXPECT_NE(out.find(std::string("\"") + code + "\""), std::string::npos) << out;
  }
  // "es" has no branch of its own, yet stays silent because it is in the built-in list.
  for (const char* code : {"en", "es", "fr", "ru"}) {
    ::testing::internal::CaptureStdout();
    PluralCategoryFor(code, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << code;
  }
}

}  // namespace
}  // namespace app::core::localization
