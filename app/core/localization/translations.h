#pragma once

// The localisation tree: one root per locale, reached by typed access through its nodes
// (`root.pages().settings().title()`) or by dotted key (`root[u"pages.settings.title"]`).
//
// The English root holds every text; another locale's root answers from its own table and, key
// by key, falls back to English, through the nodes and the lookup alike. Nodes are made on
// first use and kept for the root's life; they refer to the root without owning it. All texts
// are compiled into the program: building a root cannot fail and reads nothing.
//
// Roots are used on the UI thread only.

#include <QString>
#include <QStringView>

#include <memory>
#include <optional>
#include <span>

#include "app/core/localization/generated/keys.h"
#include "app/core/localization/generated/nodes.h"
#include "app/core/localization/text_table.h"
#include "app/core/localization/text_value.h"

namespace app::core::localization {

class Translations : public std::enable_shared_from_this<Translations>,
                     public TranslationsGroupsEn {
 public:
  // The root of `table`'s locale; the English table gives the English root.
  static std::shared_ptr<Translations> Create(const LocaleTable& table);
  static std::shared_ptr<Translations> CreateEnglish() { return Create(kTableEn); }

  const LocaleTable& table() const { return table_; }
  // The root every node reads through: the root itself.
  const Translations& _root() const { return *this; }

  // The value of `key`: its text for a plain or composite text, a function for a text with
  // arguments, a plural or a rich text, and nothing for a key no table knows. Keys are compared
  // exactly, in key-tree order.
  TextValue operator[](QStringView key) const;

  // The position of `key` in the key table, or -1.
  static int IndexOf(QStringView key);

  // What the nodes call. Each reads the locale's entry for `key`, or English's.
  QString TextOf(Key key) const;
  QString PluralOf(Key key, double n) const;
  QString FormatOf(Key key, std::span<const TextArg> args) const;
  RichText RichOf(Key key, std::span<const LinkBuilder* const> links) const;

  // A function's call with named arguments; nothing when one is missing or of the wrong kind.
  std::optional<FormattedText> Call(int key_index, const NamedArgs& args) const;

 private:
  explicit Translations(const LocaleTable& table) : TranslationsGroupsEn(this), table_(table) {}

  const Entry& EntryAt(int index) const;
  QString Join(const TextPieces& pieces, std::span<const TextArg> args) const;

  const LocaleTable& table_;
};

}  // namespace app::core::localization
