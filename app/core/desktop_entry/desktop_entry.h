#pragma once

// XDG desktop entries (".desktop" files): reading, editing and writing them with the format's
// escapes, and the quoting of `Exec` command lines.
//
// Values are kept unescaped; `\s`, `\n`, `\t`, `\r` and `\\` are turned back into their characters
// on reading and written again on output. Lists (`MimeType=a;b;`) are values whose items are
// separated by ";" (an item's own ";" is written `\;`). Groups and keys keep their order of first
// appearance, so an entry read and written back keeps its layout; comments and blank lines
// inside a group are kept as well.

#include <QString>
#include <QStringList>

#include <vector>

#include "tarvex/common/error.h"

namespace app::core::desktop_entry {

// The main group of an application's entry.
inline constexpr const char* kDesktopEntryGroup = "Desktop Entry";

class DesktopEntry {
 public:
  // Reads the text of an entry. A line that is no group header, key line, comment or blank line,
  // a key line before the first group, a key with characters outside [A-Za-z0-9-] (a locale
  // suffix `[..]` aside), a repeated key or group, or a value with a broken escape fails the read
  // with the line's number.
  static tarvex::Result<DesktopEntry> Parse(const QString& text);
  // At most 1 MiB is read; a larger file fails.
  static tarvex::Result<DesktopEntry> Read(const QString& path);

  bool HasGroup(const QString& group) const;
  bool Has(const QString& group, const QString& key) const;
  // The unescaped value, or an empty text when the key is absent.
  QString Value(const QString& group, const QString& key) const;
  // The list items of a value (an ending ";" opens no further item).
  QStringList List(const QString& group, const QString& key) const;

  // Sets a value (the group and key are added at the end when new).
  void Set(const QString& group, const QString& key, const QString& value);
  // Sets a list: each item's ";" escaped, each item followed by ";".
  void SetList(const QString& group, const QString& key, const QStringList& items);
  void Remove(const QString& group, const QString& key);

  // The file's text: each group's header, then its lines, one blank line between groups.
  QString ToText() const;
  // Writes the text atomically (a temporary file renamed into place); the folder must exist.
  tarvex::Status Write(const QString& path) const;

 private:
  struct Line {
    QString key;    // empty for a comment or blank line
    QString value;  // unescaped value, or the comment line as written
  };
  struct Group {
    QString name;
    std::vector<Line> lines;
  };

  Group* FindGroup(const QString& name);
  const Group* FindGroup(const QString& name) const;

  std::vector<Line> leading_comments_;
  std::vector<Group> groups_;
};

// The format's escapes of a string value: `\` becomes `\\`, and space at the start, newline, tab
// and carriage return become `\s`, `\n`, `\t`, `\r`; a list's `\;` is kept.
QString EscapeValue(const QString& value);
// The reverse; an unknown escape or a lone `\` at the end is an error. `\;` stays `\;` (lists
// split on it afterwards).
tarvex::Result<QString> UnescapeValue(const QString& raw);

// One argument of an `Exec` line, quoted when it holds a reserved character (space, tab, newline,
// `"`, `'`, `\`, `>`, `<`, `~`, `|`, `&`, `;`, `$`, `*`, `?`, `#`, `(`, `)`, backtick) or is empty;
// inside the quotes `"`, backtick, `$` and `\` are preceded by `\`. A `%` becomes `%%` so that
// no argument is read as a field code.
QString QuoteExecArgument(const QString& argument);
// The `Exec` value of a program and its arguments: the program and each argument quoted by
// `QuoteExecArgument`, except the field codes in `field_codes_after` (for example "%u"), which
// are appended bare.
QString BuildExec(const QString& program, const QStringList& arguments,
                  const QStringList& field_codes_after = {});
// Splits an (unescaped) `Exec` value into its words, removing the quoting; field codes stay as
// they are written ("%u"), "%%" becomes "%". An unterminated quote, or a reserved character
// outside quotes, is an error.
tarvex::Result<QStringList> SplitExec(const QString& exec);

}  // namespace app::core::desktop_entry
