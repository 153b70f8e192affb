#pragma once

// The active proxy: the server the main group really uses while connected, its selected member
// followed through nested groups down to a server that is not a group. Rebuilt at every core
// start and whenever the connection becomes or stops being connected; an error
// (`ServiceNotRunning`) while not connected, loading until the first list, data afterwards.
// `UrlTest` tests the main group at most once a second. UI thread only.

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/haptic/haptic_service.h"
#include "app/core/logger/logger.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/proxy/proxy_repository.h"
#include "app/quarnvpncore/core_service.h"
#include "app/utils/clock.h"
#include "app/utils/rate_limit.h"

namespace app::features::proxy {

// The server actually in use: the first group's selected member, resolved through each nested
// group's own choice (its `groupSelectedOutbound`, else the `selected` of the listed group of
// that tag). A loop, a choice naming no listed group, an empty tag or an empty list give the
// empty record.
OutboundRow SelectedOutbound(const std::vector<GroupRow>& groups);

struct ActiveProxyState {
  enum class Kind { kLoading, kData, kError };
  Kind kind = Kind::kLoading;
  OutboundRow outbound;                 // kData
  std::optional<ProxyFailure> failure;  // kError
};

struct ActiveProxyDependencies {
  ProxyRepository* repository = nullptr;
  connection::ConnectionNotifier* connection = nullptr;      // its service-running flag
  quarnvpncore::CoreRestartSignal* restart_signal = nullptr;  // null: never rebuilt by it
  utils::Clock* clock = nullptr;                              // null: the system clock
  std::function<void(core::haptic::Impact)> haptic;           // null: none
};

class ActiveProxyNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kThrottle{1};
  static constexpr std::chrono::seconds kFirstListWait{3};

  explicit ActiveProxyNotifier(ActiveProxyDependencies dependencies, QObject* parent = nullptr);
  ~ActiveProxyNotifier() override;

  const ActiveProxyState& state() const { return state_; }
  // The data's record, none otherwise.
  std::optional<OutboundRow> value() const;

  // A delay test of the main group, through the throttle; false when no first list came within
  // the wait (the time-out).
  QCoro::Task<bool> UrlTest();

 signals:
  void stateChanged();

 private:
  void Build();
  void SetState(ActiveProxyState state);

  ActiveProxyDependencies deps_;
  utils::Clock& clock_;
  utils::Throttler throttler_;
  ActiveProxyState state_;
  std::unique_ptr<quarnvpncore::Subscription> subscription_;
  std::vector<QMetaObject::Connection> connections_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::proxy
