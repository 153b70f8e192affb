// The app database with 1,000 profile rows: one insert followed by the re-run of a watched
// query ordered by three keys, as the profiles screen keeps one. Goal: at most twice the time of
// the same two statements in the sqlite3 tool (`.timer on`) on a copy of the same file.
//
// BM_InsertWithWatcher: the time of one insert through `Db` until the watcher has its new rows.
// BM_Sqlite3Cli: the same inserts and selects in one sqlite3 run; its counter `cli_us` is the sum
// of the tool's "Run Time: real" lines per insert and select pair.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/db/db.h"

namespace {

using namespace app::core::db;

constexpr int kRows = 1000;
constexpr char kWatched[] =
    "SELECT * FROM \"profile_entries\" ORDER BY active DESC, last_update DESC, name;";

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "app_db_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

ProfileEntriesCompanion Row(int i) {
  auto row = ProfileEntriesCompanion::Insert(
      "id-" + std::to_string(i), ProfileType::kRemote, i % 7 == 0, "Profile " + std::to_string(i),
      QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * 37));
  row.url = std::optional<std::string>("https://sub.example.com/" + std::to_string(i));
  row.update_interval =
      std::optional<std::chrono::duration<double>>(std::chrono::duration<double>(3600));
  return row;
}

// A file with kRows rows, made through Db.
QString Fill(const QTemporaryDir& dir) {
  const QString path = dir.filePath("db.sqlite");
  Db db(path);
  (void)QCoro::waitFor(db.Transaction([&](Db& tx) -> QCoro::Task<tarvex::Status> {
    for (int i = 0; i < kRows; ++i) {
      if (auto s = co_await tx.InsertProfile(Row(i)); !s.ok()) co_return s;
    }
    co_return tarvex::Ok();
  }));
  return path;
}

void BM_InsertWithWatcher(benchmark::State& state) {
  App();
  QTemporaryDir dir;
  Db db(Fill(dir));
  size_t seen = 0;
  (void)QCoro::waitFor(
      db.Watch({kProfileEntries}, kWatched, {}, [&](const tarvex::Result<SqlRows>& rows) {
        if (rows.ok()) seen = rows->rows.size();
      }));
  int next = kRows;
  for (auto _ : state) {
    tarvex::Status status = QCoro::waitFor(db.InsertProfile(Row(next++)));
    if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  }
  state.counters["rows"] = static_cast<double>(seen);
}

void BM_Sqlite3Cli(benchmark::State& state) {
  App();
  QTemporaryDir dir;
  const std::string path = Fill(dir).toStdString();
  const std::string script = dir.filePath("script.sql").toStdString();
  const int pairs = 200;
  {
    std::ofstream out(script);
    out << ".timer on\n.output /dev/null\n";
    for (int i = 0; i < pairs; ++i) {
      out << "INSERT INTO profile_entries (id, type, active, name, url, last_update, "
             "update_interval) VALUES ('cli-"
          << i << "', 'remote', 0, 'Cli " << i
          << "', 'https://sub.example.com/c', '2024-06-01T00:00:00.000Z', 3600);\n"
          << kWatched << "\n";
    }
  }
  double total_us = 0;
  for (auto _ : state) {
    const std::string command = "sqlite3 " + path + " < " + script + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::stringstream text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      text.write(buffer, static_cast<std::streamsize>(n));
    ::pclose(pipe);
    static const std::regex kRunTime("Run Time: real ([0-9.]+)");
    const std::string s = text.str();
    double run = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), kRunTime); it != std::sregex_iterator();
         ++it) {
      run += std::stod((*it)[1]);
    }
    total_us += run * 1e6 / pairs;
    // The next run inserts the same ids again: start from the filled file.
    std::remove(path.c_str());
    state.PauseTiming();
    (void)Fill(dir);
    state.ResumeTiming();
  }
  state.counters["cli_us_per_pair"] = total_us / static_cast<double>(state.iterations());
}

BENCHMARK(BM_InsertWithWatcher)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_Sqlite3Cli)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
