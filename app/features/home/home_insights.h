#pragma once

// The home screen's hints: up to two cards about the subscription, the connection and the server
// in use, from the active profile, the connection's status and the active proxy's delay. Their
// texts are fixed (not translated).

#include <QDateTime>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/features/profile/model/profile_entity.h"
#include "app/quarnvpncore/model/core_status.h"

namespace app::features::home {

enum class InsightSeverity { kCritical, kWarning, kInfo };
enum class InsightAction { kAddProfile, kConnect, kOpenProxies };

struct HomeInsight {
  std::string id;
  InsightSeverity severity = InsightSeverity::kInfo;
  int priority = 0;
  QString title;
  QString message;
  std::string icon;  // a name the page draws as a glyph
  QString action_label;
  InsightAction action = InsightAction::kAddProfile;
};

struct HomeInsightInputs {
  // Outer none: the active profile is not loaded yet; inner none: there is none.
  std::optional<std::optional<profile::model::ProfileEntity>> active_profile;
  // The connection's status while it is data; none while loading or failed.
  std::optional<quarnvpncore::model::ConnectionStatus::Kind> connection;
  int delay = 0;  // the active proxy's delay in ms, 0 without one
  QDateTime now;
};

// A delay in this open range makes the server slow.
inline constexpr int kSlowServerDelay = 800;
inline constexpr int kDelayTimeout = 65000;

// The hints, lower priorities first, in their table order among equals.
std::vector<HomeInsight> BuildHomeInsights(const HomeInsightInputs& inputs);

}  // namespace app::features::home
