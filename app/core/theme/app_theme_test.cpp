/*
 * Checks the colour arithmetic, the rules of the modes and the `Theme` object, with no portal and
 * no bus involved. The scheme tests assert ranges and order instead of exact colours, so the tones
 * can be tuned within those bounds. Each `Theme` here is made with a null brightness, which counts
 * as light, so a dark result can come only from the mode.
 */
#include "app/core/theme/app_theme.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/preferences/preferences_store.h"

namespace app::core::theme {
namespace {

using localization::AppLocale;

TEST(ColorScheme, SeedGivesLightAndDarkSchemesOfItsHue) {
  const ColorScheme light = SchemeFromSeed(QColor::fromRgba(kSeedColor), false);
  const ColorScheme dark = SchemeFromSeed(QColor::fromRgba(kSeedColor), true);
  EXPECT_GT(light.background.lightness(), 240);
  EXPECT_LT(dark.background.lightness(), 40);
  EXPECT_LT(light.on_background.lightness(), 40);
  EXPECT_GT(dark.on_background.lightness(), 200);
  // Primary keeps the seed's blue (L*C*h drifts a little towards violet at high tones); the
  // light one is darker than its text on it.
  const int seed_hue = QColor::fromRgba(kSeedColor).hsvHue();
  // The seed (41, 60, 160) has an HSV hue of about 230, so a primary between 210 and 250 passes.
  EXPECT_NEAR(light.primary.hsvHue(), seed_hue, 20);
  EXPECT_NEAR(dark.primary.hsvHue(), seed_hue, 20);
  EXPECT_LT(light.primary.lightness(), light.on_primary.lightness());
  EXPECT_GT(dark.primary.lightness(), dark.on_primary.lightness());
}

TEST(ColorScheme, TonesAreMonotonicAndEndInBlackAndWhite) {
  EXPECT_EQ(ToneOf(240, 60, 0), QColor(0, 0, 0));
  EXPECT_EQ(ToneOf(240, 60, 100), QColor(255, 255, 255));
  // Starts below the lowest lightness, so that black, with 0, passes the first comparison.
  int previous = -1;
  for (int tone = 0; tone <= 100; tone += 10) {
    // A chroma no sRGB colour has at this tone is cut down, never wrapped.
    const QColor color = ToneOf(240, 200, tone);
    EXPECT_TRUE(color.isValid());
    EXPECT_GE(color.lightness(), previous) << tone;
    previous = color.lightness();
  }
}

TEST(AppTheme, ModesAndPlatform) {
  struct Case {
    AppThemeMode mode;
    Brightness platform;
    bool dark;
  } cases[] = {
      {AppThemeMode::kSystem, Brightness::kLight, false},
      {AppThemeMode::kSystem, Brightness::kDark, true},
      {AppThemeMode::kLight, Brightness::kDark, false},
      {AppThemeMode::kDark, Brightness::kLight, true},
      {AppThemeMode::kBlack, Brightness::kLight, true},
  };
  // The fixed modes are paired with the opposite brightness, so a result that merely copied the
  // platform's would fail.
  for (const Case& c : cases) {
    EXPECT_EQ(IsDark(c.mode, c.platform), c.dark) << preferences::NameOf(c.mode).toStdString();
  }
}

TEST(AppTheme, FontFamilyByLocale) {
  EXPECT_EQ(AppThemeFor(AppThemeMode::kSystem, AppLocale::kFa).font_family, "Shabnam");
  for (AppLocale locale : {AppLocale::kEn, AppLocale::kAr, AppLocale::kZhTw}) {
    EXPECT_EQ(AppThemeFor(AppThemeMode::kDark, locale).font_family, "Emoji");
  }
}

TEST(Theme, BlackIsDarkWithAPureBlackBackgroundOnALightPlatform) {
  Theme theme(nullptr);
  EXPECT_FALSE(theme.dark());
  QSignalSpy changed(&theme, &Theme::changed);
  theme.setMode("black");
  // One emission covers all the properties, since they share the `changed` signal.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(theme.dark());
  EXPECT_EQ(theme.background(), QColor(0, 0, 0));
  EXPECT_EQ(theme.primary(), SchemeFromSeed(QColor::fromRgba(kSeedColor), true).primary);
  theme.setMode("dark");
  EXPECT_EQ(theme.background(), SchemeFromSeed(QColor::fromRgba(kSeedColor), true).background);
  EXPECT_NE(theme.background(), QColor(0, 0, 0));
  // A name that is no mode changes nothing.
  theme.setMode("sepia");
  EXPECT_EQ(theme.mode(), "dark");
}

TEST(Theme, ModeIsReadFromAndWrittenToTheStore) {
  QTemporaryDir dir;
  auto store = preferences::PreferencesStore::Load(dir.filePath("preferences.json"));
  ASSERT_TRUE(store.ok());
  // Stored before `Bind`, which has to pick the value up; the theme itself starts in system mode.
  ASSERT_TRUE((*store)->Set("theme_mode", QString("black")).ok());
  Theme theme(nullptr);
  theme.Bind(*store);
  EXPECT_EQ(theme.mode(), "black");
  theme.setMode("light");
  // Asks the store and not the theme, so the write-through is what is checked.
  EXPECT_EQ(std::get<QString>(*(*store)->Get("theme_mode")), "light");
}

}  // namespace
}  // namespace app::core::theme
