#pragma once

// The application's folders. The application-support folder, which holds `app.log`, the
// database, the preferences file and the profiles' `configs` folder, is fixed by
// `QuarnWindowsPaths` whatever the program file is called.

#include <QString>

#include <functional>
#include <optional>

#include "tarvex/common/error.h"

namespace app::core::directories {

// The storage paths of the application. The roaming application-data folder is, on Linux, the
// XDG data folder ($XDG_DATA_HOME, else ~/.local/share).
class QuarnWindowsPaths {
 public:
  using FolderLookup = std::function<std::optional<QString>()>;

  // The XDG data folder, or nothing when neither $XDG_DATA_HOME nor a home folder is known.
  static std::optional<QString> RoamingAppData();

  QuarnWindowsPaths() : QuarnWindowsPaths(RoamingAppData) {}
  explicit QuarnWindowsPaths(FolderLookup roaming_app_data)
      : roaming_app_data_(std::move(roaming_app_data)) {}

  // The roaming folder joined with "QuarnVPN" and "quarnvpn", created with its missing parents
  // (owner-only) every time it is asked for; "Windows application data folder unavailable" when
  // the lookup gives nothing.
  tarvex::Result<QString> ApplicationSupportPath() const;
  // The system's temporary folder.
  QString TemporaryPath() const;

 private:
  FolderLookup roaming_app_data_;
};

// Creates `path` with its missing parents, each new folder owner-only (0700).
tarvex::Status MakeOwnerOnlyFolder(const QString& path);

struct AppDirectories {
  QString base_dir;
  QString temp_dir;
  QString working_dir;

  // base_dir = working_dir = the application-support folder, temp_dir = the temporary folder.
  static tarvex::Result<AppDirectories> Build(const QuarnWindowsPaths& paths);

  // Where the database lives: the application-support folder.
  QString GetDatabaseDirectory() const { return base_dir; }
};

}  // namespace app::core::directories
