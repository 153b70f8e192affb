#pragma once

// Opening links and files in other programs (logger "UriUtils"). Never fails: failures are
// warnings in the log and a false result.

#include <QUrl>

#include <functional>

#include <qcoro/qcorotask.h>

namespace app::utils {

// The platform's answers: whether some program handles a URI, and handing it over.
struct UriLauncher {
  std::function<bool(const QUrl&)> can_launch;
  std::function<bool(const QUrl&)> launch;

  // Files and folders that exist, http(s) and mailto addresses, and schemes that an installed
  // desktop entry names as "x-scheme-handler/<scheme>"; handed over with QDesktopServices.
  static UriLauncher Platform();
};

class UriUtils {
 public:
  // Logs "launching [<uri>]" at debug level; when no program handles the URI logs the warning
  // "can't launch [<uri>]" and yields false; else yields whether it was handed over.
  static QCoro::Task<bool> TryLaunch(QUrl uri, UriLauncher launcher = UriLauncher::Platform());
  // A file or folder, opened in the file manager or its program: the same as `TryLaunch`.
  static QCoro::Task<bool> TryShareOrLaunchFile(QUrl uri,
                                                UriLauncher launcher = UriLauncher::Platform());
};

// The file URL of `assets/<relative_path>` in the program's folder, where the images the pages
// read are installed.
QUrl ProgramAssetUrl(const QString& relative_path);

}  // namespace app::utils
