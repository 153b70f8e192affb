/*
 * Checks that switching analytics off when it is already off still writes the preference once, and
 * passes through a loading state seen by recording `loading()` at each `stateChanged`.
 */
#include "app/core/analytics/analytics_controller.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/logger/logger_controller.h"

namespace app::core::analytics {
namespace {

TEST(AnalyticsControllerTest, DisableWritesThePreferenceAndRemovesThePrinter) {
  // Declared before the controller, so it is destroyed after it, and the folder of the log file
  // outlasts its user.
  QTemporaryDir dir;
  auto controller = logger::LoggerController::Init(dir.filePath("app.log").toStdString());
  std::vector<bool> written;
  AnalyticsController analytics([&](bool v) { written.push_back(v); });
  std::vector<bool> loading;
  QObject::connect(&analytics, &AnalyticsController::stateChanged,
                   [&] { loading.push_back(analytics.loading()); });
  EXPECT_FALSE(analytics.enabled());
  analytics.disableAnalytics();
  EXPECT_EQ(written, std::vector<bool>{false});
  EXPECT_EQ(loading, (std::vector<bool>{true, false}));
  EXPECT_FALSE(analytics.enabled());
  EXPECT_THAT(controller->PrinterNames(), ::testing::ElementsAre("app"));
  logger::SetRootPrinter(nullptr);
}

}  // namespace
}  // namespace app::core::analytics
