// The main of the window tests that run on a configured set of offscreen screens (screens.json
// beside this file): the platform is chosen before the application object exists.

#include <QGuiApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qt_test_environment.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" QUARN_SCREENS_CONFIG);
  auto folders = QuarnTestEnvironment();
  if (!folders) return 2;
  QGuiApplication app(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
