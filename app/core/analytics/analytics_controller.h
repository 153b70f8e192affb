#pragma once

// Whether error reporting is enabled: never, in this build. `disableAnalytics` (the intro page
// calls it) still goes through the whole switch-off so the stored preference and the printers
// agree.

#include <QObject>

#include <functional>
#include <optional>

#include "app/core/logger/logger.h"

namespace app::core::analytics {

class AnalyticsController : public QObject, public logger::AppLogger {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY stateChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)

 public:
  // Writes the preference "enable_analytics".
  using WritePreference = std::function<void(bool)>;

  explicit AnalyticsController(WritePreference write_preference = {}, QObject* parent = nullptr);

  bool enabled() const { return value_.value_or(false); }
  bool loading() const { return !value_.has_value(); }

  // When the state holds a value: logs "disabling analytics" (debug), marks the state loading,
  // writes false to "enable_analytics", removes the "analytics" printer of the logger controller
  // and sets the state to false.
  Q_INVOKABLE void disableAnalytics();

 signals:
  void stateChanged();

 private:
  WritePreference write_preference_;
  std::optional<bool> value_ = false;
};

}  // namespace app::core::analytics
