/*
 * Answers a key with the locale's entry or, where that locale's table holds null, with the English
 * one. A dotted path is first turned into an index, which serves as the `Key` value, the place in
 * `kKeyInfos` and the place in `entries`, so all three must keep one order. `Join` forms plain,
 * composite, argument and plural texts, and `RichOf` forms spans. `Call` puts named arguments into
 * declared order and then uses the same methods as typed access.
 */
#include "app/core/localization/translations.h"

#include <cmath>
#include <vector>

#include "app/core/localization/plural_rules.h"

namespace app::core::localization {

std::shared_ptr<Translations> Translations::Create(const LocaleTable& table) {
  // The root keeps a reference to `table`, which must outlive it. Shared ownership from the start
  // is what lets `shared_from_this` work in the lookup.
  return std::shared_ptr<Translations>(new Translations(table));
}

int Translations::IndexOf(QStringView key) {
  for (int i = 0; i < kKeyCount; ++i) {
    if (key == QLatin1StringView(kKeyInfos[i].path)) return i;
  }
  return -1;
}

const Entry& Translations::EntryAt(int index) const {
  const Entry* own = table_.entries[index];
  // English is the last resort and is dereferenced unchecked, so its table must have an entry for
  // every key.
  return own ? *own : *kTableEn.entries[index];
}

QString Translations::Join(const TextPieces& text, std::span<const TextArg> args) const {
  QString out;
  for (int i = 0; i < text.count; ++i) {
    const Piece& piece = text.pieces[i];
    switch (piece.kind) {
      case PieceKind::kLiteral:
        out += QString::fromUtf8(piece.text);
        break;
      case PieceKind::kArg:
        if (piece.arg < args.size()) out += args[piece.arg].ToText();
        break;
      case PieceKind::kRef:
        // The reference starts again at the root, so an English composite picks up the locale's
        // own text for the referenced key. References must not form a cycle, or this would recurse
        // without end.
        out += _root().TextOf(static_cast<Key>(piece.ref));
        break;
      case PieceKind::kLink:
        break;
    }
  }
  return out;
}

TextValue Translations::operator[](QStringView key) const {
  int index = IndexOf(key);
  if (index < 0) return std::monostate{};
  switch (EntryAt(index).kind) {
    case EntryKind::kPlain:
    case EntryKind::kComposite:
      return TextOf(static_cast<Key>(index));
    case EntryKind::kArgs:
    case EntryKind::kPlural:
    case EntryKind::kRich:
      return TextFunction(shared_from_this(), index);
  }
  return std::monostate{};
}

QString Translations::TextOf(Key key) const {
  return Join(EntryAt(static_cast<int>(key)).text, {});
}

QString Translations::FormatOf(Key key, std::span<const TextArg> args) const {
  return Join(EntryAt(static_cast<int>(key)).text, args);
}

QString Translations::PluralOf(Key key, double n) const {
  const Entry& entry = EntryAt(static_cast<int>(key));
  // A plural text of a locale follows its own locale's rule; an English one falls back with
  // the English rule.
  const char* code =
      table_.entries[static_cast<int>(key)] ? table_.plural_code : kTableEn.plural_code;
  bool present[kPluralCategoryCount];
  for (int i = 0; i < kPluralCategoryCount; ++i) present[i] = entry.plural[i].present;
  // The bound stays below 2^63, so the cast to an integer is defined: 2.0 is written `2`, while
  // 2.5 and 1e20 stay doubles.
  PluralCategory form = ChoosePluralForm(code, n, present);
  // Whole counts are written without a fraction.
  bool is_whole = std::fabs(n) < 9.0e18 && std::floor(n) == n;
  const TextArg count[] = {is_whole ? TextArg(static_cast<long long>(n)) : TextArg(n)};
  return Join(entry.plural[static_cast<int>(form)], count);
}

RichText Translations::RichOf(Key key, std::span<const LinkBuilder* const> links) const {
  const TextPieces& text = EntryAt(static_cast<int>(key)).text;
  RichText rich;
  for (int i = 0; i < text.count; ++i) {
    const Piece& piece = text.pieces[i];
    if (piece.kind == PieceKind::kLiteral) {
      rich.children.push_back(TextSpan{QString::fromUtf8(piece.text), {}, {}});
    } else if (piece.kind == PieceKind::kLink && piece.arg < links.size()) {
      QString link_text =
          piece.text ? QString::fromUtf8(piece.text) : _root().TextOf(static_cast<Key>(piece.ref));
      // Each link piece calls its builder at once, so builders run in the order of the pieces,
      // which a translation may change.
      rich.children.push_back((*links[piece.arg])(link_text));
    }
  }
  return rich;
}

std::optional<FormattedText> Translations::Call(int key_index, const NamedArgs& args) const {
  const KeyInfo& info = kKeyInfos[key_index];
  Key key = static_cast<Key>(key_index);
  std::vector<TextArg> values;
  std::vector<const LinkBuilder*> links;
  for (int i = 0; i < info.arg_count; ++i) {
    auto found = args.find(QString::fromUtf8(info.arg_names[i]));
    if (found == args.end()) return std::nullopt;
    if (info.arg_types[i] == ArgType::kLink) {
      const auto* link = std::get_if<LinkBuilder>(&found->second);
      if (!link || !*link) return std::nullopt;
      // Builders and values go into separate lists, so a piece's `arg` counts within its own list.
      // Names that the key does not declare are never looked at.
      links.push_back(link);
    } else {
      const auto* value = std::get_if<TextArg>(&found->second);
      if (!value) return std::nullopt;
      values.push_back(*value);
    }
  }
  switch (info.kind) {
    case EntryKind::kPlural: {
      // A plural key must declare its count as the first value argument, since `front()` needs a
      // non-empty list.
      std::optional<double> n = values.front().AsNumber();
      if (!n) return std::nullopt;
      return PluralOf(key, *n);
    }
    case EntryKind::kRich:
      return RichOf(key, links);
    case EntryKind::kArgs:
      return FormatOf(key, values);
    default:
      return std::nullopt;
  }
}

}  // namespace app::core::localization
