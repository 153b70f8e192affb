/*
 * Keeps the proxies list current: a rebuild drops the old subscription, shows loading or the
 * not-connected error, and subscribes to the repository, whose values `OnValue` sorts and
 * publishes. The shown group moves from state to state, so a rebuild does not lose it, and its
 * rows go back to the stream once a newer list takes their place. Choices and delay tests go to
 * the repository, and an accepted choice is also written into the shown group. The provider makes
 * the holder for a first listener and drops it after the keep-alive delay.
 */
#include "app/features/proxy/proxies_overview_notifier.h"

#include <utility>

namespace app::features::proxy {

ProxiesOverviewNotifier::ProxiesOverviewNotifier(ProxiesOverviewDependencies dependencies,
                                                 QObject* parent)
    : QObject(parent), AppLogger("ProxiesOverviewNotifier"), deps_(std::move(dependencies)) {
  connections_ = RebuildOnStartAndConnection(this, deps_.restart_signal, deps_.connection,
                                             [this] { Build(); });
  // A new sort subscribes again instead of sorting the shown rows: `SortMembers` works in place,
  // so the order the core sent, which `kUnsorted` needs, is no longer in them.
  connections_.push_back(
      connect(deps_.sort, &ProxiesSortNotifier::changed, this, [this] { Build(); }));
  Build();
}

ProxiesOverviewNotifier::~ProxiesOverviewNotifier() {
  *alive_ = false;
  subscription_.reset();
}

void ProxiesOverviewNotifier::Build() {
  subscription_.reset();
  ProxiesOverviewState next;
  next.group = std::move(state_.group);
  if (!deps_.connection->service_running()) {
    next.kind = ProxiesOverviewState::Kind::kError;
    next.failure = ProxyFailure{ServiceNotRunning{}};
    SetState(std::move(next));
    return;
  }
  // Loading is published before the subscription is made; the other way round it would overwrite a
  // value delivered during `WatchProxies`.
  SetState(std::move(next));
  subscription_ =
      deps_.repository->WatchProxies([this](GroupValue& value) { OnValue(value); });
}

void ProxiesOverviewNotifier::OnValue(GroupValue& value) {
  if (const auto* failure = std::get_if<ProxyFailure>(&value)) {
    logger().Warning("error receiving proxies", failure->ToString());
    ProxiesOverviewState next;
    next.kind = ProxiesOverviewState::Kind::kError;
    next.group = std::move(state_.group);
    next.failure = *failure;
    SetState(std::move(next));
    return;
  }
  ProxiesOverviewState next;
  next.kind = ProxiesOverviewState::Kind::kData;
  auto& incoming = std::get<1>(value);
  // The order of the moves matters: the new group leaves `incoming` before the old one is put
  // there, and the old one leaves `state_` before `SetState` overwrites it.
  next.group = std::move(incoming);
  if (next.group) SortMembers(*next.group, deps_.sort->state());
  // The group shown until now goes back to the stream, which reads a later list into its rows.
  incoming = std::move(state_.group);
  SetState(std::move(next));
}

void ProxiesOverviewNotifier::SetState(ProxiesOverviewState state) {
  state_ = std::move(state);
  emit stateChanged();
}

QCoro::Task<std::optional<ProxyFailure>> ProxiesOverviewNotifier::ChangeProxy(
    std::string group_tag, std::string outbound_tag) {
  logger().Debug("changing proxy, group: [" + group_tag + "] - outbound: [" + outbound_tag + "]");
  if (!state_.group) co_return std::nullopt;
  if (deps_.haptic) deps_.haptic(core::haptic::Impact::kLight);
  std::weak_ptr<bool> alive = alive_;
  auto failure = co_await deps_.repository->SelectProxy(group_tag, outbound_tag);
  // The holder may be gone by the time the core answers. Its `alive_` has then expired, and the
  // coroutine returns without touching a member.
  if (!alive.lock()) co_return failure;
  if (failure) {
    logger().Warning("error selecting outbound", failure->ToString());
    co_return failure;
  }
  // Checked again because a list without a group may have arrived during the wait.
  if (!state_.group) co_return std::nullopt;
  // The shown group takes the choice where it lies; the core's next list confirms it.
  GroupRow& group = *state_.group;
  for (OutboundRow& item : group.items) {
    if (item.tag != outbound_tag) continue;
    item.is_selected = true;
    group.selected = item;
    group.has_selected = true;
    ProxiesOverviewState next;
    next.kind = ProxiesOverviewState::Kind::kData;
    next.group = std::move(state_.group);
    SetState(std::move(next));
    break;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<ProxyFailure>> ProxiesOverviewNotifier::UrlTest() {
  logger().Debug(std::string("testing group: [") + kMainGroup + "]");
  if (state_.kind != ProxiesOverviewState::Kind::kData) co_return std::nullopt;
  if (deps_.haptic) deps_.haptic(core::haptic::Impact::kLight);
  auto failure = co_await deps_.repository->UrlTest(kMainGroup);
  if (failure) logger().Error("error testing group", failure->ToString());
  co_return failure;
}

ProxiesOverviewProvider::ProxiesOverviewProvider(ProxiesOverviewDependencies dependencies,
                                                 utils::Clock& clock)
    : deps_(std::move(dependencies)),
      dispose_delay_(kKeepAlive, [this] { notifier_.reset(); }, clock) {}

std::unique_ptr<ProxiesOverviewProvider::Listener> ProxiesOverviewProvider::Listen() {
  // The notifier must exist before the listener is handed out, since `Listener::notifier()`
  // dereferences it.
  if (!notifier_) notifier_ = std::make_unique<ProxiesOverviewNotifier>(deps_);
  dispose_delay_.ListenerAdded();
  return std::make_unique<Listener>(*this);
}

}  // namespace app::features::proxy
