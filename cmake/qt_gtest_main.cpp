// The GoogleTest main of the application's Qt packages. It makes the Qt application object
// (offscreen unless QT_QPA_PLATFORM is set, so tests and the build-time test discovery run
// without a display) and gives the process temporary XDG data, config and runtime folders of
// its own, so tests that run in parallel never share the application's files.

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home(QDir::tempPath() + "/quarn-test-XXXXXX");
  if (!home.isValid()) return 2;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    QString dir = home.filePath(QString::fromLatin1(name).toLower());
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv(name, dir.toLocal8Bit());
  }
  QGuiApplication app(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
