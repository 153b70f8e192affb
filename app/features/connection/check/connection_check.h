#pragma once

// The connection check: while connected, a fresh delay test of the main group, a fetch of the
// test URL through the local mixed proxy and a wait for the selected server's delay history to
// become fresh, condensed into one `CheckEvidence`. Every stage is written as a "QUARN_CHECK"
// record. `ConnectionCheckProvider` runs a new check whenever the connection state or the
// selected server's tag changes and when it is invalidated (pull-to-refresh); a new run cancels
// the one that runs, closing its HTTP client at once. UI thread only.

#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/logger/logger.h"
#include "app/features/connection/check/proxy_connection_probe.h"
#include "app/features/connection/check_evidence.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/proxy/active_proxy_notifier.h"
#include "app/features/proxy/proxy_repository.h"
#include "app/features/settings/data/config_options.h"
#include "app/utils/clock.h"

namespace app::features::connection::check {

// The outbound types whose delay test says something about the path through them.
bool IsCheckedProtocol(std::string_view type);

// Not a checked protocol, or no history since the check began: unknown; a delay above 0 and
// below 65000 ms with the URL answering as expected: verified; else unavailable.
CheckEvidence evaluateConnectionCheck(const std::optional<QDateTime>& history_time,
                                      int history_delay_ms, bool probe_result,
                                      bool protocol_supported, const QDateTime& check_start);

struct ConnectionCheckDependencies {
  ConnectionNotifier* connection = nullptr;
  proxy::ProxyRepository* repository = nullptr;
  proxy::ActiveProxyNotifier* active_proxy = nullptr;
  settings::data::ConfigOptions* options = nullptr;  // `connection-test-url`, `mixed-port`
  utils::Clock* clock = nullptr;                      // null: the system clock
  std::function<QDateTime()> now_utc;                 // null: the system's time
};

class ConnectionCheckProvider : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kGroupsWait{3};
  static constexpr std::chrono::seconds kDelayTestTimeout{8};
  static constexpr std::chrono::seconds kHistoryWait{12};
  static constexpr std::chrono::milliseconds kHistoryPoll{250};

  explicit ConnectionCheckProvider(ConnectionCheckDependencies dependencies,
                                   QObject* parent = nullptr);
  ~ConnectionCheckProvider() override;

  // The last published evidence; none before the first.
  const std::optional<CheckEvidence>& evidence() const { return evidence_; }
  // Runs a new check (pull-to-refresh).
  void Invalidate() { Rebuild(); }
  // Runs started so far.
  int runs() const { return runs_; }

 signals:
  void evidenceChanged();

 private:
  struct Run;

  void Rebuild();
  QCoro::Task<void> Check(std::shared_ptr<Run> run);
  void Publish(const std::shared_ptr<Run>& run, CheckEvidence evidence);
  void Record(const Run& run, std::string_view stage, std::optional<ConnectionCheck> ui_state,
              std::optional<std::string> reason, std::vector<DiagnosticField> extra = {}) const;
  std::optional<std::string> SelectedTag() const;

  ConnectionCheckDependencies deps_;
  utils::Clock& clock_;
  std::optional<CheckEvidence> evidence_;
  std::shared_ptr<Run> run_;
  int runs_ = 0;
  std::optional<ConnectionState> last_state_;
  std::optional<std::string> last_tag_;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace app::features::connection::check
