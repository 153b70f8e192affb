/*
 * Parses desktop entry text into an ordered in-memory model, edits it and writes it back, and also
 * builds and splits Exec command lines. Parse sorts lines into leading comments and groups,
 * undoing value escapes as it goes; the accessors and setters work on the unescaped values, and
 * ToText applies the escapes again. Exec quoting is a separate layer beneath this one: the result
 * of BuildExec is passed to Set as an ordinary value, and SplitExec expects what Value returns.
 * Comments share the line lists with keys and are marked by an empty key, so searches by key have
 * to leave them out.
 */
#include "app/core/desktop_entry/desktop_entry.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace app::core::desktop_entry {

namespace {

constexpr qint64 kMaxFileBytes = 1 << 20;

// Accepts a plain key or one with a locale suffix. For "Name[de]" the bracket is at 4 and the size
// is 8, so the locale is the 2 characters from 5, "de"; "Name[]" fails because 4 + 2 reaches its
// size of 6.
bool ValidKey(const QString& key) {
  QString base = key;
  const qsizetype bracket = key.indexOf('[');
  if (bracket >= 0) {
    if (!key.endsWith(']') || bracket + 2 >= key.size()) return false;
    base = key.left(bracket);
    const QString locale = key.mid(bracket + 1, key.size() - bracket - 2);
    if (locale.contains('[') || locale.contains(']')) return false;
  }
  if (base.isEmpty()) return false;
  return std::all_of(base.begin(), base.end(), [](QChar c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-';
  });
}

// Group names are written to the header without escapes, so brackets and control characters could
// not be read back.
bool ValidGroupName(const QString& name) {
  if (name.isEmpty()) return false;
  return std::none_of(name.begin(), name.end(), [](QChar c) {
    return c == '[' || c == ']' || c.unicode() < 0x20 || c.unicode() == 0x7f;
  });
}

tarvex::Error LineError(int number, const char* what) {
  return tarvex::Error::New("desktop entry line " + std::to_string(number) + ": " + what);
}

// Used by both QuoteExecArgument and SplitExec, so that whatever the first leaves unquoted the
// second accepts. "%" is not in the set because it is handled by doubling.
bool ReservedInExec(QChar c) {
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  return kReserved.contains(c);
}

}  // namespace

QString EscapeValue(const QString& value) {
  QString out;
  out.reserve(value.size() + 8);
  bool leading = true;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    // Parse drops plain spaces after "=", so leading ones survive only as `\s`: two spaces and "a
    // b" become `\s\sa b`. Later spaces are written as they are.
    if (c == ' ' && leading) {
      out += QStringLiteral("\\s");
      continue;
    }
    leading = false;
    // A list item's escaped ";" is kept as the reading left it.
    if (c == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
      out += QStringLiteral("\\;");
      ++i;
      continue;
    }
    switch (c.unicode()) {
      case '\\': out += QStringLiteral("\\\\"); break;
      case '\n': out += QStringLiteral("\\n"); break;
      case '\t': out += QStringLiteral("\\t"); break;
      case '\r': out += QStringLiteral("\\r"); break;
      default: out += c;
    }
  }
  return out;
}

tarvex::Result<QString> UnescapeValue(const QString& raw) {
  QString out;
  out.reserve(raw.size());
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const QChar c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the character after the backslash, which the switch then reads; the loop's own
    // increment moves past it.
    if (++i == raw.size()) return tarvex::Error::New("value ends with a lone backslash");
    switch (raw[i].unicode()) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // The backslash stays so that List can still tell an item's own ";" from a separator.
      case ';': out += QStringLiteral("\\;"); break;
      default: return tarvex::Error::New("unknown escape in value");
    }
  }
  return out;
}

tarvex::Result<DesktopEntry> DesktopEntry::Parse(const QString& text) {
  DesktopEntry entry;
  const QStringList lines = text.split('\n');
  int number = 0;
  for (QString line : lines) {
    ++number;
    // Files with CRLF line ends are accepted, but ToText writes plain newlines.
    if (line.endsWith('\r')) line.chop(1);
    // The trimmed copy only decides what kind of line this is. Comments are stored from `line`, so
    // their indentation is kept.
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#')) {
      // The final empty piece after the last newline is no line of the file.
      if (number == lines.size() && line.isEmpty()) break;
      auto& target = entry.groups_.empty() ? entry.leading_comments_ : entry.groups_.back().lines;
      target.push_back(Line{QString(), line});
      continue;
    }
    if (trimmed.startsWith('[')) {
      if (!trimmed.endsWith(']')) return LineError(number, "unterminated group header");
      const QString name = trimmed.mid(1, trimmed.size() - 2);
      if (!ValidGroupName(name)) return LineError(number, "invalid group name");
      // Names must be unique because FindGroup returns the first match, and a second group of that
      // name could not be reached.
      if (entry.FindGroup(name)) return LineError(number, "repeated group");
      entry.groups_.push_back(Group{name, {}});
      continue;
    }
    // The first "=" ends the key, so a value may itself contain "=".
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) return LineError(number, "neither group, key nor comment");
    if (entry.groups_.empty()) return LineError(number, "key before the first group");
    const QString key = line.left(eq).trimmed();
    if (!ValidKey(key)) return LineError(number, "invalid key");
    QString raw = line.mid(eq + 1);
    // Spaces around "=" are not part of the value.
    qsizetype start = 0;
    while (start < raw.size() && raw[start] == ' ') ++start;
    auto value = UnescapeValue(raw.mid(start));
    if (!value.ok()) return LineError(number, "broken escape");
    Group& group = entry.groups_.back();
    // Comment lines cannot clash here: their key is empty, and ValidKey has already refused an
    // empty key.
    const bool repeated = std::any_of(group.lines.begin(), group.lines.end(),
                                      [&](const Line& l) { return l.key == key; });
    if (repeated) return LineError(number, "repeated key");
    group.lines.push_back(Line{key, *value});
  }
  return entry;
}

tarvex::Result<DesktopEntry> DesktopEntry::Read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return tarvex::Error::New("cannot open desktop entry: " + file.errorString().toStdString());
  }
  if (file.size() > kMaxFileBytes) return tarvex::Error::New("desktop entry larger than 1 MiB");
  // Asks for one byte more than allowed, so a file that grew after the size check, or that reports
  // no true size, is still caught below.
  const QByteArray bytes = file.read(kMaxFileBytes + 1);
  if (bytes.size() > kMaxFileBytes) return tarvex::Error::New("desktop entry larger than 1 MiB");
  return Parse(QString::fromUtf8(bytes));
}

// The pointer refers into `groups_`, so adding a group may invalidate it.
DesktopEntry::Group* DesktopEntry::FindGroup(const QString& name) {
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const Group& g) { return g.name == name; });
  return it == groups_.end() ? nullptr : &*it;
}

const DesktopEntry::Group* DesktopEntry::FindGroup(const QString& name) const {
  // The cast only lets both overloads share one search; the other overload changes nothing.
  return const_cast<DesktopEntry*>(this)->FindGroup(name);
}

bool DesktopEntry::HasGroup(const QString& group) const { return FindGroup(group) != nullptr; }

// Tells an absent key from one with an empty value, which Value reports alike. The test for an
// empty key keeps comment lines from matching.
bool DesktopEntry::Has(const QString& group, const QString& key) const {
  const Group* g = FindGroup(group);
  return g && std::any_of(g->lines.begin(), g->lines.end(),
                          [&](const Line& l) { return !l.key.isEmpty() && l.key == key; });
}

QString DesktopEntry::Value(const QString& group, const QString& key) const {
  const Group* g = FindGroup(group);
  if (!g || key.isEmpty()) return {};
  for (const Line& line : g->lines) {
    if (line.key == key) return line.value;
  }
  return {};
}

// The value `a\;b;c;` gives "a;b" and "c". Empty items in the middle are kept, so "a;;b" gives
// three items, while an empty rest after the last ";" is dropped.
QStringList DesktopEntry::List(const QString& group, const QString& key) const {
  const QString value = Value(group, key);
  QStringList items;
  QString item;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
      item += ';';
      ++i;
    } else if (value[i] == ';') {
      items.push_back(item);
      item.clear();
    } else {
      item += value[i];
    }
  }
  if (!item.isEmpty()) items.push_back(item);
  return items;
}

// Neither name is checked here, so the caller must pass a group and key that Parse would accept.
// The value is given unescaped, as ToText does the escaping.
void DesktopEntry::Set(const QString& group, const QString& key, const QString& value) {
  Group* g = FindGroup(group);
  if (!g) {
    groups_.push_back(Group{group, {}});
    g = &groups_.back();
  }
  for (Line& line : g->lines) {
    if (line.key == key) {
      line.value = value;
      return;
    }
  }
  // New keys go after the group's last key, before trailing comments and blank lines.
  auto pos = g->lines.end();
  while (pos != g->lines.begin() && std::prev(pos)->key.isEmpty()) --pos;
  // In a group that holds only comments the loop runs back to the beginning, and the key lands
  // directly below the header.
  g->lines.insert(pos, Line{key, value});
}

// The items "a;b" and "c" are stored as `a\;b;c;`, the form List takes apart. EscapeValue leaves
// the `\;` alone, so it is not escaped twice.
void DesktopEntry::SetList(const QString& group, const QString& key, const QStringList& items) {
  QString value;
  for (const QString& item : items) {
    QString escaped = item;
    escaped.replace(';', QStringLiteral("\\;"));
    value += escaped + ';';
  }
  Set(group, key, value);
}

// Comments around the key stay, and so does the group, even when no key is left in it.
void DesktopEntry::Remove(const QString& group, const QString& key) {
  Group* g = FindGroup(group);
  if (!g) return;
  std::erase_if(g->lines, [&](const Line& l) { return !l.key.isEmpty() && l.key == key; });
}

QString DesktopEntry::ToText() const {
  QString out;
  for (const Line& line : leading_comments_) out += line.value + '\n';
  for (size_t i = 0; i < groups_.size(); ++i) {
    const Group& group = groups_[i];
    // A blank line read from the file is already stored with the group before, so one is added
    // only if missing. Otherwise each read and write would add another.
    if (i > 0 && !out.endsWith(QStringLiteral("\n\n"))) out += '\n';
    out += '[' + group.name + "]\n";
    for (const Line& line : group.lines) {
      if (line.key.isEmpty()) {
        out += line.value + '\n';
      } else {
        out += line.key + '=' + EscapeValue(line.value) + '\n';
      }
    }
  }
  return out;
}

tarvex::Status DesktopEntry::Write(const QString& path) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return tarvex::Error::New("cannot write desktop entry: " + file.errorString().toStdString());
  }
  // The result needs no check here: QSaveFile remembers a failed write and commit then fails,
  // leaving the old file in place.
  file.write(ToText().toUtf8());
  if (!file.commit()) {
    return tarvex::Error::New("cannot write desktop entry: " + file.errorString().toStdString());
  }
  return tarvex::Ok();
}

QString QuoteExecArgument(const QString& argument) {
  QString text = argument;
  // Doubling comes first but does not itself call for quotes: "50%" becomes `50%%`, without
  // quotes.
  text.replace('%', QStringLiteral("%%"));
  const bool needs_quotes =
      text.isEmpty() || std::any_of(text.begin(), text.end(), ReservedInExec);
  if (!needs_quotes) return text;
  QString out = QStringLiteral("\"");
  for (QChar c : text) {
    // Only these four take a backslash inside quotes, so `a $b` becomes `"a \$b"`. EscapeValue
    // later doubles that backslash in the file.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

QString BuildExec(const QString& program, const QStringList& arguments,
                  const QStringList& field_codes_after) {
  QStringList words{QuoteExecArgument(program)};
  for (const QString& argument : arguments) words.push_back(QuoteExecArgument(argument));
  // Field codes skip the quoting, which would turn "%u" into "%%u", a literal text.
  for (const QString& code : field_codes_after) words.push_back(code);
  return words.join(' ');
}

tarvex::Result<QStringList> SplitExec(const QString& exec) {
  QStringList words;
  QString word;
  // Kept apart from `word`, which may be empty inside a word: `""` must give an empty argument,
  // while a run of blanks gives none.
  bool in_word = false;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      // Starts after the opening quote and stops on the closing one, which the outer loop then
      // steps over. The word goes on afterwards, so `a"b c"d` is the single word `ab cd`.
      for (++i;; ++i) {
        if (i >= exec.size()) return tarvex::Error::New("unterminated quote in Exec");
        const QChar q = exec[i];
        if (q == '"') break;
        if (q == '\\') {
          if (i + 1 >= exec.size()) return tarvex::Error::New("unterminated quote in Exec");
          const QChar next = exec[i + 1];
          if (next == '"' || next == '`' || next == '$' || next == '\\') {
            word += next;
            ++i;
            continue;
          }
          return tarvex::Error::New("invalid escape inside a quoted Exec argument");
        }
        if (q == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
        word += q;
      }
      continue;
    }
    // An opening quote was dealt with above, so it does not reach this test.
    if (ReservedInExec(c)) return tarvex::Error::New("reserved character outside quotes in Exec");
    if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    word += c;
  }
  // The last word has no blank after it to end it.
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace app::core::desktop_entry
