/*
 * Lists desktop applications from the `.desktop` files in the XDG data folders. `Query` reads the
 * environment on the calling thread, then awaits a scan that runs on a worker. The scan visits the
 * user's folder before the system ones with one shared set of ids, so the first file with an id
 * wins, and sorts what it found by name.
 */
#include "app/features/per_app_proxy/installed_apps.h"

#include <QDir>
#include <QDirIterator>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <set>

#include "app/core/desktop_entry/desktop_entry.h"

namespace app::features::per_app_proxy {
namespace {

using core::desktop_entry::DesktopEntry;
using core::desktop_entry::kDesktopEntryGroup;

QString EnvPath(const char* name) { return qEnvironmentVariable(name); }

bool IsTrue(const DesktopEntry& entry, const QString& key) {
  // Just the exact word counts: "True" and "1" are taken as false.
  return entry.Value(kDesktopEntryGroup, key).trimmed() == QStringLiteral("true");
}

void ScanFolder(const QString& applications, std::set<QString>& seen,
                std::vector<AppPackageInfo>& apps) {
  const QDir root(applications);
  if (!root.exists()) return;
  QDirIterator it(applications, {QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable,
                  QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
  // Sorted, so that the same tree always gives the same answer.
  std::vector<QString> paths;
  while (it.hasNext()) paths.push_back(it.next());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    // The id is the path below the folder with dashes for slashes: "kde/foo.desktop" becomes
    // "kde-foo.desktop".
    QString id = root.relativeFilePath(path);
    id.replace(QLatin1Char('/'), QLatin1Char('-'));
    // The id is noted before the file is read, so an entry skipped below still masks the same id
    // in later folders. A user's copy with `Hidden=true` thus removes a system application.
    if (!seen.insert(id).second) continue;
    auto entry = DesktopEntry::Read(path);
    if (!entry.ok() || !entry->HasGroup(kDesktopEntryGroup)) continue;
    if (IsTrue(*entry, QStringLiteral("Hidden"))) continue;
    const QString name = entry->Value(kDesktopEntryGroup, QStringLiteral("Name")).trimmed();
    if (name.isEmpty()) continue;
    // An entry with `NoDisplay` is kept and carries the flag, unlike a hidden one.
    apps.push_back({id, name, entry->Value(kDesktopEntryGroup, QStringLiteral("Icon")).trimmed(),
                    IsTrue(*entry, QStringLiteral("NoDisplay"))});
  }
}

}  // namespace

XdgDataDirs XdgDataDirs::FromEnvironment() {
  XdgDataDirs dirs;
  dirs.data_home = EnvPath("XDG_DATA_HOME");
  if (dirs.data_home.isEmpty()) dirs.data_home = QDir::homePath() + "/.local/share";
  const QString list = EnvPath("XDG_DATA_DIRS");
  // Empty parts are dropped, so a value of ":" also falls back to the defaults below.
  dirs.data_dirs = list.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  if (dirs.data_dirs.isEmpty()) dirs.data_dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

std::vector<AppPackageInfo> ScanDesktopEntries(const XdgDataDirs& dirs) {
  std::vector<AppPackageInfo> apps;
  std::set<QString> seen;
  ScanFolder(dirs.data_home + "/applications", seen, apps);
  for (const auto& dir : dirs.data_dirs) ScanFolder(dir + "/applications", seen, apps);
  std::sort(apps.begin(), apps.end(), [](const AppPackageInfo& a, const AppPackageInfo& b) {
    const int by_name = QString::localeAwareCompare(a.display_name, b.display_name);
    // `std::sort` is not stable, so equal names need the id to settle their order.
    if (by_name != 0) return by_name < 0;
    return a.package_name < b.package_name;
  });
  return apps;
}

namespace {

// Outside the coroutine: g++ 12 destroys lambda temporaries of an awaited expression twice.
QFuture<std::vector<AppPackageInfo>> ScanOnWorker(XdgDataDirs dirs) {
  // The worker owns its copy of the folders, so it does not depend on the caller's frame.
  return QtConcurrent::run([dirs = std::move(dirs)] { return ScanDesktopEntries(dirs); });
}

}  // namespace

QCoro::Task<tarvex::Result<std::vector<AppPackageInfo>>> DesktopEntryApps::Query() {
  QFuture<std::vector<AppPackageInfo>> scan = ScanOnWorker(XdgDataDirs::FromEnvironment());
  std::vector<AppPackageInfo> apps = co_await scan;
  // Missing folders and unreadable entries are skipped by the scan, so they shorten the list and
  // do not become an error.
  co_return apps;
}

}  // namespace app::features::per_app_proxy
