/*
 * Brings a database file to the current schema, choosing the path by the `user_version` stored in
 * it. A new file gets the final tables at once, while an older one climbs a version at a time
 * through `Step`. `InTransaction` wraps each of these together with `StoreVersion`, so the tables
 * and the number change together or not at all. `HasColumn` lets a step skip columns that are
 * already there.
 */
#include "app/core/db/internal/migrations.h"

#include <string>

#include "app/core/db/tables.h"

namespace app::core::db::internal {
namespace {

// The columns as of version 2. Later steps build on exactly this layout, so it must stay as it is
// when the current schema changes.
constexpr const char* kVersion2Columns =
    "\"id\" TEXT NOT NULL, \"type\" TEXT NOT NULL, \"active\" INTEGER NOT NULL CHECK "
    "(\"active\" IN (0, 1)), \"name\" TEXT NOT NULL, \"url\" TEXT NULL, \"last_update\" TEXT NOT "
    "NULL, \"update_interval\" INTEGER NULL, \"upload\" INTEGER NULL, \"download\" INTEGER NULL, "
    "\"total\" INTEGER NULL, \"expire\" TEXT NULL, \"web_page_url\" TEXT NULL, \"support_url\" "
    "TEXT NULL, PRIMARY KEY (\"id\")";

// Needed just on the way: the step from 2 creates this table and the step from 4 drops it again.
constexpr const char* kCreateGeoAssets =
    "CREATE TABLE IF NOT EXISTS \"geo_asset_entries\" (\"id\" TEXT NOT NULL, \"type\" TEXT NOT "
    "NULL, \"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), \"name\" TEXT NOT NULL, "
    "\"provider_name\" TEXT NOT NULL, \"version\" TEXT NULL, \"last_check\" TEXT NULL, PRIMARY "
    "KEY(id), UNIQUE(name, provider_name));";

// SQLite's ADD COLUMN has no "if not exists", so the column is looked up first. Rows already in
// the table get NULL.
tarvex::Status AddColumnIfMissing(Connection& c, const std::string& column) {
  auto has = HasColumn(c, kProfileEntries, column);
  if (!has.ok()) return has.error();
  if (*has) return tarvex::Ok();
  return c.ExecScript("ALTER TABLE \"profile_entries\" ADD COLUMN \"" + column + "\" TEXT NULL;");
}

// Performs the one step from `from` to `from + 1`. It neither opens a transaction nor stores the
// version; `CreateOrMigrate` does both around it.
tarvex::Status Step(Connection& c, int from, const MigrationHooks& hooks) {
  switch (from) {
    case 1:
      // SQLite cannot add a NOT NULL column without a default, so the table is rebuilt to gain
      // `type`, with 'remote' for the existing rows. The copy has to be complete before the old
      // table is dropped and its name reused.
      return c.ExecScript(
          std::string("CREATE TABLE \"tmp_for_copy_profile_entries\" (") + kVersion2Columns +
          ");"
          "INSERT INTO \"tmp_for_copy_profile_entries\" (\"id\", \"type\", \"active\", \"name\", "
          "\"url\", \"last_update\", \"update_interval\", \"upload\", \"download\", \"total\", "
          "\"expire\", \"web_page_url\", \"support_url\") SELECT \"id\", 'remote', \"active\", "
          "\"name\", \"url\", \"last_update\", \"update_interval\", \"upload\", \"download\", "
          "\"total\", \"expire\", \"web_page_url\", \"support_url\" FROM \"profile_entries\";"
          "DROP TABLE \"profile_entries\";"
          "ALTER TABLE \"tmp_for_copy_profile_entries\" RENAME TO \"profile_entries\";");
    case 2:
      return c.ExecScript(kCreateGeoAssets);
    case 3:
      return AddColumnIfMissing(c, "test_url");
    case 4: {
      if (auto s = c.ExecScript("DROP TABLE IF EXISTS \"geo_asset_entries\";"); !s.ok()) return s;
      // The rename keeps the values of `test_url` under the new name, whereas adding a fresh
      // column would lose them.
      auto renamed = HasColumn(c, kProfileEntries, "profile_override");
      if (!renamed.ok()) return renamed.error();
      if (!*renamed) {
        if (auto s = c.ExecScript("ALTER TABLE \"profile_entries\" RENAME COLUMN \"test_url\" TO "
                                  "\"profile_override\";");
            !s.ok()) {
          return s;
        }
        if (hooks.after_rename) {
          if (auto s = hooks.after_rename(); !s.ok()) return s;
        }
      }
      if (auto s = AddColumnIfMissing(c, "user_override"); !s.ok()) return s;
      if (auto s = AddColumnIfMissing(c, "populated_headers"); !s.ok()) return s;
      return c.ExecScript(CreateAppProxyEntriesSql());
    }
    // Reached by a negative stored version, since `CreateOrMigrate` handles 0 itself and does not
    // go beyond 4.
    default:
      return tarvex::Error::New("no migration from version " + std::to_string(from));
  }
}

tarvex::Status InTransaction(Connection& c, const std::function<tarvex::Status()>& body) {
  if (auto s = c.ExecScript("BEGIN;"); !s.ok()) return s;
  tarvex::Status status = body();
  // A failed COMMIT is rolled back too, so the connection is not left inside a transaction. The
  // rollback's own result is dropped to keep the first error.
  if (status.ok()) status = c.ExecScript("COMMIT;");
  if (!status.ok()) (void)c.ExecScript("ROLLBACK;");
  return status;
}

tarvex::Status StoreVersion(Connection& c, int version) {
  return c.ExecScript("PRAGMA user_version = " + std::to_string(version) + ";");
}

}  // namespace

tarvex::Result<bool> HasColumn(Connection& connection, const std::string& table,
                               const std::string& column) {
  auto rows = connection.Exec("PRAGMA table_info(" + table + ");");
  if (!rows.ok()) return rows.error();
  const int name = rows->Column("name");
  for (const auto& row : rows->rows) {
    if (const auto* text = std::get_if<std::string>(&row[static_cast<size_t>(name)])) {
      if (*text == column) return true;
    }
  }
  return false;
}

tarvex::Status CreateOrMigrate(Connection& c, const MigrationHooks& hooks) {
  auto rows = c.Exec("PRAGMA user_version;");
  if (!rows.ok()) return rows.error();
  const int version = static_cast<int>(std::get<int64_t>(rows->rows.at(0).at(0)));
  if (version == kSchemaVersion) return tarvex::Ok();
  if (version == 0) {
    return InTransaction(c, [&]() -> tarvex::Status {
      if (auto s = c.ExecScript(CreateProfileEntriesSql()); !s.ok()) return s;
      if (auto s = c.ExecScript(CreateAppProxyEntriesSql()); !s.ok()) return s;
      return StoreVersion(c, kSchemaVersion);
    });
  }
  // A file at version 3 runs the steps from 3 and from 4, storing 4 and then 5.
  for (int from = version; from < kSchemaVersion; ++from) {
    tarvex::Status status = InTransaction(c, [&]() -> tarvex::Status {
      if (auto s = Step(c, from, hooks); !s.ok()) return s;
      return StoreVersion(c, from + 1);
    });
    // Steps already committed stay: if the one from 4 fails, the file remains at 4 and the next
    // open goes on from there.
    if (!status.ok()) return status;
  }
  if (version > kSchemaVersion) return StoreVersion(c, kSchemaVersion);
  return tarvex::Ok();
}

}  // namespace app::core::db::internal
