/*
 * Gives SQLite a thread of its own and turns its C interface into results and errors. `Post`
 * queues jobs under a mutex and `Loop` takes them out one by one, so the connection needs no lock.
 * A job opens the file through `OpenHere` and then uses `Exec` or `ExecScript`. The destructor
 * lets the queued jobs finish, and the worker closes the connection before it ends.
 */
#include "app/core/db/sqlite_worker.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace app::core::db {
namespace {

// The message describes the latest call on the handle, so this must run before any other SQLite
// call there.
tarvex::Error SqliteError(sqlite3* handle, const std::string& sql) {
  return tarvex::Error::New(std::string(sqlite3_errmsg(handle)) + " (" + sql + ")");
}

// The folder is a global of the SQLite library, shared by every connection in the process. The
// flag keeps a second worker from replacing it while the first is using it.
void SetTemporaryFolderOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLite keeps this pointer for the life of the process.
    sqlite3_temp_directory =
        sqlite3_mprintf("%s", QDir::toNativeSeparators(QDir::tempPath()).toUtf8().constData());
  });
}

}  // namespace

// The match is exact, including case, and the first of several equal names wins.
int SqlRows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

tarvex::Result<SqlRows> Connection::Exec(const std::string& sql,
                                         const std::vector<SqlValue>& params) {
  sqlite3_stmt* raw = nullptr;
  // No tail pointer is passed, so just the first statement of `sql` is compiled; several need
  // `ExecScript`.
  if (sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return SqliteError(handle_, sql);
  }
  // Finalizes the statement on every way out. On an error the message is built before that
  // happens.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so `params[0]` goes to the first placeholder.
    const int index = static_cast<int>(i) + 1;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            sqlite3_bind_null(stmt.get(), index);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            sqlite3_bind_int64(stmt.get(), index, v);
          } else if constexpr (std::is_same_v<V, double>) {
            sqlite3_bind_double(stmt.get(), index, v);
          } else {
            // SQLITE_TRANSIENT makes SQLite copy the text at once, so it does not depend on the
            // lifetime of `params`.
            sqlite3_bind_text(stmt.get(), index, v.data(), static_cast<int>(v.size()),
                              SQLITE_TRANSIENT);
          }
        },
        params[i]);
  }
  SqlRows out;
  const int count = sqlite3_column_count(stmt.get());
  // Read before the first step, so a query without rows still reports its columns.
  for (int c = 0; c < count; ++c) out.columns.emplace_back(sqlite3_column_name(stmt.get(), c));
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError(handle_, sql);
    std::vector<SqlValue>& row = out.rows.emplace_back();
    row.reserve(static_cast<size_t>(count));
    for (int c = 0; c < count; ++c) {
      switch (sqlite3_column_type(stmt.get(), c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt.get(), c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(stmt.get(), c));
          break;
        case SQLITE_NULL:
          row.emplace_back(std::monostate());
          break;
        default:
          // The length comes from SQLite and not from a terminating zero, so a text with a zero
          // byte inside is kept whole.
          row.emplace_back(
              std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c)),
                          static_cast<size_t>(sqlite3_column_bytes(stmt.get(), c))));
      }
    }
  }
  return out;
}

// Execution stops at the first failing statement, and those before it keep their effect unless the
// caller has opened a transaction.
tarvex::Status Connection::ExecScript(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied before being freed.
    std::string text = message ? message : "SQLite error";
    sqlite3_free(message);
    return tarvex::Error::New(text + " (" + sql + ")");
  }
  return tarvex::Ok();
}

// Counts the rows of the latest INSERT, UPDATE or DELETE, so read it before the next such
// statement.
int64_t Connection::Changes() const { return sqlite3_changes64(handle_); }

// The thread is the last member, so the mutex, queue and flag exist before `Loop` touches them.
SqliteWorker::SqliteWorker() : thread_([this] { Loop(); }) {}

SqliteWorker::~SqliteWorker() {
  {
    // Setting the flag under the lock means the worker cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

tarvex::Status SqliteWorker::OpenHere(const QString& path) {
  SetTemporaryFolderOnce();
  // A later call keeps the first connection, whatever path it is given.
  if (connection_) return tarvex::Ok();
  const QByteArray file = path.toUtf8();
  // SQLite creates files 0644; the database holds subscription links with their tokens.
  if (!QFile::exists(path)) {
    // SQLite then finds an existing file and leaves its mode alone. A failure is not reported
    // here, because the open below meets the same obstacle and reports it.
    const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* handle = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which relies on its being used from
  // the worker thread alone.
  if (sqlite3_open_v2(file.constData(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    tarvex::Error error = tarvex::Error::New("cannot open " + path.toStdString() + ": " +
                                             (handle ? sqlite3_errmsg(handle) : "out of memory"));
    // SQLite may return a handle even when opening fails. It must be closed, but after its message
    // has been read.
    sqlite3_close(handle);
    return error;
  }
  connection_ = std::make_unique<Connection>(handle);
  return tarvex::Ok();
}

void SqliteWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SqliteWorker::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue at this point means stopping. Jobs still queued are run first, so their
      // futures get an answer.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so others can post while a long query is under way.
    job();
  }
  // `Connection` does not close its handle itself, so this is done here, on the thread that used
  // it.
  if (connection_) sqlite3_close(connection_->handle());
  connection_.reset();
}

}  // namespace app::core::db
