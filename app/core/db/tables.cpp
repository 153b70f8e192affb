/*
 * Converts rows of two SQLite tables between typed structs and SQL values, and supplies the
 * statements that create those tables. On the way in, a companion holding any subset of columns
 * goes through ToColumns, which checks it and yields parallel lists of names, values and optional
 * SQL expressions. On the way out, FromRow looks up cells by column name, checks their type and
 * nullness, and converts them, giving back the first error it meets. Enum names and date texts
 * pass through paired functions, so a change to one side of a pair needs the same change on the
 * other. Nothing here runs SQL or keeps state.
 */
#include "app/core/db/tables.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>

namespace app::core::db {
namespace {

// Adds one entry to each of the three lists or to none, so that index n means the same column in
// all of them. An absent column is left out altogether, which differs from a present column
// holding NULL.
template <class T>
void Put(ColumnValues& out, const char* name, const Value<T>& column,
         SqlValue (*to_sql)(const T&)) {
  if (!column.present()) return;
  out.names.emplace_back(name);
  out.values.push_back(to_sql(column.value()));
  // The empty optional says that this column takes its bound value, not an SQL expression.
  out.expressions.emplace_back();
}

SqlValue Text(const std::string& v) { return v; }
SqlValue OptionalText(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue OptionalInt(const std::optional<int64_t>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue Int(const int64_t& v) { return v; }
// The table's CHECK on "active" accepts just 0 and 1, so a bool is mapped to exactly these.
SqlValue Bool(const bool& v) { return int64_t{v ? 1 : 0}; }

// The column `name` of row `index`; a missing column is an error.
tarvex::Result<const SqlValue*> Cell(const SqlRows& rows, size_t index, const char* name) {
  const int c = rows.Column(name);
  if (c < 0) return tarvex::Error::New(std::string("no column ") + name);
  // The pointer refers into `rows`, so `rows` must outlive it. The row index is not checked here;
  // the caller must pass one below the row count.
  return &rows.rows[index][static_cast<size_t>(c)];
}

// NULL gives an empty optional and is no error; a cell of another type is refused, not converted.
// Callers that need a value wrap the call in Required.
tarvex::Result<std::optional<std::string>> OptText(const SqlRows& rows, size_t i,
                                                   const char* name) {
  auto cell = Cell(rows, i, name);
  if (!cell.ok()) return cell.error();
  if (std::holds_alternative<std::monostate>(**cell)) return std::optional<std::string>();
  if (const auto* t = std::get_if<std::string>(*cell)) return std::optional<std::string>(*t);
  return tarvex::Error::New(std::string(name) + ": not a text");
}

tarvex::Result<std::optional<int64_t>> OptInt(const SqlRows& rows, size_t i, const char* name) {
  auto cell = Cell(rows, i, name);
  if (!cell.ok()) return cell.error();
  if (std::holds_alternative<std::monostate>(**cell)) return std::optional<int64_t>();
  if (const auto* v = std::get_if<int64_t>(*cell)) return std::optional<int64_t>(*v);
  return tarvex::Error::New(std::string(name) + ": not an integer");
}

// Turns a nullable read into a mandatory one: an error from the read passes through unchanged, and
// an empty optional becomes an error naming the column.
template <class T>
tarvex::Result<T> Required(tarvex::Result<std::optional<T>> value, const char* name) {
  if (!value.ok()) return value.error();
  if (!*value) {
    return tarvex::Error::New(std::string("Null value in the not-null column ") + name);
  }
  return std::move(**value);
}

}  // namespace

// These names are what the "type" and "mode" columns store, so renaming one here makes rows
// already written fail in the ByName functions.
std::string NameOf(ProfileType type) { return type == ProfileType::kRemote ? "remote" : "local"; }
std::string NameOf(AppProxyMode mode) {
  return mode == AppProxyMode::kInclude ? "include" : "exclude";
}

tarvex::Result<ProfileType> ProfileTypeByName(const std::string& name) {
  if (name == "remote") return ProfileType::kRemote;
  if (name == "local") return ProfileType::kLocal;
  return tarvex::Error::New("\"" + name + "\" is not a value of ProfileType");
}

tarvex::Result<AppProxyMode> AppProxyModeByName(const std::string& name) {
  if (name == "include") return AppProxyMode::kInclude;
  if (name == "exclude") return AppProxyMode::kExclude;
  return tarvex::Error::New("\"" + name + "\" is not a value of AppProxyMode");
}

tarvex::Result<std::string> DateTimeToSql(const QDateTime& time) {
  // UTC gets the "Z" suffix and skips the offset code, because DateTimeFromSql uses the suffix to
  // choose between UTC and local time.
  if (time.timeSpec() == Qt::UTC) {
    return time.toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString() + "Z";
  }
  const int offset = time.offsetFromUtc();
  // The text has room for hours and minutes only, so an offset with odd seconds is refused, not
  // rounded to a different instant.
  if (offset % 60 != 0) {
    return tarvex::Error::New("Cannot be mapped to SQL: Invalid UTC offset " +
                              std::to_string(offset) + "s");
  }
  // The sign is written separately, so the split works on the absolute value: -19800 s gives 330
  // minutes, then 5 and 30, written as " -05:30".
  const int minutes = std::abs(offset) / 60;
  return time.toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString() +
         QString(" %1%2:%3")
             .arg(offset < 0 ? '-' : '+')
             .arg(minutes / 60, 2, 10, QChar('0'))
             .arg(minutes % 60, 2, 10, QChar('0'))
             .toStdString();
}

tarvex::Result<QDateTime> DateTimeFromSql(const std::string& text) {
  // The blank before the offset, the colon and the offset's minutes are all optional, so "+02:00",
  // "+0200" and "+02" all match.
  static const QRegularExpression kOffset("^(.*?) ?([+-])(\\d{2})(?::?(\\d{2}))?$");
  const QString value = QString::fromStdString(text);
  // The "T" check keeps a bare date from being taken for a time with an offset: "2024-05-01"
  // matches the pattern as "2024-05" and "-01", but its first part has no "T".
  if (auto m = kOffset.match(value); m.hasMatch() && m.captured(1).contains('T')) {
    QDateTime local = QDateTime::fromString(m.captured(1), Qt::ISODateWithMs);
    if (local.isValid()) {
      // For "+02:00" this is (2 * 60 + 0) * 60 = 7200. Without a minutes part the fourth capture
      // is empty and toInt gives 0.
      const int seconds = (m.captured(3).toInt() * 60 + m.captured(4).toInt()) * 60 *
                          (m.captured(2) == "-" ? -1 : 1);
      // Setting the zone keeps the clock reading and changes the instant: 12:00 becomes 12:00 at
      // +02:00, which is 10:00 UTC. The conversion to local time must therefore come after it.
      local.setTimeZone(QTimeZone(seconds));
      return local.toLocalTime();
    }
  }
  // A text without "Z" gets one, since Qt would otherwise read it as local time.
  QString utc = value.endsWith('Z') ? value : value + "Z";
  QDateTime time = QDateTime::fromString(utc, Qt::ISODateWithMs);
  if (!time.isValid()) return tarvex::Error::New("\"" + text + "\" is not a date and time");
  return time.toUTC();
}

std::optional<int64_t> DurationTypeConverter::ToSql(
    std::optional<std::chrono::duration<double>> value) {
  if (!value) return std::nullopt;
  // For example 90.9 seconds are stored as 90, so a value read back may be shorter than the one
  // written.
  return static_cast<int64_t>(std::trunc(value->count()));
}

std::optional<std::chrono::seconds> DurationTypeConverter::FromSql(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return std::chrono::seconds(*value);
}

// Columns not set here stay absent, so an insert leaves them out and the table stores NULL for
// them.
ProfileEntriesCompanion ProfileEntriesCompanion::Insert(std::string id, ProfileType type,
                                                        bool active, std::string name,
                                                        QDateTime last_update) {
  ProfileEntriesCompanion row;
  row.id = std::move(id);
  row.type = type;
  row.active = active;
  row.name = std::move(name);
  row.last_update = std::move(last_update);
  return row;
}

// With `flags` left at its default the column is absent, and an insert gets the table's DEFAULT 0.
AppProxyEntriesCompanion AppProxyEntriesCompanion::Insert(AppProxyMode mode, std::string pkg_name,
                                                          Value<int64_t> flags) {
  AppProxyEntriesCompanion row;
  row.mode = mode;
  row.pkg_name = std::move(pkg_name);
  row.flags = flags;
  return row;
}

// Fits updates only: `pkg_name` stays absent, which ToColumns refuses for an insert. The rows to
// change have to be chosen by the caller's statement.
AppProxyEntriesCompanion AppProxyEntriesCompanion::Custom(std::string flags_expression) {
  AppProxyEntriesCompanion row;
  row.flags_expression = std::move(flags_expression);
  return row;
}

AppProxyEntriesCompanion AppProxyEntry::ToCompanion() const {
  // `flags` is passed as a present value even when it is 0, so it is written explicitly and the
  // column default plays no part.
  return AppProxyEntriesCompanion::Insert(mode, pkg_name, flags);
}

// Problems are collected instead of stopping at the first, so one error can list several columns.
// The column list is returned only when there are none.
tarvex::Result<ColumnValues> ToColumns(const ProfileEntriesCompanion& row, bool insert) {
  std::vector<std::string> problems;
  if (insert) {
    if (!row.id.present()) problems.emplace_back("id: missing");
    if (!row.active.present()) problems.emplace_back("active: missing");
    if (!row.name.present()) problems.emplace_back("name: missing");
    if (!row.last_update.present()) problems.emplace_back("last_update: missing");
  }
  // This holds for updates too, whenever the name is among the columns to write.
  if (row.name.present() && row.name.value().empty()) {
    problems.emplace_back("name: Must at least be 1 characters long.");
  }
  ColumnValues out;
  Put(out, "id", row.id, &Text);
  if (row.type.present()) {
    out.names.emplace_back("type");
    out.values.emplace_back(NameOf(row.type.value()));
    out.expressions.emplace_back();
  }
  Put(out, "active", row.active, &Bool);
  Put(out, "name", row.name, &Text);
  Put(out, "url", row.url, &OptionalText);
  // Adds one entry to each list on every path, including a failed conversion, where a NULL fills
  // the slot and the reason goes to `problems`. A present column without a time writes NULL.
  auto put_time = [&](const char* name, std::optional<QDateTime> time) {
    out.names.emplace_back(name);
    out.expressions.emplace_back();
    if (!time) {
      out.values.emplace_back();
      return;
    }
    auto text = DateTimeToSql(*time);
    if (!text.ok()) {
      problems.push_back(std::string(name) + ": " + text.error().message());
      out.values.emplace_back();
    } else {
      out.values.emplace_back(*text);
    }
  };
  if (row.last_update.present()) put_time("last_update", row.last_update.value());
  if (row.update_interval.present()) {
    out.names.emplace_back("update_interval");
    out.values.push_back(OptionalInt(DurationTypeConverter::ToSql(row.update_interval.value())));
    out.expressions.emplace_back();
  }
  Put(out, "upload", row.upload, &OptionalInt);
  Put(out, "download", row.download, &OptionalInt);
  Put(out, "total", row.total, &OptionalInt);
  if (row.expire.present()) put_time("expire", row.expire.value());
  Put(out, "web_page_url", row.web_page_url, &OptionalText);
  Put(out, "support_url", row.support_url, &OptionalText);
  Put(out, "populated_headers", row.populated_headers, &OptionalText);
  Put(out, "profile_override", row.profile_override, &OptionalText);
  Put(out, "user_override", row.user_override, &OptionalText);
  // This check has to follow the conversions above, because put_time can still add to `problems`.
  if (!problems.empty()) {
    std::string text = "Invalid data for profile_entries:";
    for (const auto& p : problems) text += " " + p;
    return tarvex::Error::New(text);
  }
  return out;
}

tarvex::Result<ColumnValues> ToColumns(const AppProxyEntriesCompanion& row, bool insert) {
  if (insert && !row.pkg_name.present()) {
    return tarvex::Error::New("Invalid data for app_proxy_entries: pkg_name: missing");
  }
  ColumnValues out;
  if (row.mode.present()) {
    out.names.emplace_back("mode");
    out.values.emplace_back(NameOf(row.mode.value()));
    out.expressions.emplace_back();
  }
  Put(out, "pkg_name", row.pkg_name, &Text);
  // An expression wins over a plain `flags` value. The NULL pushed beside it is only a filler that
  // keeps the three lists the same length.
  if (row.flags_expression) {
    out.names.emplace_back("flags");
    out.values.emplace_back();
    out.expressions.push_back(row.flags_expression);
  } else {
    Put(out, "flags", row.flags, &Int);
  }
  return out;
}

// A failure in any column discards the whole entry, so a caller never gets one that is partly
// filled.
tarvex::Result<ProfileEntry> ProfileEntry::FromRow(const SqlRows& rows, size_t i) {
  ProfileEntry e;
  auto id = Required(OptText(rows, i, "id"), "id");
  if (!id.ok()) return id.error();
  e.id = *id;
  auto type = Required(OptText(rows, i, "type"), "type");
  if (!type.ok()) return type.error();
  auto parsed_type = ProfileTypeByName(*type);
  if (!parsed_type.ok()) return parsed_type.error();
  e.type = *parsed_type;
  auto active = Required(OptInt(rows, i, "active"), "active");
  if (!active.ok()) return active.error();
  e.active = *active != 0;
  auto name = Required(OptText(rows, i, "name"), "name");
  if (!name.ok()) return name.error();
  e.name = *name;
  auto last_update = Required(OptText(rows, i, "last_update"), "last_update");
  if (!last_update.ok()) return last_update.error();
  auto time = DateTimeFromSql(*last_update);
  if (!time.ok()) return time.error();
  e.last_update = *time;
  auto expire = OptText(rows, i, "expire");
  if (!expire.ok()) return expire.error();
  // NULL leaves `expire` empty, but a text that is no date fails the row.
  if (*expire) {
    auto t = DateTimeFromSql(**expire);
    if (!t.ok()) return t.error();
    e.expire = *t;
  }
  auto interval = OptInt(rows, i, "update_interval");
  if (!interval.ok()) return interval.error();
  e.update_interval = DurationTypeConverter::FromSql(*interval);
  // Pairs a column name with the address of its field in `e`, so that one loop reads all columns
  // of the same type. The same is done for the texts below.
  struct IntColumn {
    const char* name;
    std::optional<int64_t>* field;
  };
  for (auto [name, field] : {IntColumn{"upload", &e.upload}, IntColumn{"download", &e.download},
                             IntColumn{"total", &e.total}}) {
    auto v = OptInt(rows, i, name);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  struct TextColumn {
    const char* name;
    std::optional<std::string>* field;
  };
  for (auto [name, field] : {TextColumn{"url", &e.url}, TextColumn{"web_page_url", &e.web_page_url},
                             TextColumn{"support_url", &e.support_url},
                             TextColumn{"populated_headers", &e.populated_headers},
                             TextColumn{"profile_override", &e.profile_override},
                             TextColumn{"user_override", &e.user_override}}) {
    auto v = OptText(rows, i, name);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  return e;
}

tarvex::Result<AppProxyEntry> AppProxyEntry::FromRow(const SqlRows& rows, size_t i) {
  AppProxyEntry e;
  auto mode = Required(OptText(rows, i, "mode"), "mode");
  if (!mode.ok()) return mode.error();
  auto parsed = AppProxyModeByName(*mode);
  if (!parsed.ok()) return parsed.error();
  e.mode = *parsed;
  auto pkg = Required(OptText(rows, i, "pkg_name"), "pkg_name");
  if (!pkg.ok()) return pkg.error();
  e.pkg_name = *pkg;
  auto flags = Required(OptInt(rows, i, "flags"), "flags");
  if (!flags.ok()) return flags.error();
  e.flags = *flags;
  return e;
}

// IF NOT EXISTS leaves a table that is already there as it is, so a column added here does not
// reach existing databases by itself. Column names must match those used in ToColumns and FromRow.
std::string CreateProfileEntriesSql() {
  return "CREATE TABLE IF NOT EXISTS \"profile_entries\" (\"id\" TEXT NOT NULL, \"type\" TEXT "
         "NOT NULL, \"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), \"name\" TEXT NOT "
         "NULL, \"url\" TEXT NULL, \"last_update\" TEXT NOT NULL, \"update_interval\" INTEGER "
         "NULL, \"upload\" INTEGER NULL, \"download\" INTEGER NULL, \"total\" INTEGER NULL, "
         "\"expire\" TEXT NULL, \"web_page_url\" TEXT NULL, \"support_url\" TEXT NULL, "
         "\"populated_headers\" TEXT NULL, \"profile_override\" TEXT NULL, \"user_override\" "
         "TEXT NULL, PRIMARY KEY (\"id\"));";
}

// The key covers both columns, so the same package may have one row for "include" and another for
// "exclude".
std::string CreateAppProxyEntriesSql() {
  return "CREATE TABLE IF NOT EXISTS \"app_proxy_entries\" (\"mode\" TEXT NOT NULL, "
         "\"pkg_name\" TEXT NOT NULL, \"flags\" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY "
         "(\"mode\", \"pkg_name\"));";
}

}  // namespace app::core::db
