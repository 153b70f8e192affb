/*
 * Runs SQL for the UI thread on one worker connection, and keeps transactions and watched queries
 * in order around it. A typed call becomes SQL text and bound values, is wrapped into a job, and
 * goes through `Run`, which waits for its turn and then posts the job behind the open. `Core`
 * holds the shared state: the transaction flag, the queue of suspended callers and the watchers. A
 * transaction's handle points to the same `Core` but skips the queue. Writes outside a transaction
 * notify watchers at once; those inside are noted on the handle and announced after the commit.
 */
#include "app/core/db/db.h"

#include <qcoro/qcorofuture.h>

#include <coroutine>
#include <deque>
#include <map>

namespace app::core::db {
namespace {

// The conflict target for inserts. It is static, so the reference stays valid in the coroutine
// that takes the key by reference.
const std::vector<std::string>& ProfileKey() {
  static const std::vector<std::string> kKey = {"id"};
  return kKey;
}
const std::vector<std::string>& AppProxyKey() {
  static const std::vector<std::string> kKey = {"mode", "pkg_name"};
  return kKey;
}

// The name goes in unchanged, so it must not contain a double quote itself.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// For example, table `profile_entries`, where "id = ?" and order "name" give: SELECT * FROM
// "profile_entries" WHERE id = ? ORDER BY name;
std::string SelectSql(const char* table, const Filter& filter) {
  std::string sql = std::string("SELECT * FROM ") + Quoted(table);
  if (!filter.where.empty()) sql += " WHERE " + filter.where;
  if (!filter.order_by.empty()) sql += " ORDER BY " + filter.order_by;
  return sql + ";";
}

template <class Row>
tarvex::Result<std::vector<Row>> ToRows(const tarvex::Result<SqlRows>& rows) {
  if (!rows.ok()) return rows.error();
  std::vector<Row> out;
  out.reserve(rows->rows.size());
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    auto row = Row::FromRow(*rows, i);
    // One unreadable row fails the whole result; the rows already converted are dropped.
    if (!row.ok()) return row.error();
    out.push_back(std::move(*row));
  }
  return out;
}

// Expressions are written into the SQL text and have no `?`, so they must be skipped here to keep
// the bound values aligned. With a value 1, an expression and a value 3, the SQL holds (?, (expr),
// ?) and this returns {1, 3}.
std::vector<SqlValue> Params(const ColumnValues& columns) {
  std::vector<SqlValue> params;
  for (size_t i = 0; i < columns.names.size(); ++i) {
    if (!columns.expressions[i]) params.push_back(columns.values[i]);
  }
  return params;
}

// The jobs are made outside the coroutines: GCC 12 mishandles init-captures inside them.
std::function<tarvex::Result<int64_t>(Connection&)> WriteJob(std::string sql,
                                                             std::vector<SqlValue> params) {
  return
      [sql = std::move(sql), params = std::move(params)](Connection& c) -> tarvex::Result<int64_t> {
        auto rows = c.Exec(sql, params);
        if (!rows.ok()) return rows.error();
        // Read in the same job as the write, so no other job can run a statement on the connection
        // in between.
        return c.Changes();
      };
}

std::function<tarvex::Result<SqlRows>(Connection&)> SelectJob(std::string sql,
                                                              std::vector<SqlValue> params) {
  return [sql = std::move(sql), params = std::move(params)](Connection& c) {
    return c.Exec(sql, params);
  };
}

std::function<tarvex::Result<bool>(Connection&)> ScriptJob(std::string sql) {
  return [sql = std::move(sql)](Connection& c) -> tarvex::Result<bool> {
    if (auto s = c.ExecScript(sql); !s.ok()) return s.error();
    return true;
  };
}

// Inside an open transaction (`own_transaction` false) a failure is undone by that one's rollback.
std::function<tarvex::Result<bool>(Connection&)> BatchJob(std::vector<Statement> statements,
                                                          bool own_transaction) {
  return
      [statements = std::move(statements), own_transaction](Connection& c) -> tarvex::Result<bool> {
        if (own_transaction) {
          if (auto s = c.ExecScript("BEGIN;"); !s.ok()) return s.error();
        }
        for (const auto& statement : statements) {
          auto rows = c.Exec(statement.sql, statement.params);
          if (!rows.ok()) {
            // Without this the connection would stay inside the transaction and the next BEGIN
            // would fail. Its own result is dropped so that the caller gets the statement's error.
            if (own_transaction) (void)c.ExecScript("ROLLBACK;");
            return rows.error();
          }
        }
        if (own_transaction) {
          if (auto s = c.ExecScript("COMMIT;"); !s.ok()) return s.error();
        }
        return true;
      };
}

Db::RowsListener ProfileRows(Db::ProfilesListener listener) {
  return [listener = std::move(listener)](const tarvex::Result<SqlRows>& rows) {
    listener(ToRows<ProfileEntry>(rows));
  };
}

}  // namespace

// Each job wrapped by `AfterOpen` shares ownership, so the outcome of the open lives as long as a
// job that may read it.
struct Db::WorkerState {
  tarvex::Status open;  // worker thread only
};

template <class T>
std::function<tarvex::Result<T>(Connection*)> AfterOpen(
    std::shared_ptr<Db::WorkerState> state, std::function<tarvex::Result<T>(Connection&)> job) {
  return [state = std::move(state), job = std::move(job)](Connection* c) -> tarvex::Result<T> {
    // Checked when the job runs, not when it is queued, since the open may still be pending at
    // that time. After a failed open the connection is not touched.
    if (!state->open.ok()) return state->open.error();
    return job(*c);
  };
}

// What a database and the handles of its transactions share; UI thread only.
struct Db::Core {
  struct Watcher {
    std::set<std::string> tables;
    std::string sql;
    std::vector<SqlValue> params;
    RowsListener listener;
  };

  Core(QString path, Options options)
      : path(std::move(path)),
        options(std::move(options)),
        worker(std::make_unique<SqliteWorker>()),
        state(std::make_shared<WorkerState>()) {}

  void PostOpen() {
    if (open_posted) return;
    // Set before the outcome is known, so the open is attempted once per `Core` and a failure is
    // not retried.
    open_posted = true;
    (void)worker->Run<bool>([worker = worker.get(), state = state, path = path,
                             hooks = options.hooks](Connection*) -> tarvex::Result<bool> {
      state->open = worker->OpenHere(path);
      // The migration needs the connection that `OpenHere` sets up, and its error replaces the
      // open's success, so a failed migration also fails every later job.
      if (state->open.ok()) state->open = internal::CreateOrMigrate(*worker->connection(), hooks);
      return true;
    });
  }

  // Queues `job` on the worker now, after the open.
  template <class T>
  QFuture<tarvex::Result<T>> Post(std::function<tarvex::Result<T>(Connection&)> job) {
    PostOpen();
    return worker->Run<T>(AfterOpen<T>(state, std::move(job)));
  }

  // Closes the open transaction and lets the waiting callers go in order, up to the first that
  // opens a transaction of its own.
  void EndTransaction() {
    // Resuming a caller runs it up to its next suspension. A plain statement just posts its job,
    // so the loop goes on; a transaction sets the flag again before it suspends, which stops the
    // loop. With select A, transaction B and select C waiting, A and B go now and C stays until B
    // ends.
    transaction_open = false;
    while (!transaction_open && !waiting.empty()) {
      std::coroutine_handle<> next = waiting.front();
      // Removed before the resume, so that the handle cannot be resumed twice.
      waiting.pop_front();
      next.resume();
    }
  }

  QString path;
  Options options;
  std::unique_ptr<SqliteWorker> worker;
  std::shared_ptr<WorkerState> state;
  bool open_posted = false;
  bool transaction_open = false;
  std::deque<std::coroutine_handle<>> waiting;
  std::map<int, Watcher> watchers;
  int next_watch_id = 1;
};

// Suspends a caller until the open transaction has ended and those queued before it have gone.
struct Db::Turn {
  Core* core;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> caller) { core->waiting.push_back(caller); }
  void await_resume() const noexcept {}
};

// For columns `id` and `name` with key `id`, kUpdate gives: INSERT INTO "t" ("id", "name") VALUES
// (?, ?) ON CONFLICT("id") DO UPDATE SET "name" = excluded."name";
std::string InsertSql(const std::string& table, const ColumnValues& columns, OnConflict on_conflict,
                      const std::vector<std::string>& key) {
  std::string names;
  std::string values;
  std::string updates;
  for (size_t i = 0; i < columns.names.size(); ++i) {
    const std::string sep = i ? ", " : "";
    names += sep + Quoted(columns.names[i]);
    values += sep + (columns.expressions[i] ? "(" + *columns.expressions[i] + ")" : "?");
    // Key columns are left out of the update because on a conflict they already equal the inserted
    // ones.
    if (std::find(key.begin(), key.end(), columns.names[i]) == key.end()) {
      updates += std::string(updates.empty() ? "" : ", ") + Quoted(columns.names[i]) +
                 " = excluded." + Quoted(columns.names[i]);
    }
  }
  std::string sql = "INSERT INTO " + Quoted(table) + " (" + names + ") VALUES (" + values + ")";
  if (on_conflict == OnConflict::kUpdate) {
    std::string target;
    for (size_t i = 0; i < key.size(); ++i) target += (i ? ", " : "") + Quoted(key[i]);
    // With key columns alone there is nothing to set, and an empty SET list would not be valid
    // SQL.
    sql += " ON CONFLICT(" + target + ") DO " +
           (updates.empty() ? std::string("NOTHING") : "UPDATE SET " + updates);
  }
  return sql + ";";
}

// Needs at least one column, which `UpdateColumns` ensures for its calls. An empty `where` updates
// every row.
std::string UpdateSql(const std::string& table, const ColumnValues& columns,
                      const std::string& where) {
  std::string sets;
  for (size_t i = 0; i < columns.names.size(); ++i) {
    sets += (i ? ", " : "") + Quoted(columns.names[i]) + " = " +
            (columns.expressions[i] ? "(" + *columns.expressions[i] + ")" : "?");
  }
  std::string sql = "UPDATE " + Quoted(table) + " SET " + sets;
  if (!where.empty()) sql += " WHERE " + where;
  return sql + ";";
}

Db::Db(QString path, Options options)
    : owned_(std::make_unique<Core>(std::move(path), std::move(options))),
      core_(owned_.get()),
      in_transaction_(false) {}

// Owns nothing: `owned_` stays null, and the handle must not outlive the database it was made
// from.
Db::Db(Core* core) : core_(core), in_transaction_(true) {}

// Defined here because destroying `owned_` needs the complete `Core`.
Db::~Db() = default;

// A handle never waits, as it would be waiting for the end of its own transaction. The queue is
// checked as well as the flag because, while `EndTransaction` resumes callers, the flag can be
// down with others still queued; a new call must go behind them.
bool Db::MustWait() const {
  return !in_transaction_ && (core_->transaction_open || !core_->waiting.empty());
}

template <class T>
QCoro::Task<tarvex::Result<T>> Db::Run(std::function<tarvex::Result<T>(Connection&)> job) {
  // No second check is needed after the wait: `EndTransaction` resumes a caller only while no
  // transaction is open, and the job is posted before anything else can start one.
  if (MustWait()) co_await Turn{core_};
  co_return co_await core_->Post<T>(std::move(job));
}

QCoro::Task<tarvex::Status> Db::EnsureOpen() {
  // The empty script changes nothing, but it takes the same path as a statement and so brings back
  // the open's error.
  auto done = co_await Run<bool>(ScriptJob(""));
  if (!done.ok()) co_return done.error();
  co_return tarvex::Ok();
}

QCoro::Task<tarvex::Result<SqlRows>> Db::Select(std::string sql, std::vector<SqlValue> params) {
  co_return co_await Run<SqlRows>(SelectJob(std::move(sql), std::move(params)));
}

QCoro::Task<tarvex::Result<int64_t>> Db::Write(std::string table, std::string sql,
                                               std::vector<SqlValue> params) {
  auto changed = co_await Run<int64_t>(WriteJob(std::move(sql), std::move(params)));
  if (!changed.ok()) {
    // Remembered on the handle so that the transaction is rolled back even if its body ignores
    // this error.
    if (in_transaction_) transaction_failed_ = true;
    co_return changed;
  }
  if (in_transaction_) {
    // Held back until the commit, since a listener told now could see rows that are later rolled
    // back.
    written_in_transaction_.insert(table);
  } else {
    std::set<std::string> tables;
    tables.insert(table);
    // Runs even when the write changed no rows.
    co_await Changed(std::move(tables));
  }
  co_return changed;
}

QCoro::Task<void> Db::Changed(std::set<std::string> tables) {
  // Ids are collected first because listeners and other callers can add or remove watchers during
  // the awaits below, which would upset a walk over the map. The `break` lists a watcher once even
  // if several of its tables changed.
  std::vector<int> ids;
  for (const auto& [id, watcher] : core_->watchers) {
    for (const auto& table : tables) {
      if (watcher.tables.count(table)) {
        ids.push_back(id);
        break;
      }
    }
  }
  for (int id : ids) {
    auto it = core_->watchers.find(id);
    if (it == core_->watchers.end()) continue;
    auto rows = co_await Select(it->second.sql, it->second.params);
    // Looked up again, as the watch may have ended while the select ran. A failed select is passed
    // to the listener too.
    it = core_->watchers.find(id);
    if (it != core_->watchers.end()) it->second.listener(rows);
  }
}

QCoro::Task<tarvex::Result<std::vector<ProfileEntry>>> Db::SelectProfiles(Filter filter) {
  co_return ToRows<ProfileEntry>(
      co_await Select(SelectSql(kProfileEntries, filter), std::move(filter.params)));
}

QCoro::Task<tarvex::Status> Db::InsertColumns(std::string table,
                                              tarvex::Result<ColumnValues> columns,
                                              OnConflict on_conflict,
                                              const std::vector<std::string>& key) {
  if (!columns.ok()) co_return columns.error();
  auto done = co_await Write(table, InsertSql(table, *columns, on_conflict, key), Params(*columns));
  if (!done.ok()) co_return done.error();
  co_return tarvex::Ok();
}

QCoro::Task<tarvex::Result<int64_t>> Db::UpdateColumns(std::string table,
                                                       tarvex::Result<ColumnValues> columns,
                                                       Filter filter) {
  if (!columns.ok()) co_return columns.error();
  // Nothing to set means no statement, no wait and no notification.
  if (columns->names.empty()) co_return int64_t{0};
  std::vector<SqlValue> params = Params(*columns);
  // The `?` of SET come before those of WHERE, so the filter's values go last: SET "name" = ?
  // WHERE id = ? takes {name, id}.
  params.insert(params.end(), filter.params.begin(), filter.params.end());
  co_return co_await Write(table, UpdateSql(table, *columns, filter.where), std::move(params));
}

// An empty `where` deletes every row of the table.
QCoro::Task<tarvex::Result<int64_t>> Db::DeleteWhere(std::string table, Filter filter) {
  std::string sql = "DELETE FROM " + Quoted(table);
  if (!filter.where.empty()) sql += " WHERE " + filter.where;
  co_return co_await Write(table, sql + ";", std::move(filter.params));
}

// Not a coroutine: `row` is turned into columns before the task is returned, so the caller's
// object need not outlive the call. The other inserts and updates do the same.
QCoro::Task<tarvex::Status> Db::InsertProfile(const ProfileEntriesCompanion& row,
                                              OnConflict on_conflict) {
  return InsertColumns(kProfileEntries, ToColumns(row, /*insert=*/true), on_conflict, ProfileKey());
}

QCoro::Task<tarvex::Result<int64_t>> Db::UpdateProfiles(const ProfileEntriesCompanion& row,
                                                        Filter filter) {
  return UpdateColumns(kProfileEntries, ToColumns(row, /*insert=*/false), std::move(filter));
}

QCoro::Task<tarvex::Result<int64_t>> Db::DeleteProfiles(Filter filter) {
  return DeleteWhere(kProfileEntries, std::move(filter));
}

QCoro::Task<tarvex::Result<std::vector<AppProxyEntry>>> Db::SelectAppProxies(Filter filter) {
  co_return ToRows<AppProxyEntry>(
      co_await Select(SelectSql(kAppProxyEntries, filter), std::move(filter.params)));
}

QCoro::Task<tarvex::Status> Db::InsertAppProxy(const AppProxyEntriesCompanion& row,
                                               OnConflict on_conflict) {
  return InsertColumns(kAppProxyEntries, ToColumns(row, /*insert=*/true), on_conflict,
                       AppProxyKey());
}

QCoro::Task<tarvex::Result<int64_t>> Db::UpdateAppProxies(const AppProxyEntriesCompanion& row,
                                                          Filter filter) {
  return UpdateColumns(kAppProxyEntries, ToColumns(row, /*insert=*/false), std::move(filter));
}

QCoro::Task<tarvex::Result<int64_t>> Db::DeleteAppProxies(Filter filter) {
  return DeleteWhere(kAppProxyEntries, std::move(filter));
}

QCoro::Task<tarvex::Status> Db::Transaction(
    std::function<QCoro::Task<tarvex::Status>(Db& tx)> body) {
  // SQLite does not nest BEGIN, so an inner transaction just runs its body in the open one, and
  // its failure marks the whole as failed even if the outer body carries on.
  if (in_transaction_) {
    tarvex::Status status = co_await body(*this);
    if (!status.ok()) transaction_failed_ = true;
    co_return status;
  }
  if (MustWait()) co_await Turn{core_};
  // Set with no suspension after the wait, so no other caller can slip in before BEGIN is queued.
  core_->transaction_open = true;
  Db tx(core_);
  // Posted directly, because `Run` on this object would now wait for the very transaction being
  // started.
  auto begun = co_await core_->Post<bool>(ScriptJob("BEGIN;"));
  if (!begun.ok()) {
    // Callers may already have queued up during BEGIN; without this they would stay suspended.
    core_->EndTransaction();
    co_return begun.error();
  }
  tarvex::Status status = co_await body(tx);
  if (status.ok() && tx.transaction_failed_) {
    status = tarvex::Error::New("a statement of the transaction failed");
  }
  const bool commit = status.ok();
  auto ended = co_await core_->Post<bool>(ScriptJob(commit ? "COMMIT;" : "ROLLBACK;"));
  // A failed COMMIT can leave the transaction open on the connection, so it is rolled back before
  // others get their turn. The commit's error is the one reported.
  if (commit && !ended.ok()) {
    status = ended.error();
    (void)co_await core_->Post<bool>(ScriptJob("ROLLBACK;"));
  }
  // The watchers read before anyone waiting runs.
  if (status.ok()) co_await tx.Changed(std::move(tx.written_in_transaction_));
  core_->EndTransaction();
  co_return status;
}

QCoro::Task<tarvex::Status> Db::Batch(std::vector<Statement> statements) {
  std::set<std::string> tables;
  // Gathered before the statements are moved into the job.
  for (const auto& s : statements) tables.insert(s.table);
  auto done = co_await Run<bool>(BatchJob(std::move(statements), !in_transaction_));
  if (!done.ok()) {
    if (in_transaction_) transaction_failed_ = true;
    co_return done.error();
  }
  if (in_transaction_) {
    written_in_transaction_.insert(tables.begin(), tables.end());
  } else {
    co_await Changed(std::move(tables));
  }
  co_return tarvex::Ok();
}

QCoro::Task<int> Db::Watch(std::set<std::string> tables, std::string sql,
                           std::vector<SqlValue> params, RowsListener listener) {
  // The first select is queued with the registration, ahead of any change's.
  if (MustWait()) co_await Turn{core_};
  const int id = core_->next_watch_id++;
  // Copies are stored because the first select and the call of the listener below still need their
  // own.
  core_->watchers[id] = Core::Watcher{std::move(tables), sql, params, listener};
  auto rows = co_await core_->Post<SqlRows>(SelectJob(std::move(sql), std::move(params)));
  if (core_->watchers.count(id)) listener(rows);
  co_return id;
}

QCoro::Task<int> Db::WatchProfiles(Filter filter, ProfilesListener listener) {
  std::set<std::string> tables;
  tables.insert(kProfileEntries);
  co_return co_await Watch(std::move(tables), SelectSql(kProfileEntries, filter),
                           std::move(filter.params), ProfileRows(std::move(listener)));
}

// An unknown id is ignored. A result still on its way is not delivered, as the id is looked up
// again after each select.
void Db::Unwatch(int id) { core_->watchers.erase(id); }

}  // namespace app::core::db
