#pragma once

// The installed applications, as the per-application lists name them. On Linux they are the
// XDG desktop entries of the applications folders under `$XDG_DATA_HOME` (default
// ~/.local/share) and each folder of `$XDG_DATA_DIRS` (default /usr/local/share:/usr/share), in
// that order of precedence. An entry's package name is its desktop-file id (the path below
// "applications" with "/" turned into "-", "org.gnome.Maps.desktop"), its display name its
// `Name=`, its icon its `Icon=` (a theme name or a path). Entries that do not parse, have no
// name, or are marked deleted (`Hidden=true`) are left out, and an id found first in a folder of
// higher precedence hides the same id further down, whatever that entry holds. Entries marked
// `NoDisplay=true` count as system applications.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <vector>

#include "tarvex/common/error.h"

namespace app::features::per_app_proxy {

struct AppPackageInfo {
  QString package_name;
  QString display_name;
  QString icon;  // empty without one
  bool system = false;
  friend bool operator==(const AppPackageInfo&, const AppPackageInfo&) = default;
};

struct XdgDataDirs {
  QString data_home;
  QStringList data_dirs;
  // From the environment, with the defaults of the base-directory rules for unset or empty
  // variables.
  static XdgDataDirs FromEnvironment();
};

// The applications of the folders, sorted by display name (then by package name). Never fails:
// unreadable folders and files are skipped.
std::vector<AppPackageInfo> ScanDesktopEntries(const XdgDataDirs& dirs);

// The source of installed applications the lists and the page ask.
class InstalledApps {
 public:
  virtual ~InstalledApps() = default;
  virtual QCoro::Task<tarvex::Result<std::vector<AppPackageInfo>>> Query() = 0;
};

// The desktop entries of the environment's folders, scanned on every query on a worker thread.
class DesktopEntryApps : public InstalledApps {
 public:
  // InstalledApps implementation.
  QCoro::Task<tarvex::Result<std::vector<AppPackageInfo>>> Query() override;
};

}  // namespace app::features::per_app_proxy
