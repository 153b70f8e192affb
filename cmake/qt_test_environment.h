#pragma once

// The environment of the application's test processes: the offscreen platform unless
// QT_QPA_PLATFORM is set, and XDG data, config and runtime folders of the process's own, so
// tests that run in parallel never share the application's files. Call before the Qt
// application object is made; the folders go when the returned object does.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

inline std::unique_ptr<QTemporaryDir> QuarnTestEnvironment() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  auto home = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/quarn-test-XXXXXX");
  if (!home->isValid()) return nullptr;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    QString dir = home->filePath(QString::fromLatin1(name).toLower());
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv(name, dir.toLocal8Bit());
  }
  return home;
}
