#pragma once

// Creating and migrating the app database's schema to version 5, on the worker.
//
// Each step from version n to n + 1 runs with its `user_version` write in a transaction of its
// own, so an interrupted step leaves the file at n and runs again whole at the next open. The
// rename of `test_url` is skipped when `profile_override` already exists (a file left between the
// two by an older build). A version above 5 runs nothing and is stored as 5.

#include <functional>

#include "app/core/db/sqlite_worker.h"

namespace app::core::db::internal {

inline constexpr int kSchemaVersion = 5;

struct MigrationHooks {
  // Called inside the step to version 5 right after its rename; a failure ends the step there.
  std::function<tarvex::Status()> after_rename;
};

// Whether `table` has a column `column` ("PRAGMA table_info(<table>);").
tarvex::Result<bool> HasColumn(Connection& connection, const std::string& table,
                               const std::string& column);

tarvex::Status CreateOrMigrate(Connection& connection, const MigrationHooks& hooks);

}  // namespace app::core::db::internal
