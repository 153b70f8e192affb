/*
 * Asks a launcher whether a URI can be opened and, if so, hands it over, logging each attempt. The
 * platform launcher decides from the file system, a few fixed schemes or the installed desktop
 * entries; callers can pass their own launcher instead. ProgramAssetUrl stands apart and just
 * builds a file URL.
 */
#include "app/utils/uri_utils.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>

#include <exception>

#include "app/core/logger/logger.h"

namespace app::utils {
namespace {

const core::logger::Logger& Log() {
  static const core::logger::Logger logger("UriUtils");
  return logger;
}

// Whether a desktop entry in the XDG data folders names the scheme's handler type.
bool HasSchemeHandler(const QString& scheme) {
  const QString wanted = "x-scheme-handler/" + scheme.toLower();
  const QStringList dirs =
      QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
  // Nothing is cached: each call rereads the entries until one matches, so a newly installed
  // handler is found.
  for (const QString& dir : dirs) {
    QDirIterator it(dir, {"*.desktop"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      if (!file.open(QIODevice::ReadOnly)) continue;
      while (!file.atEnd()) {
        QByteArray line = file.readLine().trimmed();
        if (!line.startsWith("MimeType=")) continue;
        // 9 is the length of "MimeType=". The usual closing semicolon yields an empty piece, which
        // can't equal the wanted type.
        for (const QByteArray& type : line.mid(9).split(';')) {
          if (QString::fromUtf8(type).toLower() == wanted) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

UriLauncher UriLauncher::Platform() {
  return UriLauncher{
      [](const QUrl& uri) {
        const QString scheme = uri.scheme().toLower();
        // Files come first, so a missing one is refused here without a search for a handler.
        if (uri.isLocalFile()) return QFileInfo::exists(uri.toLocalFile());
        if (scheme == "http" || scheme == "https" || scheme == "mailto") return true;
        return !scheme.isEmpty() && HasSchemeHandler(scheme);
      },
      [](const QUrl& uri) { return QDesktopServices::openUrl(uri); }};
}

QCoro::Task<bool> UriUtils::TryLaunch(QUrl uri, UriLauncher launcher) {
  const std::string text = uri.toString().toStdString();
  Log().Debug("launching [" + text + "]");
  // Covers both launcher calls: a std::exception from either becomes a warning and false.
  try {
    if (!launcher.can_launch(uri)) {
      Log().Warning("can't launch [" + text + "]");
      co_return false;
    }
    co_return launcher.launch(uri);
  } catch (const std::exception& e) {
    Log().Warning("error launching [" + text + "]", std::string(e.what()));
    co_return false;
  }
}

QCoro::Task<bool> UriUtils::TryShareOrLaunchFile(QUrl uri, UriLauncher launcher) {
  co_return co_await TryLaunch(std::move(uri), std::move(launcher));
}

QUrl ProgramAssetUrl(const QString& relative_path) {
  return QUrl::fromLocalFile(QDir(QCoreApplication::applicationDirPath())
                                 .filePath(QStringLiteral("assets/") + relative_path));
}

}  // namespace app::utils
