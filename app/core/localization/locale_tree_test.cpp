// The checks every locale tree goes through; the locales' own tests instantiate them with their
// expectations, under the locale's name (l10n_es/LocaleTreeTest.QuotedTexts/0).

#include <gtest/gtest.h>

#include "app/core/localization/locale_tree_test_support.h"

namespace app::core::localization::testing {
namespace {

TEST_P(LocaleTreeTest, ShapeAgainstEnglish) {
  const LocaleExpectations& e = GetParam();
  ExpectShape(*e.table, e.defined, e.missing, e.same_as_english);
  ExpectLookupEdges(*e.table, e.any_protocol);
  ExpectNodesAgreeWithLookup(*e.table);
}

TEST_P(LocaleTreeTest, QuotedTexts) {
  const LocaleExpectations& e = GetParam();
  ExpectTexts(*e.table, e.texts);
  ExpectTemplates(*e.table, e.templates);
  ExpectHints(*e.table, e.hints);
  ExpectRich(*e.table, "dialogs.warpLicense.description", e.warp_license);
  ExpectRich(*e.table, "intro.info", e.info);
  ExpectRich(*e.table, "intro.termsAndPolicyCaution", e.terms_caution);
}

// Both plural texts by count, with or without the fallback notice; the node method gives what
// the lookup's function gives.
TEST_P(LocaleTreeTest, PluralForms) {
  const LocaleExpectations& e = GetParam();
  ExpectPlural(*e.table, "common.interval.day", e.days, e.plural_notice);
  ExpectPlural(*e.table, "common.interval.hour", e.hours, e.plural_notice);
  auto root = Translations::Create(*e.table);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(root->common().interval().day(2),
            CallText(*root, "common.interval.day", {{QStringLiteral("n"), TextArg(2)}}));
  EXPECT_EQ(root->common().interval().hour(5),
            CallText(*root, "common.interval.hour", {{QStringLiteral("n"), TextArg(5)}}));
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace app::core::localization::testing
