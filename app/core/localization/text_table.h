#pragma once

// The layout of the compiled text tables. The generator (app/gen/l10n) writes one `LocaleTable`
// per locale from its source file; every table is constant data fixed in the program, so
// building a root never reads or parses anything.
//
// A text is a list of pieces: literal UTF-8 pieces, argument places, link places (rich texts)
// and references to other keys (composite texts). Templates are split when the tables are
// generated, so forming a text is only concatenation.

#include <cstdint>

namespace app::core::localization {

enum class EntryKind : std::uint8_t {
  kPlain,      // a fixed text
  kArgs,       // a template with named arguments
  kPlural,     // forms chosen by the locale's cardinal plural rule over the count `n`
  kRich,       // spans: fixed pieces and link builders
  kComposite,  // fixed pieces and the texts of other keys, read through the root
};

enum class ArgType : std::uint8_t {
  kText,   // any value, inserted by its text form
  kInt,    // an integer
  kCount,  // the count of a plural text
  kAny,    // a text or a number
  kLink,   // a link builder of a rich text
};

enum class PieceKind : std::uint8_t {
  kLiteral,  // `text`
  kArg,      // the argument `arg`
  kLink,     // the link builder `arg`, given `text` or, when `text` is null, the text of `ref`
  kRef,      // the text of key `ref`, read through the root
};

struct Piece {
  PieceKind kind;
  std::uint16_t arg;
  std::uint16_t ref;
  const char* text;
};

struct TextPieces {
  const Piece* pieces;
  std::uint16_t count;
  bool present;
};

enum class PluralCategory : std::uint8_t { kZero, kOne, kTwo, kFew, kMany, kOther };
inline constexpr int kPluralCategoryCount = 6;

struct Entry {
  EntryKind kind;
  TextPieces text;           // every kind but kPlural
  const TextPieces* plural;  // kPlural: the six forms, indexed by PluralCategory
};

struct KeyInfo {
  const char* path;
  EntryKind kind;
  const char* const* arg_names;
  const ArgType* arg_types;
  std::uint8_t arg_count;
};

struct LocaleTable {
  const char* value_name;       // the locale's stored name: "en", "ptBr"
  const char* tag;              // "en", "pt_BR"
  const char* plural_code;      // the language code given to the plural resolver
  const Entry* const* entries;  // one per key, in key order; null where the locale has none
  int defined_count;
};

}  // namespace app::core::localization
