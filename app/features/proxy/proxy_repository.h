#pragma once

// The proxies' data layer over the core facade: the first group of every list (the main
// selector), the chosen members of every group, selecting a member and a group's delay test.
// Stream errors become `ProxyUnexpectedFailure` values and the stream goes on. Also
// `ProxyFailure`, its text form and its presentation. UI thread only.

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/error_presenter.h"
#include "app/features/connection/connection_notifier.h"
#include "app/quarnvpncore/core_service.h"
#include "app/quarnvpncore/group_list.h"

namespace app::features::proxy {

using quarnvpncore::GroupRow;
using quarnvpncore::OutboundRow;

struct ProxyUnexpectedFailure {
  std::string error;
  std::optional<std::string> stack_trace;
  friend bool operator==(const ProxyUnexpectedFailure&, const ProxyUnexpectedFailure&) = default;
};
struct ServiceNotRunning {
  friend bool operator==(const ServiceNotRunning&, const ServiceNotRunning&) = default;
};

struct ProxyFailure {
  std::variant<ProxyUnexpectedFailure, ServiceNotRunning> value;
  friend bool operator==(const ProxyFailure&, const ProxyFailure&) = default;

  // "ProxyFailure.unexpected(error: ..., stackTrace: ...)", "ProxyFailure.serviceNotRunning()".
  std::string ToString() const;
  // "Unexpected error" or "Service is not running"; no body.
  core::notification::ErrorPair Present(const core::localization::Translations& t) const;
};

// What the streams deliver: a failure or a value.
using GroupValue = std::variant<ProxyFailure, std::optional<GroupRow>>;
using GroupsValue = std::variant<ProxyFailure, std::vector<GroupRow>>;

class ProxyRepository {
 public:
  virtual ~ProxyRepository() = default;
  // A group list's first group arrives as the rows the client read, the receiver's to keep: it
  // may move from the value and leave there the group it showed until then, whose rows the
  // stream reads a later list into. The active groups by reference, valid during the call.
  virtual std::unique_ptr<quarnvpncore::Subscription> WatchProxies(
      std::function<void(GroupValue&)> on_value) = 0;
  virtual std::unique_ptr<quarnvpncore::Subscription> WatchActiveProxies(
      std::function<void(const GroupsValue&)> on_value) = 0;
  // None on success.
  virtual QCoro::Task<std::optional<ProxyFailure>> SelectProxy(std::string group_tag,
                                                               std::string outbound_tag) = 0;
  virtual QCoro::Task<std::optional<ProxyFailure>> UrlTest(std::string group_tag) = 0;
};

// Runs `rebuild` in `owner`'s context at every core start and whenever the connection becomes
// or stops being connected (a null signal is left out): the rebuilds the proxies' holders share.
std::vector<QMetaObject::Connection> RebuildOnStartAndConnection(
    QObject* owner, quarnvpncore::CoreRestartSignal* restart_signal,
    connection::ConnectionNotifier* connection, std::function<void()> rebuild);

class ProxyRepositoryImpl : public ProxyRepository, public core::logger::InfraLogger {
 public:
  explicit ProxyRepositoryImpl(quarnvpncore::QuarnVPNCoreService& service)
      : InfraLogger("ProxyRepositoryImpl"), service_(service) {}

  std::unique_ptr<quarnvpncore::Subscription> WatchProxies(
      std::function<void(GroupValue&)> on_value) override;
  std::unique_ptr<quarnvpncore::Subscription> WatchActiveProxies(
      std::function<void(const GroupsValue&)> on_value) override;
  QCoro::Task<std::optional<ProxyFailure>> SelectProxy(std::string group_tag,
                                                       std::string outbound_tag) override;
  QCoro::Task<std::optional<ProxyFailure>> UrlTest(std::string group_tag) override;

 private:
  quarnvpncore::QuarnVPNCoreService& service_;
};

}  // namespace app::features::proxy
