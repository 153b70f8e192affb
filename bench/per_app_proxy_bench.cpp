// The per-application lists at scale. Goal: at most twice the time of the reference tools.
//
// BM_ApplyAutoSelection: `applyAutoSelection` of 10,000 packages into a list that holds the
// previous 10,000 marks (half of them also user-selected), one transaction through `Db`.
// BM_Sqlite3CliApply: the same statements (the delete, the update and the 10,000 UPSERTs in one
// transaction) run by the sqlite3 tool on a copy of the file; the whole run, start-up included.
// BM_ScanDesktopEntries: the installed-applications scan of 2,000 desktop files.
// BM_FindXargsGrep: `find … -name '*.desktop' | xargs grep -l '^Name='` over the same files.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/db/db.h"
#include "app/features/per_app_proxy/app_proxy_dao.h"
#include "app/features/per_app_proxy/installed_apps.h"

namespace {

using namespace app::features::per_app_proxy;

constexpr int kPackages = 10000;
constexpr int kDesktopFiles = 2000;

// Never destroyed: the collator that sorts display names sits in Qt's thread storage, which
// is gone by the time static objects are destroyed.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "per_app_proxy_bench";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

std::set<std::string> Packages(int round) {
  std::set<std::string> packages;
  for (int i = 0; i < kPackages; ++i) {
    packages.insert("org.example.app" + std::to_string(i + (round % 2) * 17));
  }
  return packages;
}

// A list of kPackages automatic marks, every other one also selected by the user.
QString Fill(const QTemporaryDir& dir) {
  const QString path = dir.filePath("db.sqlite");
  app::core::db::Db db(path);
  AppProxyDao dao(db);
  (void)QCoro::waitFor(dao.applyAutoSelection(Packages(0), AppProxyMode::kInclude));
  PerAppProxyBackup backup;
  for (int i = 0; i < kPackages; i += 2) {
    backup.include.selected.push_back("org.example.app" + std::to_string(i));
  }
  (void)QCoro::waitFor(dao.importPkgs(backup));
  return path;
}

void BM_ApplyAutoSelection(benchmark::State& state) {
  App();
  QTemporaryDir dir;
  app::core::db::Db db(Fill(dir));
  AppProxyDao dao(db);
  int round = 1;
  for (auto _ : state) {
    auto status = QCoro::waitFor(dao.applyAutoSelection(Packages(round++), AppProxyMode::kInclude));
    if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  }
}

void BM_Sqlite3CliApply(benchmark::State& state) {
  App();
  QTemporaryDir dir;
  const std::string path = Fill(dir).toStdString();
  std::string scripts[2];
  for (int round = 0; round < 2; ++round) {
    scripts[round] = dir.filePath(QString("apply%1.sql").arg(round)).toStdString();
    std::ofstream out(scripts[round]);
    out << "BEGIN;\nDELETE FROM app_proxy_entries WHERE mode = 'include' AND flags = 4;\n"
           "UPDATE app_proxy_entries SET flags = flags & ~4 WHERE mode = 'include';\n";
    for (const auto& package : Packages(round + 1)) {
      out << "INSERT INTO app_proxy_entries (mode, pkg_name, flags) VALUES ('include', '"
          << package << "', 4) ON CONFLICT(mode, pkg_name) DO UPDATE SET flags = flags | "
          << "excluded.flags;\n";
    }
    out << "COMMIT;\n";
  }
  int round = 0;
  for (auto _ : state) {
    const std::string command = "sqlite3 " + path + " < " + scripts[round++ % 2];
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}

// kDesktopFiles entries in a few subfolders, one in ten without a name.
QString Desktop(const QTemporaryDir& dir) {
  const QString applications = dir.filePath("share/applications");
  for (int i = 0; i < kDesktopFiles; ++i) {
    const QString folder = applications + (i % 4 == 0 ? "/vendor" : "");
    QDir().mkpath(folder);
    QFile file(folder + QString("/org.example.App%1.desktop").arg(i));
    file.open(QIODevice::WriteOnly);
    file.write("[Desktop Entry]\nType=Application\n");
    if (i % 10 != 0) file.write(QString("Name=Example %1\n").arg(i).toUtf8());
    file.write("GenericName=Example application\nComment=Does things with examples\n"
               "Exec=example --new-window %U\nIcon=org.example.App\nTerminal=false\n"
               "Categories=Utility;Development;\nMimeType=text/plain;x-scheme-handler/example;\n"
               "StartupNotify=true\n\n[Desktop Action new]\nName=New window\nExec=example -n\n");
  }
  return dir.filePath("share");
}

void BM_ScanDesktopEntries(benchmark::State& state) {
  App();
  QTemporaryDir dir;
  const QString share = Desktop(dir);
  size_t apps = 0;
  for (auto _ : state) {
    apps = ScanDesktopEntries({dir.filePath("none"), {share}}).size();
  }
  state.counters["apps"] = static_cast<double>(apps);
}

void BM_FindXargsGrep(benchmark::State& state) {
  App();
  QTemporaryDir dir;
  const QString share = Desktop(dir);
  const std::string command = "find " + share.toStdString() +
                              "/applications -name '*.desktop' | xargs grep -l '^Name=' "
                              "> /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find | grep failed");
  }
}

BENCHMARK(BM_ApplyAutoSelection)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sqlite3CliApply)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanDesktopEntries)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FindXargsGrep)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
