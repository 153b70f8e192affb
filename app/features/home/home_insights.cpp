/*
 * Checks the inputs one after another, adds a card for each condition that holds, and sorts the
 * cards by priority. A loaded but absent profile ends the work early with the single card that
 * asks for a subscription; one that is still loading merely adds no subscription card. The current
 * time is an input as well, so equal inputs give equal hints.
 */
#include "app/features/home/home_insights.h"

#include <algorithm>

namespace app::features::home {
namespace {

constexpr int64_t kDaySeconds = 24 * 60 * 60;
constexpr double kLowTrafficShare = 0.1;

HomeInsight AddSubscription() {
  return {"addSubscription", InsightSeverity::kCritical, 0,
          QStringLiteral("Добавьте подписку"),
          QStringLiteral("Чтобы подключиться к свободному интернету"), "personAdd",
          QStringLiteral("Добавить"), InsightAction::kAddProfile};
}

// The subscription's hints: expired, or expiring within three whole days and low on traffic.
void SubscriptionInsights(const profile::model::SubscriptionInfo& info, const QDateTime& now,
                          std::vector<HomeInsight>& out) {
  if (info.expire.isValid()) {
    const int64_t seconds = now.secsTo(info.expire);
    // Expiry at this very second already counts as expired. The return keeps the traffic hint from
    // appearing beside it.
    if (seconds <= 0) {
      out.push_back({"subExpired", InsightSeverity::kCritical, 1,
                     QStringLiteral("Подписка истекла"),
                     QStringLiteral("Продлите, чтобы продолжить пользоваться"), "calendarOff",
                     QStringLiteral("Импортировать"), InsightAction::kAddProfile});
      return;
    }
    // Division drops the started day: 3 days 23 hours gives 3 and still warns, exactly 4 days does
    // not, and under 24 hours the card shows 0.
    const int64_t days = seconds / kDaySeconds;
    if (days <= 3) {
      out.push_back({"subExpiring", InsightSeverity::kWarning, 2,
                     QStringLiteral("Подписка скоро истекает"),
                     QStringLiteral("Осталось %1 дн.").arg(days), "calendar",
                     QStringLiteral("Импортировать"), InsightAction::kAddProfile});
    }
  }
  // A total of 0 is a subscription without a traffic limit.
  if (info.total > 0) {
    // Converted to double first, as integer division would lose the share. With total 100, upload
    // 30 and download 65 the share is 0.05, which warns; use beyond the total goes negative and is
    // clamped to 0.
    const double left =
        static_cast<double>(info.total - info.upload - info.download) / static_cast<double>(info.total);
    if (std::clamp(left, 0.0, 1.0) <= kLowTrafficShare) {
      out.push_back({"lowTraffic", InsightSeverity::kWarning, 2,
                     QStringLiteral("Трафик на исходе"),
                     QStringLiteral("Осталось менее 10% трафика"), "dataUsage",
                     QStringLiteral("Импортировать"), InsightAction::kAddProfile});
    }
  }
}

}  // namespace

std::vector<HomeInsight> BuildHomeInsights(const HomeInsightInputs& inputs) {
  std::vector<HomeInsight> out;
  if (inputs.active_profile) {
    const auto& profile = *inputs.active_profile;
    if (!profile) return {AddSubscription()};
    if (const auto* remote = std::get_if<profile::model::RemoteProfileEntity>(&*profile)) {
      if (remote->sub_info) SubscriptionInsights(*remote->sub_info, inputs.now, out);
    }
  }
  // An empty connection compares unequal, so loading or failure adds no card.
  if (inputs.connection == quarnvpncore::model::ConnectionStatus::Kind::kDisconnected) {
    out.push_back({"notProtected", InsightSeverity::kInfo, 3, QStringLiteral("Прокси отключён"),
                   QStringLiteral("Подключение QuarnVPN не запущено"), "power",
                   QStringLiteral("Подключиться"), InsightAction::kConnect});
  }
  // Both bounds are exclusive: 801 and 64999 warn, 800 and 65000 do not, and the 0 of a missing
  // proxy fails the first test.
  if (inputs.delay > kSlowServerDelay && inputs.delay < kDelayTimeout) {
    out.push_back({"slowServer", InsightSeverity::kWarning, 4, QStringLiteral("Сервер медленный"),
                   QStringLiteral("Задержка %1 ms — выберите быстрее").arg(inputs.delay),
                   "speed", QStringLiteral("Выбрать"), InsightAction::kOpenProxies});
  }
  // Expiring and low traffic share priority 2; the stable sort keeps them in the order they were
  // added.
  std::stable_sort(out.begin(), out.end(), [](const HomeInsight& a, const HomeInsight& b) {
    return a.priority < b.priority;
  });
  return out;
}

}  // namespace app::features::home
