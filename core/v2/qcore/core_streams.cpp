/*
 * Serves the service's streaming calls and its two outbound commands, selecting a member and
 * testing a group. A stream occupies its calling thread in a loop that writes what is new, then
 * sleeps in `Call::Wait` until a queue has something, a deadline passes or the call ends. Core
 * state and log streams share `Forward`, system figures are sampled on a timer, and outbound lists
 * are rebuilt on updates of the engine's test history. The commands start coroutines on the
 * engine's I/O pool and return without awaiting them. A selection also pushes an update into that
 * history, which wakes the outbound streams.
 */
#include "core/v2/qcore/core_streams.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <google/protobuf/arena.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "core/v2/qcore/core.h"
#include "core/v2/qcore/core_service.h"
#include "core/v2/qcore/local_server.h"
#include "core/v2/qcore/log.h"
#include "core/v2/qcore/observer.h"
#include "core/v2/qcore/outbound_info.h"
#include "core/v2/qcommon/app_settings.h"
#include "tarvex/adapter/clash.h"
#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/outbound/group/check.h"
#include "tarvex/outbound/group/selector.h"
#include "tarvex/outbound/group/urltest_group.h"
#include "tarvex/outbound/group/work_queue.h"

namespace core::v2::qcore {
namespace {

namespace asio = boost::asio;
using tarvex::Error;
using tarvex::Status;
using tarvex::common::Channel;
using tarvex::experimental::facade::BoxService;
using tarvex::outbound::group::Selector;
using tarvex::outbound::group::URLTestOutbound;
using Clock = std::chrono::steady_clock;

// Nothing signals the condition variable when a call is cancelled or the server stops, so this
// bounds how long a sleeping stream takes to notice.
constexpr auto kCallCheck = std::chrono::milliseconds(100);
constexpr auto kStatusPeriod = std::chrono::seconds(1);
// A group can change its choice without a history update, so this bounds how long an outbound
// stream goes without comparing choices.
constexpr auto kListWait = std::chrono::milliseconds(500);
// Given to the work queue for the members of a group that is not a URL-test group; a URL-test
// group runs its own checks instead.
constexpr size_t kUrlTestConcurrency = 10;
// Pushed to the history's observer after a selection. `OutboundsInfo` discards the number and
// reacts only to there being an entry.
constexpr int kSelectionUpdate = 2;
constexpr char kSelectTag[] = "select";
constexpr char kAutoTag[] = "auto";
constexpr char kNotReady[] = "service not ready";

// The end of a streaming call: the client's, or the server's close.
class Call {
 public:
  // The scope registers the call with the server's registry, through which a server close reaches
  // it. Build the `Call` before anything that can block.
  Call(grpc::ServerContext* ctx, const std::shared_ptr<StreamRegistry>& streams)
      : ctx_(ctx), scope_(StreamRegistry::Enter(streams, ctx, /*cancel_on_stop=*/true)) {}

  bool Ended() const { return ctx_->IsCancelled() || scope_.Stopping(); }
  grpc::Status Finish(grpc::Status status) const { return scope_.Finish(std::move(status)); }

  // Waits until `queue` (may be null) holds an entry or is closed, `deadline` passes or the call
  // ends.
  template <class T>
  void Wait(Channel<T>* queue, Clock::time_point deadline) const {
    // Shared with the callback, so the mutex and condition variable stay alive even if the
    // callback is still running when this function returns.
    auto wake = std::make_shared<Wake>();
    typename Channel<T>::ReadyRegistration registration;
    if (queue != nullptr) {
      // Registration comes before the mutex is taken below, so a callback that runs during
      // registration cannot block on a lock held by this same thread.
      registration = queue->NotifyWhenReady([wake] {
        std::lock_guard lock(wake->mu);
        wake->ready = true;
        wake->cv.notify_all();
      });
    }
    // Declared after `registration`, so the mutex is released before the registration is dropped.
    std::unique_lock lock(wake->mu);
    while (!wake->ready && !Ended()) {
      auto now = Clock::now();
      if (now >= deadline) break;
      // Sleeps in slices of at most 100 ms. With the deadline 30 ms away it sleeps 30 ms; with no
      // real deadline it wakes every 100 ms to look at `Ended()` again.
      wake->cv.wait_until(lock, std::min(deadline, now + kCallCheck));
    }
  }

 private:
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };
  grpc::ServerContext* ctx_;
  StreamRegistry::Scope scope_;
};

// Forwards a subscription of one of the core's channels until the call ends.
template <class T>
grpc::Status Forward(Call& call, ObserverChannel<T>& channel, grpc::ServerWriter<T>* writer,
                     const T* first) {
  // Subscribes before `first` is written, so entries published during that write already go to
  // this subscription.
  auto subscription = channel.Subscribe();
  if (!subscription.ok()) return ToGrpcStatus(subscription.error());
  // Unsubscribes on every return path. It holds references, so it must be declared after
  // `subscription` in order to be destroyed before it.
  struct Leave {
    ObserverChannel<T>& channel;
    const typename ObserverChannel<T>::Subscription& subscription;
    ~Leave() { channel.UnSubscribe(subscription); }
  } leave{channel, *subscription};
  const auto& queue = subscription->queue;
  // `Write` returns false once the stream is broken, and no later write can succeed, so the loop
  // is not entered.
  if (first != nullptr && !writer->Write(*first)) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "send failed");
  }
  while (!call.Ended()) {
    // Entries are popped before the closed check, so a closed queue is drained before the stream
    // ends. `continue` goes back through `Ended()`, so a long backlog does not hold up a cancelled
    // call.
    if (auto entry = queue->TryPop()) {
      if (!writer->Write(*entry)) return grpc::Status(grpc::StatusCode::UNKNOWN, "send failed");
      continue;
    }
    if (queue->IsClosed()) break;
    // No deadline of its own: the wait ends with an entry, with the queue closing or with the
    // call.
    call.Wait(queue.get(), Clock::time_point::max());
  }
  return grpc::Status::OK;
}

// Fills only what the engine can supply and leaves other fields at their defaults. Without a
// router nothing is set; without a Clash server or its traffic counters `traffic_available` stays
// false, yet the current outbound is still looked up.
void FillEngineStatus(BoxService& engine, const ::qcore::SystemInfo* previous,
                      ::qcore::SystemInfo& info) {
  auto* box = engine.GetInstance();
  auto router = box != nullptr ? box->Router() : nullptr;
  if (!router) return;
  if (auto server = router->ClashServer()) {
    if (auto traffic = server->Traffic()) {
      auto [up, down] = traffic->Total();
      info.set_traffic_available(true);
      info.set_uplink_total(up);
      info.set_downlink_total(down);
      info.set_connections_in(static_cast<int32_t>(traffic->ConnectionsLen()));
      // Rates are differences between two samples, so they need a previous one. With totals of
      // 5000 and then 8000 the uplink reads 3000, which is per second because `GetSystemInfo`
      // samples once a second.
      if (previous != nullptr) {
        info.set_uplink(up - previous->uplink_total());
        info.set_downlink(down - previous->downlink_total());
      }
    }
  }
  // The cast also yields null when there is no outbound with this tag, so one check covers both a
  // missing outbound and one of another type.
  auto select = std::dynamic_pointer_cast<Selector>(router->Outbound(kSelectTag));
  if (!select) return;
  std::string current = TrimTagName(select->Now());
  // When the selector points at the automatic group, that group's own choice is added: if it is on
  // `a`, the text becomes `auto→a`. If `auto` is not a URL-test group, the plain tag stays.
  if (current == kAutoTag) {
    if (auto automatic = std::dynamic_pointer_cast<URLTestOutbound>(router->Outbound(kAutoTag))) {
      current = std::string(kAutoTag) + "→" + TrimTagName(automatic->Now());
    }
  }
  info.set_current_outbound(std::move(current));
}

// How an outbound stream ends with its engine: without error, unless a server close stopped the
// engine, when it ends as that server's other streams do.
grpc::Status EngineEnded() {
  if (internal::ServerCloseUnderWay()) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  }
  return grpc::Status::OK;
}

// Every group of the engine with its current member.
std::vector<std::pair<std::shared_ptr<tarvex::adapter::OutboundGroup>, std::string>> GroupChoices(
    BoxService& engine) {
  std::vector<std::pair<std::shared_ptr<tarvex::adapter::OutboundGroup>, std::string>> choices;
  auto router = engine.GetInstance() != nullptr ? engine.GetInstance()->Router() : nullptr;
  if (!router) return choices;
  for (const auto& outbound : router->Outbounds()) {
    if (auto group = std::dynamic_pointer_cast<tarvex::adapter::OutboundGroup>(outbound)) {
      std::string now = group->Now();
      choices.emplace_back(std::move(group), std::move(now));
    }
  }
  return choices;
}

// The engine's I/O pool, where its groups' coroutines run; null when it has none.
std::shared_ptr<tarvex::common::IoPool> EnginePool(const BoxService& engine) {
  if (engine.GetInstance() == nullptr) return nullptr;
  return tarvex::ServiceFromContext<tarvex::common::IoPool>(engine.GetInstance()->context());
}

// Runs on the engine's pool, which stops before the router it uses goes: the groups are kept
// by value, the router only reached through them.
asio::awaitable<void> RecheckSelection(tarvex::Context engine_ctx,
                                       std::vector<std::shared_ptr<URLTestOutbound>> groups,
                                       std::string tag) {
  // Groups are tried one after another, and the first successful recheck ends the search. A failed
  // one only moves on to the next group.
  for (const auto& group : groups) {
    // Tested before each group, because the engine may have begun to stop while the previous check
    // was suspended.
    if (engine_ctx.Done()) co_return;
    Status checked = co_await group->ForceRecheckOutbound(tag);
    if (checked.ok()) co_return;
  }
}

asio::awaitable<void> TestURLTestGroup(tarvex::Context engine_ctx,
                                       std::shared_ptr<URLTestOutbound> group,
                                       std::vector<std::string> current_members) {
  // Members in current use by the other groups are checked first, one at a time, and a failure
  // does not stop the rest. The group's full check follows.
  for (const auto& member : current_members) {
    if (engine_ctx.Done()) co_return;
    (void)co_await group->ForceRecheckOutbound(member);
  }
  if (engine_ctx.Done()) co_return;
  co_await group->CheckOutbounds();
}

// Owns the queue until its checks have ended (or the pool has stopped).
asio::awaitable<void> CheckMembers(std::shared_ptr<tarvex::outbound::group::WorkQueue> queue,
                                   std::vector<tarvex::outbound::group::WorkQueue::Task> checks) {
  // The queue is a by-value parameter, so the coroutine's frame keeps it alive while `Wait` is
  // suspended.
  for (auto& check : checks) queue->Push(std::move(check));
  co_await queue->Wait();
}

// Parameters are taken by value so that they live in the coroutine's frame and not in the task
// that created it. `router` is a bare pointer and relies on the pool stopping before the router
// goes.
asio::awaitable<void> CheckMember(std::shared_ptr<tarvex::log::ContextLogger> logger,
                                  tarvex::Context ctx,
                                  std::shared_ptr<tarvex::common::urltest::HistoryStorage> history,
                                  tarvex::adapter::Router* router, std::string link,
                                  tarvex::adapter::OutboundPtr member) {
  (void)co_await tarvex::outbound::group::CheckOutbound(logger, ctx, history, router, link, member,
                                                        nullptr);
}

}  // namespace

grpc::Status CoreInfoListener(grpc::ServerContext* ctx,
                              grpc::ServerWriter<::qcore::CoreInfoResponse>* writer,
                              const std::shared_ptr<StreamRegistry>& streams) {
  Call call(ctx, streams);
  ::qcore::CoreInfoResponse first;
  // The current state is sent first, so a new listener need not wait for the next change to learn
  // it.
  first.set_core_state(CurrentCoreState());
  first.set_message_type(::qcore::EMPTY);
  return call.Finish(Forward(call, CoreInfoObserver(), writer, &first));
}

grpc::Status LogListener(grpc::ServerContext* ctx, grpc::ServerWriter<::qcore::LogMessage>* writer,
                         const std::shared_ptr<StreamRegistry>& streams) {
  Call call(ctx, streams);
  return call.Finish(Forward<::qcore::LogMessage>(call, LogObserver(), writer, nullptr));
}

::qcore::SystemInfo ReadStatus(const ::qcore::SystemInfo* previous) {
  ::qcore::SystemInfo info;
  internal::WithEngine([&](BoxService* engine) {
    // The Go-style figure "stack + heap in use + heap idle - heap returned" has no exact
    // counterpart here: the allocator's blocks in use and the free blocks it keeps (mallinfo2;
    // both read 0 under AddressSanitizer) stand for the heap, and thread stacks, which only
    // show in the resident set, are left out. The task count is the process's thread count.
    auto figures = tarvex::common::conntrack::ReadMemoryFigures();
    info.set_memory(static_cast<int64_t>(figures.heap_in_use + figures.heap_idle));
    info.set_task_count(static_cast<int32_t>(tarvex::common::conntrack::ThreadCount()));
    // Without an engine the sample still carries memory and task count; everything below stays at
    // its default.
    if (engine == nullptr) return;
    FillEngineStatus(*engine, previous, info);
    // Once the uplink total passes 999999 the known name is carried over and the setting is not
    // read again. At 999999 or less, or with no name yet, it is read each time, and a failed read
    // leaves the field empty.
    if (previous != nullptr && !previous->current_profile().empty() &&
        info.uplink_total() > 999999) {
      info.set_current_profile(previous->current_profile());
    } else if (auto name = ReadSetting(qcommon::kLastStartRequestNameKey); name.ok()) {
      info.set_current_profile(*name);
    }
  });
  return info;
}

grpc::Status GetSystemInfo(grpc::ServerContext* ctx, grpc::ServerWriter<::qcore::SystemInfo>* writer,
                           const std::shared_ptr<StreamRegistry>& streams) {
  // The first reading is a baseline and is not sent. The first message follows one period later,
  // when there is something to subtract from.
  Call call(ctx, streams);
  ::qcore::SystemInfo previous = ReadStatus(nullptr);
  auto next = Clock::now() + kStatusPeriod;
  for (;;) {
    // With no queue this is a plain timed wait. The type must be given explicitly, since it cannot
    // be deduced from `nullptr`.
    call.Wait<int>(nullptr, next);
    if (call.Ended()) break;
    // The next time is counted from the schedule and not from now, so delays do not add up. If the
    // sample due at 1 s is finished at 1.3 s, the next wait is 0.7 s.
    next += kStatusPeriod;
    ::qcore::SystemInfo sample = ReadStatus(&previous);
    if (!writer->Write(sample)) {
      return call.Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "send failed"));
    }
    previous = std::move(sample);
  }
  return call.Finish(grpc::Status::OK);
}

grpc::Status OutboundsInfo(grpc::ServerContext* ctx,
                           grpc::ServerWriter<::qcore::OutboundGroupList>* writer,
                           const std::shared_ptr<StreamRegistry>& streams, bool only_main) {
  Call call(ctx, streams);
  std::shared_ptr<tarvex::common::urltest::HistoryStorage> history;
  std::optional<tarvex::common::Observer<int>::Subscription> subscription;
  // The history is kept as a shared pointer, so its observer outlives an engine that stops while
  // this stream is subscribed.
  internal::WithEngine([&](BoxService* engine) {
    if (engine == nullptr || !engine->UrlTestHistory()) return;
    history = engine->UrlTestHistory();
    subscription = history->Observer().Subscribe();
  });
  if (!subscription) {
    return call.Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "core is stopped"));
  }
  // Declared after `history` and `subscription`, so it unsubscribes while both still exist.
  struct Leave {
    tarvex::common::urltest::HistoryStorage& history;
    const tarvex::common::Observer<int>::Subscription& subscription;
    ~Leave() { history.Observer().UnSubscribe(subscription.queue); }
  } leave{*history, *subscription};
  const auto& updates = subscription->queue;

  // The groups of the last list and their current members then.
  std::vector<std::pair<std::shared_ptr<tarvex::adapter::OutboundGroup>, std::string>> choices;
  // Builds and writes one list. An empty result means go on; a status is the one the stream must
  // end with.
  auto send = [&]() -> std::optional<grpc::Status> {
    // The list lives in an arena that is freed whole after the write, so its nested messages are
    // not released one by one.
    google::protobuf::Arena arena;
    auto* list = google::protobuf::Arena::CreateMessage<::qcore::OutboundGroupList>(&arena);
    bool built = false;
    internal::WithEngine([&](BoxService* engine) {
      // Choices are recorded before the list is built. A group that switches in between then shows
      // up as changed at the next comparison and is sent again; in the reverse order the switch
      // could be missed.
      if (engine != nullptr) choices = GroupChoices(*engine);
      built = GetAllProxiesInfo(engine, only_main, *list);
    });
    if (!built) return EngineEnded();
    if (!writer->Write(*list)) return grpc::Status(grpc::StatusCode::UNKNOWN, "send failed");
    return std::nullopt;
  };
  // Works without going through the engine, because `choices` shares ownership of the groups.
  auto choices_changed = [&] {
    for (const auto& [group, now] : choices) {
      if (group->Now() != now) return true;
    }
    return false;
  };
  if (auto end = send()) return call.Finish(*end);
  while (!call.Ended()) {
    // A URL-test group stores its results before it chooses: a choice made after the last
    // update is sent at the next wait's end.
    if (updates->TryPop() || choices_changed()) {
      // Drains the remaining updates before building, so five queued updates lead to one list. An
      // update that arrives during the build stays queued and causes another.
      while (updates->TryPop()) {
      }
      if (auto end = send()) return call.Finish(*end);
      continue;
    }
    // Reached only when no update is left, so those queued before the close still produce a list
    // if the engine can supply one.
    if (updates->IsClosed()) return call.Finish(EngineEnded());
    call.Wait(updates.get(), Clock::now() + kListWait);
  }
  return call.Finish(grpc::Status::OK);
}

// Switches a selector to the requested member, then has the URL-test groups recheck that member in
// the background. The result reports only the switch; the outcome of the recheck is not returned.
Status SelectOutbound(const ::qcore::SelectOutboundRequest& request) {
  const std::string& group_tag = request.group_tag();
  const std::string& outbound_tag = request.outbound_tag();
  Log(::qcore::DEBUG, ::qcore::CORE, "select outbound: ", group_tag, " -> ", outbound_tag);
  // The shared pointer keeps the engine object alive for the rest of the function, even if the
  // core drops it meanwhile.
  std::shared_ptr<BoxService> engine = internal::RunningEngine();
  if (!engine || engine->GetInstance() == nullptr) return Error::New(kNotReady);
  auto router = engine->GetInstance()->Router();
  auto outbound = router ? router->Outbound(group_tag) : nullptr;
  if (!outbound) return Error::New("selector not found: " + group_tag);
  auto selector = std::dynamic_pointer_cast<Selector>(outbound);
  if (!selector) return Error::New("outbound is not a selector: " + group_tag);
  if (!selector->SelectOutbound(outbound_tag)) {
    return Error::New("outbound not found in selector: " + group_tag);
  }

  Log(::qcore::DEBUG, ::qcore::CORE, "Trying to ping outbound: ", outbound_tag);
  std::vector<std::shared_ptr<URLTestOutbound>> groups;
  for (const auto& candidate : router->Outbounds()) {
    if (auto group = std::dynamic_pointer_cast<URLTestOutbound>(candidate)) groups.push_back(group);
  }
  // A missing pool or the absence of URL-test groups skips the recheck without failing the call,
  // since the selection has already been made.
  if (auto pool = EnginePool(*engine); pool && !groups.empty()) {
    asio::co_spawn(pool->executor(),
                   RecheckSelection(engine->GetInstance()->context(), std::move(groups),
                                    outbound_tag),
                   asio::detached);
  }
  // Outbound streams subscribe to this same observer, so the push makes them send the new choice
  // without waiting out their 500 ms.
  if (auto history = engine->UrlTestHistory()) {
    history->Observer().source()->TryPush(kSelectionUpdate);
  }
  return tarvex::Ok();
}

// Starts a test of a group and returns once it is scheduled. Errors cover only what prevents the
// start: no engine or pool, an unknown tag, an outbound that is not a group, or no link to test
// with.
Status UrlTest(const ::qcore::UrlTestRequest& request) {
  const std::string& group_tag = request.group_tag();
  std::shared_ptr<BoxService> engine;
  internal::WithEngine([&](BoxService* running) {
    if (running != nullptr) engine = internal::RunningEngine();
  });
  if (!engine || engine->GetInstance() == nullptr) return Error::New(kNotReady);
  auto* box = engine->GetInstance();
  auto router = box->Router();
  auto outbound = router ? router->Outbound(group_tag) : nullptr;
  if (!outbound) return Error::New("outbound group not found: " + group_tag);
  auto group = std::dynamic_pointer_cast<tarvex::adapter::OutboundGroup>(outbound);
  if (!group) return Error::New("outbound is not a group: " + group_tag);
  auto pool = EnginePool(*engine);
  if (!pool) return Error::New(kNotReady);

  // A URL-test group can check itself. The current members of the other groups are collected here,
  // so the coroutine needs only their tags and not the router.
  if (auto tested = std::dynamic_pointer_cast<URLTestOutbound>(group)) {
    std::vector<std::string> current_members;
    for (const auto& other : router->Outbounds()) {
      // The group under test is left out, as its own members are covered by its full check.
      if (other == outbound) continue;
      if (auto other_group = std::dynamic_pointer_cast<tarvex::adapter::OutboundGroup>(other)) {
        current_members.push_back(other_group->Now());
      }
    }
    asio::co_spawn(pool->executor(),
                   TestURLTestGroup(box->context(), std::move(tested), std::move(current_members)),
                   asio::detached);
    return tarvex::Ok();
  }

  // Other groups have no test link of their own here, so the first link of the `auto` group is
  // borrowed. A missing group, an empty list and an empty first link all end in the same error.
  auto automatic = std::dynamic_pointer_cast<URLTestOutbound>(router->Outbound(kAutoTag));
  if (!automatic || automatic->Links().empty() || automatic->Links().front().empty()) {
    return Error::New("connection check target unavailable");
  }
  const std::string link = automatic->Links().front();
  auto queue = tarvex::outbound::group::WorkQueue::New(pool->executor(), box->context(),
                                                       kUrlTestConcurrency);
  auto history = engine->UrlTestHistory();
  auto logger = box->GetLogger();
  std::vector<tarvex::outbound::group::WorkQueue::Task> checks;
  for (const auto& tag : group->All()) {
    auto member = router->Outbound(tag);
    // Tags without an outbound are skipped, and so are nested groups: with members `a`, `b` and a
    // group `g`, only `a` and `b` are checked.
    if (!member || std::dynamic_pointer_cast<tarvex::adapter::OutboundGroup>(member)) continue;
    // The closure holds its own copies, since it runs after this function has returned. It only
    // creates the coroutine, whose parameters are copied again, so the closure itself may go once
    // it has been called.
    checks.push_back([logger, ctx = box->context(), history, router = router.get(), link, member] {
      return CheckMember(logger, ctx, history, router, link, member);
    });
  }
  // Ownership of the queue and its tasks passes to the coroutine, which pushes them on the pool.
  // An empty task list still answers OK.
  asio::co_spawn(pool->executor(), CheckMembers(std::move(queue), std::move(checks)),
                 asio::detached);
  return tarvex::Ok();
}

// ---- the service's methods -----------------------------------------------------------------

grpc::Status CoreService::CoreInfoListener(grpc::ServerContext* ctx, const ::qcommon::Empty*,
                                           grpc::ServerWriter<::qcore::CoreInfoResponse>* writer) {
  // The qualifier selects the free function above; the bare name would find this member. The same
  // holds for the other forwarding methods below.
  return qcore::CoreInfoListener(ctx, writer, streams_);
}

grpc::Status CoreService::LogListener(grpc::ServerContext* ctx, const ::qcommon::Empty*,
                                      grpc::ServerWriter<::qcore::LogMessage>* writer) {
  return qcore::LogListener(ctx, writer, streams_);
}

grpc::Status CoreService::GetSystemInfo(grpc::ServerContext* ctx, const ::qcommon::Empty*,
                                        grpc::ServerWriter<::qcore::SystemInfo>* writer) {
  return qcore::GetSystemInfo(ctx, writer, streams_);
}

grpc::Status CoreService::OutboundsInfo(grpc::ServerContext* ctx, const ::qcommon::Empty*,
                                        grpc::ServerWriter<::qcore::OutboundGroupList>* writer) {
  // This and `MainOutboundsInfo` share one implementation; the flag is passed on to
  // `GetAllProxiesInfo` for each list.
  return qcore::OutboundsInfo(ctx, writer, streams_, /*only_main=*/false);
}

grpc::Status CoreService::MainOutboundsInfo(
    grpc::ServerContext* ctx, const ::qcommon::Empty*,
    grpc::ServerWriter<::qcore::OutboundGroupList>* writer) {
  return qcore::OutboundsInfo(ctx, writer, streams_, /*only_main=*/true);
}

grpc::Status CoreService::SelectOutbound(grpc::ServerContext*,
                                         const ::qcore::SelectOutboundRequest* request,
                                         ::qcommon::Response* reply) {
  // The command returns no data, so success is answered with an empty response and a failure with
  // its message in the call status.
  Status status = qcore::SelectOutbound(*request);
  if (!status.ok()) return ToGrpcStatus(status);
  *reply = ::qcommon::Response();
  return grpc::Status::OK;
}

grpc::Status CoreService::UrlTest(grpc::ServerContext*, const ::qcore::UrlTestRequest* request,
                                  ::qcommon::Response* reply) {
  Status status = qcore::UrlTest(*request);
  if (!status.ok()) return ToGrpcStatus(status);
  *reply = ::qcommon::Response();
  return grpc::Status::OK;
}

}  // namespace core::v2::qcore
