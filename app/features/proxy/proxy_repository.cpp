/*
 * Puts the core service's streams and calls into the form the proxy feature uses, with problems
 * expressed as ProxyFailure. The two watch methods send lists and stream errors through the same
 * callback, as alternatives of one variant. The two commands await the service and map its outcome
 * through FromOutcome, giving nullopt on success. RebuildOnStartAndConnection stands apart and
 * ties a rebuild callback to core restarts and to changes of the running state.
 */
#include "app/features/proxy/proxy_repository.h"

#include <utility>

namespace app::features::proxy {
namespace {

// The trace has two blank forms that ToString tells apart: nullopt prints "null", an empty string
// prints nothing.
ProxyFailure Unexpected(std::string error, std::optional<std::string> trace = std::nullopt) {
  return ProxyFailure{ProxyUnexpectedFailure{std::move(error), std::move(trace)}};
}

// The facade's outcome of a call: a raised error or a failure text, else none.
std::optional<ProxyFailure> FromOutcome(const tarvex::Result<quarnvpncore::FailureText>& result) {
  // The error must be ruled out first, as the result holds a value to dereference only when it is
  // ok.
  if (!result.ok()) return Unexpected(result.error().message(), std::string());
  if (*result) return Unexpected(**result);
  return std::nullopt;
}

}  // namespace

// The restart signal may be null and is then skipped; the connection notifier must exist. With
// `owner` as context, Qt drops the connections when it is destroyed; the returned handles let a
// caller cut them sooner.
std::vector<QMetaObject::Connection> RebuildOnStartAndConnection(
    QObject* owner, quarnvpncore::CoreRestartSignal* restart_signal,
    connection::ConnectionNotifier* connection, std::function<void()> rebuild) {
  std::vector<QMetaObject::Connection> out;
  if (restart_signal) {
    out.push_back(QObject::connect(restart_signal, &quarnvpncore::CoreRestartSignal::changed,
                                   owner, [rebuild] { rebuild(); }));
  }
  out.push_back(QObject::connect(connection, &connection::ConnectionNotifier::serviceRunningChanged,
                                 owner, [rebuild] { rebuild(); }));
  return out;
}

std::string ProxyFailure::ToString() const {
  // An error "x" without a trace gives "ProxyFailure.unexpected(error: x, stackTrace: null)".
  if (const auto* failure = std::get_if<ProxyUnexpectedFailure>(&value)) {
    return "ProxyFailure.unexpected(error: " + failure->error +
           ", stackTrace: " + failure->stack_trace.value_or("null") + ")";
  }
  return "ProxyFailure.serviceNotRunning()";
}

core::notification::ErrorPair ProxyFailure::Present(
    const core::localization::Translations& t) const {
  if (std::holds_alternative<ServiceNotRunning>(value)) {
    return {t.errors().tarvex().serviceNotRunning(), std::nullopt};
  }
  // The error's own text is left out of what is presented; ToString carries it.
  return {t.errors().unexpected(), std::nullopt};
}

// The receiver gets a mutable value and may move the list out or swap its own old one in. The
// error handler captures `this`, so the repository must outlive the subscription.
std::unique_ptr<quarnvpncore::Subscription> ProxyRepositoryImpl::WatchProxies(
    std::function<void(GroupValue&)> on_value) {
  return service_.WatchGroup(
      [on_value](std::optional<GroupRow>& group) {
        // A list of thousands of members arrives as the client read it and is moved on; what
        // the receiver leaves in its place goes back.
        GroupValue value(std::in_place_index<1>, std::move(group));
        on_value(value);
        // If the receiver left a failure in the value instead, there is no list to give back and
        // `group` stays moved from.
        if (auto* back = std::get_if<1>(&value)) group = std::move(*back);
      },
      [this, on_value](const grpc::Status& status) {
        const std::string text = quarnvpncore::GrpcErrorText(status);
        logger().Error("error watching proxies", text, "");
        GroupValue value(Unexpected(text, std::string()));
        on_value(value);
      },
      [] {});
}

std::unique_ptr<quarnvpncore::Subscription> ProxyRepositoryImpl::WatchActiveProxies(
    std::function<void(const GroupsValue&)> on_value) {
  return service_.WatchActiveGroups(
      [on_value](const std::vector<GroupRow>& groups) {
        // The list arrives as const here, so it is copied into the value, unlike the move in
        // WatchProxies.
        on_value(GroupsValue(std::in_place_index<1>, groups));
      },
      [this, on_value](const grpc::Status& status) {
        const std::string text = quarnvpncore::GrpcErrorText(status);
        logger().Error("error watching active proxies", text, "");
        on_value(GroupsValue(Unexpected(text, std::string())));
      },
      [] {});
}

// The tags are taken by value so that the coroutine owns them, whatever the caller does with its
// own strings while the call is pending.
QCoro::Task<std::optional<ProxyFailure>> ProxyRepositoryImpl::SelectProxy(
    std::string group_tag, std::string outbound_tag) {
  co_return FromOutcome(co_await service_.SelectOutbound(std::move(group_tag),
                                                         std::move(outbound_tag)));
}

QCoro::Task<std::optional<ProxyFailure>> ProxyRepositoryImpl::UrlTest(std::string group_tag) {
  co_return FromOutcome(co_await service_.UrlTest(std::move(group_tag)));
}

}  // namespace app::features::proxy
