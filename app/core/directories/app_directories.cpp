/*
 * Finds and creates the folders the application stores its data in. The environment gives the base
 * folder, the fixed subfolders are joined to it, created and narrowed to their owner, and the
 * outcome is copied into one struct. A failure at any step is returned upward, so the struct
 * exists only when the support folder does.
 */
#include "app/core/directories/app_directories.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace app::core::directories {
// mkdir -p with mode 0700 for every folder it creates (QDir::mkpath would give 0755).
tarvex::Status MakeOwnerOnlyFolder(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  QStringList parts = clean.split('/');
  // An absolute path grows from an empty string ("/a", "/a/b"), a relative one from a dot ("./a",
  // "./a/b").
  QString current = clean.startsWith('/') ? QString() : QString(".");
  for (const QString& part : parts) {
    if (part.isEmpty()) continue;
    current += '/' + part;
    QByteArray native = QFile::encodeName(current);
    if (::mkdir(native.constData(), 0700) == 0) continue;
    // The error is copied before stat runs, since stat may overwrite errno.
    int err = errno;
    struct stat st{};
    // An existing folder is accepted with its mode unchanged, also through a symbolic link, which
    // stat follows. A plain file in the way is reported as EEXIST.
    if (err == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return tarvex::Error::FromCode(std::error_code(err, std::generic_category()),
                                   "create " + current.toStdString());
  }
  return tarvex::Ok();
}

std::optional<QString> QuarnWindowsPaths::RoamingAppData() {
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative value is ignored, as the XDG rules ask, and the home folder is tried instead.
  if (!data.isEmpty() && QDir::isAbsolutePath(data)) return data;
  QString home = qEnvironmentVariable("HOME");
  if (!home.isEmpty() && QDir::isAbsolutePath(home)) return home + "/.local/share";
  return std::nullopt;
}

tarvex::Result<QString> QuarnWindowsPaths::ApplicationSupportPath() const {
  // Calling an empty std::function would throw, so a missing lookup counts as no folder.
  std::optional<QString> roaming = roaming_app_data_ ? roaming_app_data_() : std::nullopt;
  if (!roaming || roaming->isEmpty()) {
    return tarvex::Error::New("Windows application data folder unavailable");
  }
  QString path = QDir(*roaming).filePath("QuarnVPN/quarnvpn");
  if (auto status = MakeOwnerOnlyFolder(path); !status.ok()) return status.error();
  // Our own two folders stay owner-only even when an earlier build made them wider.
  for (const QString& own : {QDir(*roaming).filePath("QuarnVPN"), path}) {
    ::chmod(QFile::encodeName(own).constData(), 0700);
  }
  return path;
}

QString QuarnWindowsPaths::TemporaryPath() const { return QDir::tempPath(); }

tarvex::Result<AppDirectories> AppDirectories::Build(const QuarnWindowsPaths& paths) {
  auto support = paths.ApplicationSupportPath();
  if (!support.ok()) return support.error();
  return AppDirectories{*support, paths.TemporaryPath(), *support};
}

}  // namespace app::core::directories
