/*
 * Checks the switch of the process-wide locale and the substitution rules of Format.
 */
#include "tarvex/experimental/locale/locale.h"

#include <gtest/gtest.h>

namespace tarvex::experimental::locale {
namespace {

TEST(LocaleTest, CurrentIsDefaultUntilReplaced) {
  EXPECT_EQ(Current().deprecated_message, Default().deprecated_message);
  EXPECT_EQ(Format(Current().deprecated_message_no_link, {"x", "1.0.0", "2.0.0"}),
            "x is deprecated in Tarvex 1.0.0 and will be removed in Tarvex 2.0.0.");
  SetCurrent({"%s a %s b %s", "%s c"});
  EXPECT_EQ(Current().deprecated_message, "%s a %s b %s");
  // The locale outlives this test, so the default is put back for whatever runs later in the
  // process.
  SetCurrent(Default());
  EXPECT_EQ(Current().deprecated_message_no_link, Default().deprecated_message_no_link);
}

TEST(FormatTest, Placeholders) {
  EXPECT_EQ(Format("%s-%s", {"a", "b"}), "a-b");
  EXPECT_EQ(Format("%s %s %s", {"only"}), "only  ");  // missing arguments are empty
  EXPECT_EQ(Format("100%% of %s", {"%s"}), "100% of %s");
  // "%d" is no placeholder and the last "%" has nothing after it, so both are copied and "a" goes
  // unused.
  EXPECT_EQ(Format("%d %", {"a"}), "%d %");
}

}  // namespace
}  // namespace tarvex::experimental::locale
