// The GoogleTest main of the application's Qt packages: the test environment of
// qt_test_environment.h, then the Qt application object (test discovery at build time runs
// it too), then the tests.

#include <QGuiApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qt_test_environment.h"

int main(int argc, char** argv) {
  auto folders = QuarnTestEnvironment();
  if (!folders) return 2;
  QGuiApplication app(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
