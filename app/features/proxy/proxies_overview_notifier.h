#pragma once

// The proxies list's state holder: the main selector group with its members in the chosen
// order. Rebuilt at every core start, whenever the connection becomes or stops being connected
// and at every new sort; the error `ServiceNotRunning` while not connected. `ChangeProxy` shows
// the new choice at once, before the core's next list. `ProxiesOverviewProvider` keeps the
// holder 15 s after its last listener has gone. UI thread only.

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/haptic/haptic_service.h"
#include "app/core/logger/logger.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/proxy/proxies_sort.h"
#include "app/features/proxy/proxy_repository.h"
#include "app/quarnvpncore/core_service.h"
#include "app/utils/clock.h"
#include "app/utils/dispose_delay.h"

namespace app::features::proxy {

struct ProxiesOverviewState {
  enum class Kind { kLoading, kData, kError };
  Kind kind = Kind::kLoading;
  // The data's group; loading and error states keep the previous one.
  std::optional<GroupRow> group;
  std::optional<ProxyFailure> failure;  // kError
};

struct ProxiesOverviewDependencies {
  ProxyRepository* repository = nullptr;
  connection::ConnectionNotifier* connection = nullptr;
  ProxiesSortNotifier* sort = nullptr;
  quarnvpncore::CoreRestartSignal* restart_signal = nullptr;  // null: never rebuilt by it
  std::function<void(core::haptic::Impact)> haptic;           // null: none
};

class ProxiesOverviewNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  static constexpr char kMainGroup[] = "select";

  explicit ProxiesOverviewNotifier(ProxiesOverviewDependencies dependencies,
                                   QObject* parent = nullptr);
  ~ProxiesOverviewNotifier() override;

  const ProxiesOverviewState& state() const { return state_; }

  // Selects `outbound_tag` in `group_tag`; the failure, if any, is the result and the list stays.
  QCoro::Task<std::optional<ProxyFailure>> ChangeProxy(std::string group_tag,
                                                       std::string outbound_tag);
  // A delay test of the main group; nothing while the state is not data.
  QCoro::Task<std::optional<ProxyFailure>> UrlTest();

 signals:
  void stateChanged();

 private:
  void Build();
  void OnValue(GroupValue& value);
  void SetState(ProxiesOverviewState state);

  ProxiesOverviewDependencies deps_;
  ProxiesOverviewState state_;
  std::unique_ptr<quarnvpncore::Subscription> subscription_;
  std::vector<QMetaObject::Connection> connections_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ProxiesOverviewProvider {
 public:
  static constexpr std::chrono::seconds kKeepAlive{15};

  // A listener's hold on the notifier; dropping it removes the listener.
  class Listener {
   public:
    explicit Listener(ProxiesOverviewProvider& provider) : provider_(provider) {}
    ~Listener() { provider_.dispose_delay_.ListenerRemoved(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ProxiesOverviewNotifier& notifier() const { return *provider_.notifier_; }

   private:
    ProxiesOverviewProvider& provider_;
  };

  explicit ProxiesOverviewProvider(ProxiesOverviewDependencies dependencies,
                                   utils::Clock& clock = utils::Clock::System());

  // Makes the notifier when there is none.
  std::unique_ptr<Listener> Listen();
  ProxiesOverviewNotifier* notifier() const { return notifier_.get(); }
  ProxiesSortNotifier* sort() const { return deps_.sort; }

 private:
  ProxiesOverviewDependencies deps_;
  std::unique_ptr<ProxiesOverviewNotifier> notifier_;
  utils::DisposeDelay dispose_delay_;
};

}  // namespace app::features::proxy
