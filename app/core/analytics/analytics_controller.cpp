#include "app/core/analytics/analytics_controller.h"

#include "app/core/logger/logger_controller.h"

namespace app::core::analytics {

AnalyticsController::AnalyticsController(WritePreference write_preference, QObject* parent)
    : QObject(parent), AppLogger("AnalyticsController"),
      write_preference_(std::move(write_preference)) {}

void AnalyticsController::disableAnalytics() {
  if (!value_.has_value()) return;
  logger().Debug("disabling analytics");
  value_.reset();
  emit stateChanged();
  if (write_preference_) write_preference_(false);
  // No crash-report client is ever started in this build, so there is none to close.
  if (auto controller = logger::LoggerController::Instance()) controller->RemovePrinter("analytics");
  value_ = false;
  emit stateChanged();
}

}  // namespace app::core::analytics
