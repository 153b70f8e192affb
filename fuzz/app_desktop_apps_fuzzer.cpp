// Desktop entries are files any package or user can drop into the applications folders: the
// installed-applications scan must take any bytes as an entry without crashing, and list it
// only with a non-blank name under its desktop-file id.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/features/per_app_proxy/installed_apps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace app::features::per_app_proxy;
  static QTemporaryDir dir;
  if (!dir.isValid() || !QDir(dir.path()).mkpath("applications")) std::abort();
  QFile file(dir.filePath("applications/fuzzed.desktop"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
  file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  file.close();
  const auto apps = ScanDesktopEntries({dir.path(), {}});
  if (apps.size() > 1) std::abort();
  for (const auto& app : apps) {
    if (app.package_name != "fuzzed.desktop" || app.display_name.trimmed().isEmpty()) {
      std::abort();
    }
  }
  return 0;
}
