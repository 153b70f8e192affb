#pragma once

// One SQLite connection on a background thread of its own. Jobs run one at a time in the order
// they were issued; callers on the UI thread await their results.

#include <QFuture>
#include <QPromise>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tarvex/common/error.h"

struct sqlite3;

namespace app::core::db {

// A value of a column or a bound parameter: NULL, an integer, a real number or a text.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  // The index of `name` among the columns, or -1.
  int Column(std::string_view name) const;
};

// The open connection, used on the worker thread only.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  // Runs one statement with its parameters bound in order; "<sqlite error> (<sql>)" on failure.
  tarvex::Result<SqlRows> Exec(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Statements without parameters, separated by ";".
  tarvex::Status ExecScript(const std::string& sql);
  int64_t Changes() const;
  sqlite3* handle() const { return handle_; }

 private:
  sqlite3* handle_;
};

class SqliteWorker {
 public:
  SqliteWorker();
  ~SqliteWorker();
  SqliteWorker(const SqliteWorker&) = delete;
  SqliteWorker& operator=(const SqliteWorker&) = delete;

  // Runs `job` on the worker with the connection (null until `OpenHere` has succeeded).
  template <class T>
  QFuture<tarvex::Result<T>> Run(std::function<tarvex::Result<T>(Connection*)> job) {
    auto promise = std::make_shared<QPromise<tarvex::Result<T>>>();
    QFuture<tarvex::Result<T>> future = promise->future();
    promise->start();
    Post([this, promise, job = std::move(job)] {
      promise->addResult(job(connection_.get()));
      promise->finish();
    });
    return future;
  }

  // On the worker, inside a job: opens the file (creating it owner-only when missing), after
  // setting the folder for SQLite's temporary files to the system's one once per process.
  tarvex::Status OpenHere(const QString& path);
  Connection* connection() const { return connection_.get(); }

 private:
  void Post(std::function<void()> job);
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::unique_ptr<Connection> connection_;  // worker thread only
  std::thread thread_;
};

}  // namespace app::core::db
