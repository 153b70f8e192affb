#pragma once

// Every literal piece a locale's table holds, for the checks that run over all of a locale's
// texts at once (spelling lints, code points, glyph coverage).

#include <QString>

#include <vector>

#include "app/core/localization/translations.h"

namespace app::core::localization::testing {

// One literal piece of a table: a fixed text, a piece of a template or of a plural form, a plain
// piece or link text of a rich text, or a fixed piece of a composite text.
struct Literal {
  const char* key;
  QString text;
};

inline std::vector<Literal> Literals(const LocaleTable& table) {
  std::vector<Literal> out;
  auto add = [&out](const char* key, const TextPieces& pieces) {
    for (int i = 0; i < pieces.count; ++i) {
      if (pieces.pieces[i].text) out.push_back({key, QString::fromUtf8(pieces.pieces[i].text)});
    }
  };
  for (int i = 0; i < kKeyCount; ++i) {
    const Entry* entry = table.entries[i];
    if (!entry) continue;
    if (entry->kind == EntryKind::kPlural) {
      for (int form = 0; form < kPluralCategoryCount; ++form)
        add(kKeyInfos[i].path, entry->plural[form]);
    } else {
      add(kKeyInfos[i].path, entry->text);
    }
  }
  return out;
}

// True for the marks that set a writing direction inside a text.
inline bool IsDirectionMark(uint c) {
  return c == 0x200e || c == 0x200f || c == 0x061c || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// True for Arabic-Indic and extended (Persian) digits.
inline bool IsNonAsciiDigit(uint c) {
  return (c >= 0x0660 && c <= 0x0669) || (c >= 0x06f0 && c <= 0x06f9);
}

}  // namespace app::core::localization::testing
