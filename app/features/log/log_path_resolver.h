#pragma once

// Where the log files are: the application's working folder, which holds the application's
// "app.log" and the core's "box.log".

#include <QString>

#include "app/core/directories/app_directories.h"

namespace app::features::log {

class LogPathResolver {
 public:
  explicit LogPathResolver(QString directory) : directory_(std::move(directory)) {}
  static LogPathResolver FromDirectories(const core::directories::AppDirectories& directories) {
    return LogPathResolver(directories.working_dir);
  }
  const QString& directory() const { return directory_; }
  QString AppFile() const { return directory_ + QStringLiteral("/app.log"); }
  QString CoreFile() const { return directory_ + QStringLiteral("/box.log"); }

 private:
  QString directory_;
};

}  // namespace app::features::log
