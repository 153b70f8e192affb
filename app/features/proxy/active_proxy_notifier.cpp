/*
 * Publishes the outbound that traffic finally leaves through and starts URL tests on request.
 * Build() runs at construction and again on a restart or connection change; it drops the old
 * watch, then reports a stopped service or subscribes anew. Each list that arrives is reduced to
 * one outbound and announced through stateChanged. UrlTest() uses a short-lived watch of its own,
 * so it leaves that subscription alone.
 */
#include "app/features/proxy/active_proxy_notifier.h"

#include <set>
#include <string>
#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/utils/async_event.h"

namespace app::features::proxy {
namespace {

const GroupRow* GroupWithSelection(const std::vector<GroupRow>& groups, std::string_view tag) {
  for (const auto& group : groups) {
    if (group.tag == tag && group.has_selected) return &group;
  }
  return nullptr;
}

}  // namespace

// Follows the selection down from the first group: if it selects "auto", a urltest group that
// selects "node", the row of "node" is returned. An empty row means there was no selection to
// follow.
OutboundRow SelectedOutbound(const std::vector<GroupRow>& groups) {
  if (groups.empty() || !groups.front().has_selected) return {};
  const OutboundRow* current = &groups.front().selected;
  std::set<std::string_view> visited;
  while (!current->tag.empty()) {
    // A tag met twice means the groups select each other in a circle, which would loop forever.
    if (!visited.insert(current->tag).second) return {};
    if (!current->is_group && current->type != "selector" && current->type != "urltest") {
      return *current;
    }
    if (current->group_selected_outbound) {
      current = &*current->group_selected_outbound;
    } else if (const auto* group = GroupWithSelection(groups, current->tag)) {
      current = &group->selected;
    } else {
      return {};
    }
  }
  return {};
}

ActiveProxyNotifier::ActiveProxyNotifier(ActiveProxyDependencies dependencies, QObject* parent)
    : QObject(parent),
      AppLogger("ActiveProxyNotifier"),
      deps_(std::move(dependencies)),
      clock_(deps_.clock ? *deps_.clock : utils::Clock::System()),
      throttler_(kThrottle, clock_) {
  connections_ = RebuildOnStartAndConnection(this, deps_.restart_signal, deps_.connection,
                                             [this] { Build(); });
  Build();
}

ActiveProxyNotifier::~ActiveProxyNotifier() {
  *alive_ = false;
  subscription_.reset();
}

std::optional<OutboundRow> ActiveProxyNotifier::value() const {
  if (state_.kind != ActiveProxyState::Kind::kData) return std::nullopt;
  return state_.outbound;
}

void ActiveProxyNotifier::Build() {
  // Dropped before the state changes, so a list from the old watch cannot overwrite the new state.
  subscription_.reset();
  if (!deps_.connection->service_running()) {
    SetState({ActiveProxyState::Kind::kError, {}, ProxyFailure{ServiceNotRunning{}}});
    return;
  }
  SetState({});
  subscription_ = deps_.repository->WatchActiveProxies([this](const GroupsValue& value) {
    // A value that carries no list becomes data with an empty outbound, not an error.
    static const std::vector<GroupRow> kNone;
    const auto* groups = std::get_if<std::vector<GroupRow>>(&value);
    SetState({ActiveProxyState::Kind::kData, SelectedOutbound(groups ? *groups : kNone), {}});
  });
}

void ActiveProxyNotifier::SetState(ActiveProxyState state) {
  state_ = std::move(state);
  emit stateChanged();
}

QCoro::Task<bool> ActiveProxyNotifier::UrlTest() {
  // The first value of a stream of its own: the facade answers with its last list at once.
  struct Wait {
    utils::AsyncEvent done;
    // Unset means the time ran out; empty means an answer came without a usable group.
    std::optional<std::string> first_tag;
  };
  auto wait = std::make_shared<Wait>();
  auto subscription = deps_.repository->WatchActiveProxies([wait](const GroupsValue& value) {
    if (wait->done.is_set()) return;
    const auto* groups = std::get_if<std::vector<GroupRow>>(&value);
    wait->first_tag = groups && !groups->empty() ? std::string(groups->front().tag) : std::string();
    wait->done.Set();
  });
  auto limit = clock_.Start(kFirstListWait, [wait] { wait->done.Set(); });
  // The notifier may be destroyed during the wait, so no member is touched until this has been
  // checked.
  std::weak_ptr<bool> alive = alive_;
  co_await wait->done.Wait();
  subscription.reset();
  if (!alive.lock()) co_return false;
  if (!wait->first_tag) {
    logger().Warning("timed out waiting for the active groups");
    co_return false;
  }
  if (wait->first_tag->empty()) co_return true;
  const std::string tag = *wait->first_tag;
  throttler_.Call([this, tag] {
    if (state_.kind != ActiveProxyState::Kind::kData) return;
    if (deps_.haptic) deps_.haptic(core::haptic::Impact::kLight);
    // Captures nothing: parameters live in the coroutine's frame, captures would die with the
    // lambda.
    auto run = [](ProxyRepository* repository, std::string group,
                  core::logger::Logger log) -> QCoro::Task<void> {
      if (auto failure = co_await repository->UrlTest(group)) {
        log.Warning("error testing group", failure->ToString());
      }
    };
    core::logger::RunDetached(run(deps_.repository, tag, logger()));
  });
  // Says that a list came in time, not that a test ran or succeeded.
  co_return true;
}

}  // namespace app::features::proxy
