#pragma once

// The app database `Db`: "db.sqlite" in the application-support folder at schema version 5,
// with the tables `profile_entries` and `app_proxy_entries`.
//
// Every statement of the process runs on one background worker; callers on the UI thread await
// the results. Statements run in the order issued, except that a transaction has the connection
// to itself: what is issued outside it while it is open waits, in order and without blocking the
// UI thread, until it has ended. The file is opened, created or migrated by the first use; a
// failed open is remembered and every later use fails with the same error.
//
// Filters and orderings are SQL text written by the data-access code; the values they compare
// with are bound as parameters, never spliced in.
//
// Writes go through the integrity check of their partial row first. A watched query is run again,
// and its listener given the new result, after every committed write through this database that
// touches one of its tables; the write answers once the listeners have been called.

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/core/db/internal/migrations.h"
#include "app/core/db/sqlite_worker.h"
#include "app/core/db/tables.h"
#include "tarvex/common/error.h"

namespace app::core::db {

// A filter and an ordering of a select: `where` and `order_by` are SQL text (empty: none), the
// `?` in `where` take `params` in order.
struct Filter {
  std::string where;
  std::vector<SqlValue> params;
  std::string order_by;
};

// What an insert does on a primary-key conflict: fail, or update the row with the inserted
// values (referred to as "excluded").
enum class OnConflict { kFail, kUpdate };

// One write of a batch.
struct Statement {
  std::string table;
  std::string sql;
  std::vector<SqlValue> params;
};

class Db {
 public:
  static constexpr const char* kFileName = "db.sqlite";

  struct Options {
    internal::MigrationHooks hooks;  // tests only
  };

  explicit Db(QString path, Options options = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens the file now (queries do so themselves); the open's outcome.
  QCoro::Task<tarvex::Status> EnsureOpen();

  // Any read statement.
  QCoro::Task<tarvex::Result<SqlRows>> Select(std::string sql, std::vector<SqlValue> params = {});

  QCoro::Task<tarvex::Result<std::vector<ProfileEntry>>> SelectProfiles(Filter filter = {});
  QCoro::Task<tarvex::Status> InsertProfile(const ProfileEntriesCompanion& row,
                                            OnConflict on_conflict = OnConflict::kFail);
  // The number of changed rows.
  QCoro::Task<tarvex::Result<int64_t>> UpdateProfiles(const ProfileEntriesCompanion& row,
                                                      Filter filter);
  QCoro::Task<tarvex::Result<int64_t>> DeleteProfiles(Filter filter);

  QCoro::Task<tarvex::Result<std::vector<AppProxyEntry>>> SelectAppProxies(Filter filter = {});
  QCoro::Task<tarvex::Status> InsertAppProxy(const AppProxyEntriesCompanion& row,
                                             OnConflict on_conflict = OnConflict::kFail);
  QCoro::Task<tarvex::Result<int64_t>> UpdateAppProxies(const AppProxyEntriesCompanion& row,
                                                        Filter filter);
  QCoro::Task<tarvex::Result<int64_t>> DeleteAppProxies(Filter filter);

  // Runs `body` so that all its writes take effect or none: it fails, or any of its statements
  // fails, and everything is undone. `body` issues its statements through `tx`, a handle on this
  // database valid until `body` answers; a transaction begun through `tx` joins this one (its
  // failure fails this one). While the transaction is open, every statement, batch and
  // transaction issued through this database itself waits, in the order issued, until it has
  // committed or rolled back, and then runs on its own: `body` must not await one of those.
  // Watchers hear of its writes after the commit.
  QCoro::Task<tarvex::Status> Transaction(std::function<QCoro::Task<tarvex::Status>(Db& tx)> body);
  // The statements in order, in one transaction, as one job of the worker; through a
  // transaction's handle, as one job inside that transaction.
  QCoro::Task<tarvex::Status> Batch(std::vector<Statement> statements);

  // Watches a select over `tables`; the listener hears the first result before this answers,
  // then one after every committed write to those tables. The id ends the watch with `Unwatch`.
  using RowsListener = std::function<void(const tarvex::Result<SqlRows>&)>;
  QCoro::Task<int> Watch(std::set<std::string> tables, std::string sql,
                         std::vector<SqlValue> params, RowsListener listener);
  using ProfilesListener = std::function<void(const tarvex::Result<std::vector<ProfileEntry>>&)>;
  QCoro::Task<int> WatchProfiles(Filter filter, ProfilesListener listener);
  void Unwatch(int id);

 public:
  struct WorkerState;

 private:
  struct Core;
  struct Turn;

  // A transaction's handle on the database of `core`.
  explicit Db(Core* core);

  // Runs `job` after the open on the worker, once no transaction is open (right away through a
  // transaction's handle); fails with the open's error when it failed.
  template <class T>
  QCoro::Task<tarvex::Result<T>> Run(std::function<tarvex::Result<T>(Connection&)> job);
  // Whether a statement issued through this must wait for its turn now.
  bool MustWait() const;
  // A write to `table`: run, then the watchers of the table (after the outer commit).
  QCoro::Task<tarvex::Result<int64_t>> Write(std::string table, std::string sql,
                                             std::vector<SqlValue> params);
  QCoro::Task<void> Changed(std::set<std::string> tables);
  QCoro::Task<tarvex::Status> InsertColumns(std::string table, tarvex::Result<ColumnValues> columns,
                                            OnConflict on_conflict,
                                            const std::vector<std::string>& key);
  QCoro::Task<tarvex::Result<int64_t>> UpdateColumns(std::string table,
                                                     tarvex::Result<ColumnValues> columns,
                                                     Filter filter);
  QCoro::Task<tarvex::Result<int64_t>> DeleteWhere(std::string table, Filter filter);

  std::unique_ptr<Core> owned_;  // null in a transaction's handle
  Core* core_;
  const bool in_transaction_;
  // A transaction's handle only: a statement of it failed, the tables it wrote.
  bool transaction_failed_ = false;
  std::set<std::string> written_in_transaction_;
};

// SQL of the writes, for batches and the data-access code: an insert of the present columns
// (with "ON CONFLICT ... DO UPDATE SET col = excluded.col" for kUpdate) and an update.
std::string InsertSql(const std::string& table, const ColumnValues& columns, OnConflict on_conflict,
                      const std::vector<std::string>& key);
std::string UpdateSql(const std::string& table, const ColumnValues& columns,
                      const std::string& where);

}  // namespace app::core::db
