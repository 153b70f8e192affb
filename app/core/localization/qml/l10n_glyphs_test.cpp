// The fonts that draw the Arabic, Persian and Chinese texts: the family the themes name for
// Persian resolves to the Persian font, and every character of each of these trees has a glyph
// in the fonts a screen of that locale draws with.

#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QList>
#include <QString>
#include <QStringList>

#include <set>
#include <string>
#include <vector>

#include "app/core/localization/app_locale.h"
#include "app/core/localization/locale_literals_test_support.h"
#include "app/core/localization/qml/tr.h"

namespace app::core::localization::qml {
namespace {

// The fonts a text of the locale is drawn with: the themes' family (after the substitutions),
// the emoji font, and the fonts the system offers for the locale's script.
struct LocaleFonts {
  QString themes_font;
  QStringList script_fonts;
};

LocaleFonts FontsFor(AppLocale locale, QFontDatabase::WritingSystem script) {
  InstallFontSubstitutions();
  LocaleFonts fonts;
  fonts.themes_font = QFontInfo(QFont(FontFamilyFor(locale))).family();
  fonts.script_fonts = QFontDatabase::families(script);
  return fonts;
}

bool HasGlyph(const QString& family, uint c) {
  QFont font(family);
  font.setStyleStrategy(QFont::NoFontMerging);
  return QFontInfo(font).family() == family && QFontMetrics(font).inFontUcs4(c);
}

// The characters of the table that are drawn: all but line breaks and the invisible characters
// that shape their neighbours (the non-joiner, the emoji variation selector).
std::set<uint> DrawnCharacters(const LocaleTable& table) {
  std::set<uint> out;
  for (const testing::Literal& literal : testing::Literals(table)) {
    for (uint c : literal.text.toUcs4()) {
      if (c != '\n' && c != 0x200c && c != 0xfe0f) out.insert(c);
    }
  }
  return out;
}

// Every drawn character has a glyph in the themes' font, the emoji font or a font of the
// locale's script; `in_themes_font` are the characters the themes' font must draw itself.
void ExpectEveryCharacterDrawn(const LocaleTable& table, const LocaleFonts& fonts,
                               bool (*in_themes_font)(uint)) {
  ASSERT_FALSE(fonts.script_fonts.isEmpty()) << table.tag;
  QStringList all = {fonts.themes_font, QStringLiteral("Noto Color Emoji")};
  all += fonts.script_fonts;
  for (uint c : DrawnCharacters(table)) {
    if (in_themes_font && in_themes_font(c)) {
      EXPECT_TRUE(HasGlyph(fonts.themes_font, c))
          << table.tag << ": U+" << std::hex << c << " not in " << fonts.themes_font.toStdString();
      continue;
    }
    bool drawn = false;
    for (const QString& family : all) {
      if (HasGlyph(family, c)) {
        drawn = true;
        break;
      }
    }
    EXPECT_TRUE(drawn) << table.tag << ": no font draws U+" << std::hex << c;
  }
}

bool IsArabicScript(uint c) { return c >= 0x0600 && c <= 0x06ff; }

TEST(l10n_fa, ShabnamResolvesToThePersianFontWhichDrawsEveryPersianLetter) {
  LocaleFonts fonts = FontsFor(AppLocale::kFa, QFontDatabase::Arabic);
  EXPECT_EQ(FontFamilyFor(AppLocale::kFa), QStringLiteral("Shabnam"));
  EXPECT_EQ(fonts.themes_font, QStringLiteral("Nazli"));
  ExpectEveryCharacterDrawn(kTableFa, fonts, &IsArabicScript);
}

TEST(l10n_ar, EveryCharacterHasAGlyph) {
  ExpectEveryCharacterDrawn(kTableAr, FontsFor(AppLocale::kAr, QFontDatabase::Arabic), nullptr);
}

// The Chinese glyphs come from the Noto CJK fonts, in the regional form of each locale.
void ExpectChineseDrawn(const LocaleTable& table, AppLocale locale,
                        QFontDatabase::WritingSystem script, const char* noto) {
  LocaleFonts fonts = FontsFor(locale, script);
  const QString cjk = QString::fromLatin1(noto);
  ASSERT_TRUE(fonts.script_fonts.contains(cjk)) << noto << " is needed (fonts-noto-cjk)";
  fonts.script_fonts = {cjk};
  ExpectEveryCharacterDrawn(table, fonts, nullptr);
}

TEST(l10n_zh_CN, EveryCharacterHasAGlyph) {
  ExpectChineseDrawn(kTableZhCn, AppLocale::kZhCn, QFontDatabase::SimplifiedChinese,
                     "Noto Sans CJK SC");
}

TEST(l10n_zh_TW, EveryCharacterHasAGlyph) {
  ExpectChineseDrawn(kTableZhTw, AppLocale::kZhTw, QFontDatabase::TraditionalChinese,
                     "Noto Sans CJK TC");
}

}  // namespace
}  // namespace app::core::localization::qml
