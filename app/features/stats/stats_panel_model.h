#pragma once

// The sidebar statistics panel's view of the statistics: the latest sample's rates and totals as
// the user reads them (an empty sample while there is none), and the "show_all_sidebar_stats"
// preference that expands the panel. Each panel holds a listener on the provider for its life.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "app/core/preferences/preferences_notifier.h"
#include "app/features/stats/stats_notifier.h"

namespace app::features::stats {

using ShowAllSidebarStats = core::preferences::PreferencesProvider<bool>;
inline constexpr const char* kShowAllSidebarStatsKey = "show_all_sidebar_stats";

class StatsPanelModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString uplink READ uplink NOTIFY statsChanged)
  Q_PROPERTY(QString downlink READ downlink NOTIFY statsChanged)
  Q_PROPERTY(QString uplinkTotal READ uplinkTotal NOTIFY statsChanged)
  Q_PROPERTY(QString downlinkTotal READ downlinkTotal NOTIFY statsChanged)
  Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY expandedChanged)

 public:
  // The provider and preference the panels of the process read; either may be null.
  static void Bind(StatsProvider* provider, ShowAllSidebarStats* show_all);

  explicit StatsPanelModel(QObject* parent = nullptr);
  ~StatsPanelModel() override;

  QString uplink() const;
  QString downlink() const;
  QString uplinkTotal() const;
  QString downlinkTotal() const;
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  Q_INVOKABLE void toggle() { setExpanded(!expanded_); }

 signals:
  void statsChanged();
  void expandedChanged();

 private:
  const qcore::SystemInfo& Sample() const;

  std::unique_ptr<StatsProvider::Listener> listener_;
  QMetaObject::Connection connection_;
  std::optional<ShowAllSidebarStats::Subscription> show_all_subscription_;
  bool expanded_ = false;
};

}  // namespace app::features::stats
