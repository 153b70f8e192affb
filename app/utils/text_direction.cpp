/*
 * Splits text at white space, classifies each word by its first strong letter and compares the
 * counts.
 */
#include "app/utils/text_direction.h"

#include <QRegularExpression>
#include <QStringList>

namespace app::utils {
namespace {

bool IsRtl(char16_t c) {
  return (c >= 0x0591 && c <= 0x07FF) || (c >= 0xFB1D && c <= 0xFDFD) ||
         (c >= 0xFE70 && c <= 0xFEFC);
}

// Tested per UTF-16 unit; surrogates fall in 0x2C00 to 0xFB1C, so characters beyond the BMP count
// as left-to-right.
bool IsLtr(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= 0x00C0 && c <= 0x00D6) ||
         (c >= 0x00D8 && c <= 0x00F6) || (c >= 0x00F8 && c <= 0x02B8) ||
         (c >= 0x0300 && c <= 0x0590) || (c >= 0x0800 && c <= 0x1FFF) ||
         (c >= 0x2C00 && c <= 0xFB1C) || (c >= 0xFDFE && c <= 0xFE6F) || c >= 0xFEFD;
}

enum class Word { kRtl, kLtr, kWeak };

Word Classify(const QString& word) {
  for (QChar ch : word) {
    char16_t c = ch.unicode();
    // A left-to-right letter first settles that the word isn't right-to-left; digits and
    // punctuation are passed over.
    if (IsLtr(c)) break;
    if (IsRtl(c)) return Word::kRtl;
  }
  // Must precede the letter scan, which would count the h as left-to-right.
  if (word.startsWith(QLatin1String("http://"))) return Word::kWeak;
  for (QChar ch : word) {
    if (IsLtr(ch.unicode())) return Word::kLtr;
  }
  return Word::kWeak;
}

}  // namespace

Qt::LayoutDirection TextDirection(const QString& text) {
  int rtl = 0;
  int ltr = 0;
  for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")),
                                        Qt::SkipEmptyParts)) {
    switch (Classify(word)) {
      case Word::kRtl:
        ++rtl;
        break;
      case Word::kLtr:
        ++ltr;
        break;
      case Word::kWeak:
        break;
    }
  }
  int counted = rtl + ltr;
  // Integer form of more than 40 percent: 2 of 5 gives 20 > 20, false; 1 of 2 gives 10 > 8, true.
  return counted > 0 && rtl * 10 > counted * 4 ? Qt::RightToLeft : Qt::LeftToRight;
}

std::optional<Qt::LayoutDirection> FieldTextDirection(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return TextDirection(text);
}

}  // namespace app::utils
