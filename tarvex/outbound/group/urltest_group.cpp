/*
 * Measures the members of a group over test links and sends traffic to a fast one. Probes write
 * their delays into a shared history; the selection methods read that history and install the TCP
 * and UDP choices, and a changed choice interrupts the registered connections. Runs are started
 * after start-up, on wake-ups, by a periodic loop that dials keep alive, and by repeated failures.
 * URLTestOutbound is the outbound in front: Start creates the group, PostStart activates it, Close
 * ends it. Background tasks hold a shared pointer to the group and are counted, so Close can wait
 * for them.
 */
#include "tarvex/outbound/group/urltest_group.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <set>

#include "tarvex/adapter/clash.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/start_up.h"
#include "tarvex/log/values.h"
#include "tarvex/outbound/forward.h"
#include "tarvex/outbound/group/check.h"
#include "tarvex/outbound/group/selector.h"

namespace tarvex::outbound::group {

namespace {

// The tenth failure without a success or a change of member in between triggers a new check of the
// members.
constexpr int64_t kFailureThreshold = 10;
constexpr auto kUrgentGuard = std::chrono::seconds(15);

bool HasNetwork(const adapter::Outbound& outbound, std::string_view network) {
  auto list = outbound.Network();
  return std::find(list.begin(), list.end(), network) != list.end();
}

// The context's pool is preferred, and it must then outlive the group, which keeps only an
// executor. The fallback pool is built once and never deleted, so no destructor at process exit
// takes it away from tasks still using it.
asio::any_io_executor ExecutorFrom(const Context& ctx) {
  if (auto pool = ServiceFromContext<common::IoPool>(ctx)) return pool->executor();
  static auto* pool = new common::IoPool(2);
  return pool->executor();
}

// Clears an atomic flag on every way out of a run.
class FlagGuard {
 public:
  // A null flag means that this run did not set it, and then the destructor leaves the flag alone.
  // The guard also covers a coroutine frame that is destroyed while suspended.
  explicit FlagGuard(std::atomic<bool>* flag) : flag_(flag) {}
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  ~FlagGuard() {
    if (flag_ != nullptr) flag_->store(false);
  }

 private:
  std::atomic<bool>* flag_;
};

}  // namespace

// ---- MinZeroAtomicInt64 ----

int64_t MinZeroAtomicInt64::Increment() {
  std::lock_guard lock(access_);
  int64_t count = count_.load();
  if (count < 0) count = 0;
  count_.store(count + 1);
  return count + 1;
}

// Pass `lock` = false only while holding `access_` already: the load and the store are two steps,
// and another writer could come in between. The count stops at zero.
int64_t MinZeroAtomicInt64::Decrement(bool lock) {
  std::unique_lock guard(access_, std::defer_lock);
  if (lock) guard.lock();
  int64_t count = count_.load();
  if (count > 0) count_.store(--count);
  return count;
}

int64_t MinZeroAtomicInt64::Get(bool lock) {
  std::unique_lock guard(access_, std::defer_lock);
  if (lock) guard.lock();
  return count_.load();
}

void MinZeroAtomicInt64::Reset() {
  // Looks without the lock first, so a successful dial with no earlier failures does not touch the
  // mutex.
  if (count_.load() == 0) return;
  std::lock_guard lock(access_);
  count_.store(0);
}

// With a threshold of 10, nine calls store 1 to 9 and return false; the tenth stores 0 and returns
// true. Because this happens under the lock, one of several concurrent callers gets the true, not
// all of them.
bool MinZeroAtomicInt64::IncrementConditionReset(int64_t threshold) {
  std::lock_guard lock(access_);
  int64_t count = count_.load() + 1;
  if (count < threshold) {
    count_.store(count);
    return false;
  }
  count_.store(0);
  return true;
}

// Puts `url` in front unless the list has it already. "z" with {"x", "y"} gives {"z", "x", "y"};
// "y" or an empty `url` gives {"x", "y"} in its old order. With both empty the result is one empty
// link, so the list always has an entry.
std::vector<std::string> MakeLinks(const std::string& url, const std::vector<std::string>& urls) {
  if ((url.empty() && !urls.empty()) || std::find(urls.begin(), urls.end(), url) != urls.end()) {
    return urls;
  }
  std::vector<std::string> links{url};
  links.insert(links.end(), urls.begin(), urls.end());
  return links;
}

// ---- URLTestGroup ----

Result<std::shared_ptr<URLTestGroup>> URLTestGroup::New(
    Context ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    std::vector<adapter::OutboundPtr> outbounds, std::vector<std::string> links,
    std::chrono::nanoseconds interval, uint16_t tolerance, std::chrono::nanoseconds idle_timeout,
    bool interrupt_external_connections, std::string tag) {
  // The defaults are filled in before the comparison, so an idle timeout of 2 minutes with no
  // interval is rejected against the default interval of 3 minutes.
  if (idle_timeout.count() == 0) idle_timeout = std::chrono::minutes(30);
  if (interval.count() == 0) interval = std::chrono::minutes(3);
  if (idle_timeout < interval) {
    return Error::New("interval must be less or equal than idle_timeout");
  }
  // Zero means "not set", so a tolerance of zero cannot be configured; 1 is the smallest.
  if (tolerance == 0) tolerance = 50;
  // Runs index `links_` without a check, starting at 0, so it must not be empty.
  if (links.empty()) links.emplace_back();
  std::shared_ptr<URLTestGroup> g(new URLTestGroup());
  // A child context: cancelling it ends this group's work and leaves the caller's context running.
  std::tie(g->ctx_, g->cancel_) = WithCancel(ctx);
  g->router_ = router;
  g->logger_ = std::move(logger);
  g->tag_ = std::move(tag);
  g->outbounds_ = std::move(outbounds);
  g->links_ = std::move(links);
  g->interval_ = interval;
  g->tolerance_ = tolerance;
  g->idle_timeout_ = idle_timeout;
  // The context's history wins, then the one of the Clash server, then a private one. A shared
  // history means that delays measured by others count in this group's selection too.
  g->history_ = ServiceFromContext<common::urltest::HistoryStorage>(ctx);
  if (!g->history_ && router != nullptr) {
    if (auto server = router->ClashServer()) g->history_ = server->HistoryStorage();
  }
  if (!g->history_) g->history_ = std::make_shared<common::urltest::HistoryStorage>();
  g->pause_manager_ = ServiceFromContext<common::PauseManager>(ctx);
  g->interrupt_group_ = common::interrupt::NewGroup();
  g->interrupt_external_connections_ = interrupt_external_connections;
  g->executor_ = ExecutorFrom(ctx);
  return g;
}

// Running tasks own a reference to the group, so this is reached only after they are gone.
// Cancelling here covers a group that was dropped without Close.
URLTestGroup::~URLTestGroup() { cancel_(); }

// Steady time, for the idle and guard intervals. History entries carry system time, so the two
// must not be compared with each other.
int64_t URLTestGroup::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

adapter::OutboundPtr URLTestGroup::selected_tcp() const {
  std::lock_guard lock(selected_mu_);
  return selected_tcp_;
}

adapter::OutboundPtr URLTestGroup::selected_udp() const {
  std::lock_guard lock(selected_mu_);
  return selected_udp_;
}

void URLTestGroup::ClearSelected() {
  std::lock_guard lock(selected_mu_);
  selected_udp_ = nullptr;
  selected_tcp_ = nullptr;
}

// The history is keyed by the real tag, so a member that is itself a group is judged by the
// outbound it currently uses. No entry and an unusable delay are treated alike.
std::optional<uint16_t> URLTestGroup::UsableDelay(const adapter::Outbound& outbound) const {
  auto h = history_->LoadURLTestHistory(RealTag(outbound));
  if (!h || !common::urltest::IsUsable(h->delay)) return std::nullopt;
  return h->delay;
}

// The flag tells whether the pick rests on a measured delay. With a tolerance of 50 and a current
// member at 120 ms, one at 80 ms does not win (130 is not below 120), but one at 60 ms does (110
// is). Then 60 is the value to beat, so a later member at 20 ms loses (70). The result is
// therefore not always the fastest, and member order matters.
std::pair<adapter::OutboundPtr, bool> URLTestGroup::Select(std::string_view network) {
  adapter::OutboundPtr current = network == "udp" ? selected_udp() : selected_tcp();
  // Sums are taken without wrapping: a tolerance near the 16-bit top keeps the candidate.
  uint32_t best = common::urltest::kFailedDelay;
  adapter::OutboundPtr candidate;
  if (current) {
    if (auto d = UsableDelay(*current)) {
      candidate = current;
      best = *d;
    }
  }
  for (const auto& member : outbounds_) {
    if (!HasNetwork(*member, network)) continue;
    auto d = UsableDelay(*member);
    if (!d) continue;
    // kFailedDelay doubles as "nothing found yet": without a usable current member the first
    // usable one is taken whatever its delay.
    if (best == common::urltest::kFailedDelay || uint32_t(*d) + tolerance_ < best) {
      candidate = member;
      best = *d;
    }
  }
  if (candidate) return {candidate, true};
  // Nothing is measured yet or everything failed: take the first member that supports the network,
  // so traffic can still be tried.
  for (const auto& member : outbounds_) {
    if (HasNetwork(*member, network)) return {member, false};
  }
  return {nullptr, false};
}

// A null argument leaves that side as it is. Both sides are changed under one lock, and a new
// member starts with a fresh failure count, so it does not pay for the failures of the old one.
bool URLTestGroup::ForceUpdateOutbound(adapter::OutboundPtr tcp, adapter::OutboundPtr udp) {
  bool changed = false;
  {
    std::lock_guard lock(selected_mu_);
    if (tcp && tcp != selected_tcp_) {
      selected_tcp_ = std::move(tcp);
      changed = true;
      tcp_connection_failure_count_.Reset();
    }
    if (udp && udp != selected_udp_) {
      selected_udp_ = std::move(udp);
      changed = true;
      udp_connection_failure_count_.Reset();
    }
  }
  // Done once, after the lock is released. TCP and UDP share one interrupt group, so a change on
  // either side affects the connections of both.
  if (changed) interrupt_group_->Interrupt(interrupt_external_connections_);
  return changed;
}

void URLTestGroup::PerformUpdateCheck() {
  auto current_tcp = selected_tcp();
  auto current_udp = selected_udp();
  adapter::OutboundPtr new_tcp, new_udp;
  auto [t, t_usable] = Select("tcp");
  // An unmeasured pick is accepted only when there is no current member; otherwise a working
  // choice would be given up for a guess.
  if (t && t != current_tcp && (t_usable || !current_tcp)) new_tcp = t;
  // When TCP moves to a member that also carries UDP, UDP moves with it. In the other cases UDP is
  // chosen on its own.
  if (new_tcp && HasNetwork(*new_tcp, "udp")) {
    new_udp = new_tcp;
  } else {
    auto [u, u_usable] = Select("udp");
    if (u && u != current_udp && (u_usable || !current_udp)) new_udp = u;
  }
  ForceUpdateOutbound(std::move(new_tcp), std::move(new_udp));
}

// Judges one freshly tested member. The first value is what to install, null for no change; the
// second asks the caller for a full selection.
std::pair<adapter::OutboundPtr, bool> URLTestGroup::GetPreferredOutbound(
    const adapter::OutboundPtr& member, const adapter::OutboundPtr& current,
    std::string_view network) {
  if (!HasNetwork(*member, network)) return {nullptr, false};
  if (auto d = UsableDelay(*member)) {
    if (current) {
      // With a tolerance of 50, a member at 100 ms leaves a current one at 140 ms in place (150 >=
      // 140) and replaces one at 160 ms. If the member is the current one, the test holds and
      // nothing changes.
      if (auto c = UsableDelay(*current); c && uint32_t(*d) + tolerance_ >= *c) {
        return {current, false};
      }
    }
    return {member, false};
  }
  // The member has no usable delay. That matters only if it is the current one, which then needs a
  // replacement.
  return {nullptr, member == current};
}

void URLTestGroup::PerformOutboundUpdateCheck(const adapter::OutboundPtr& member) {
  auto [tcp, tcp_reselect] = GetPreferredOutbound(member, selected_tcp(), "tcp");
  auto [udp, udp_reselect] = GetPreferredOutbound(member, selected_udp(), "udp");
  if (tcp_reselect) tcp = Select("tcp").first;
  if (udp_reselect) udp = Select("udp").first;
  ForceUpdateOutbound(std::move(tcp), std::move(udp));
}

// Looks only at members that carry TCP; one usable delay is enough.
bool URLTestGroup::HasOneAvailableOutbound() {
  for (const auto& member : outbounds_) {
    if (!HasNetwork(*member, "tcp")) continue;
    if (auto d = UsableDelay(*member)) {
      if (logger_) logger_->Debug("has one outbound ", RealTag(*member), " available: ", *d, "ms");
      return true;
    }
  }
  if (logger_) logger_->Debug("no available outbound ");
  return false;
}

void URLTestGroup::Spawn(asio::awaitable<void> task, bool on_strand) {
  {
    // Counted before the task is spawned. Otherwise Close could see zero while a task is about to
    // start.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  // The token is a parameter of the frame: it is released when the frame goes, whether the
  // task ran to its end or was dropped with the loop.
  std::shared_ptr<void> token(nullptr, [self = shared_from_this()](void*) {
    // The deleter runs although the pointer is null, since the pointer was built with one. Its
    // captured reference keeps the group, and with it this mutex, alive until the lock is
    // released.
    std::lock_guard lock(self->tasks_mu_);
    if (--self->tasks_ == 0) self->tasks_cv_.notify_all();
  });
  // The lambda captures nothing on purpose: a coroutine's parameters are copied into its frame,
  // whereas captures live in the lambda object, which is gone once this function returns. The
  // other coroutine lambdas here follow the same rule.
  auto run = [](std::shared_ptr<void> token, asio::awaitable<void> task) -> asio::awaitable<void> {
    co_await std::move(task);
  };
  if (on_strand) {
    asio::co_spawn(asio::make_strand(executor_), run(std::move(token), std::move(task)),
                   asio::detached);
  } else {
    asio::co_spawn(executor_, run(std::move(token), std::move(task)), asio::detached);
  }
}

void URLTestGroup::SpawnCheck(adapter::OutboundPtr outbound, std::string link) {
  auto check = [](std::shared_ptr<URLTestGroup> g, adapter::OutboundPtr outbound,
                  std::string link) -> asio::awaitable<void> {
    // The look-up that the check may start stays inside this task.
    auto lookups = WorkQueue::New(g->executor_, g->ctx_, 1);
    co_await CheckOutbound(g->logger_, g->ctx_, g->history_, g->router_, std::move(link),
                           std::move(outbound), lookups);
    // Waiting here keeps the look-up inside the counted task, so Close waits for it as well.
    co_await lookups->Wait();
  };
  Spawn(check(shared_from_this(), std::move(outbound), std::move(link)));
}

void URLTestGroup::SpawnRun(bool force, bool urgent) {
  auto run = [](std::shared_ptr<URLTestGroup> g, bool force, bool urgent) -> asio::awaitable<void> {
    co_await g->URLTestEx(g->ctx_, force, urgent);
  };
  Spawn(run(shared_from_this(), force, urgent));
}

// Decides whether a run may start. If none is running, this one takes `checking_`. If one is
// running, an ordinary request returns an empty map, and an urgent one takes `checking_ex_` and
// runs beside it. If both are taken, the urgent request only selects anew from the history. An
// empty map therefore means "no run", not "all failed".
asio::awaitable<URLTestGroup::DelayMap> URLTestGroup::URLTestEx(Context ctx, bool force,
                                                                bool urgent) {
  // Keeps the group alive across the suspensions below, even if the caller lets go of it. `link`
  // refers into the group and relies on this too.
  auto self = shared_from_this();
  const std::string& link = links_[current_link_index_.load()];
  // The current choices are re-checked whatever happens to this request.
  auto tcp = selected_tcp();
  auto udp = selected_udp();
  if (tcp) SpawnCheck(tcp, link);
  if (udp && udp != tcp) SpawnCheck(udp, link);

  // Zero means that no urgent run has overlapped another yet. After one that did at second 100, an
  // urgent request at second 110 returns early and one at second 116 passes. Ordinary requests are
  // not held back here.
  int64_t last = last_force_recheck_.load();
  if (urgent && last != 0 && NowNanos() - last < std::chrono::nanoseconds(kUrgentGuard).count()) {
    co_return DelayMap{};
  }
  std::atomic<bool>* clear_checking = nullptr;
  std::atomic<bool>* clear_checking_ex = nullptr;
  if (checking_.exchange(true)) {
    if (!urgent) co_return DelayMap{};
    if (checking_ex_.exchange(true)) {
      PerformUpdateCheck();
      co_return DelayMap{};
    }
    last_force_recheck_.store(NowNanos());
    clear_checking_ex = &checking_ex_;
  } else {
    // Only the run that set the flag clears it; an overlapping urgent run leaves the
    // ordinary run's flag alone.
    clear_checking = &checking_;
  }
  FlagGuard checking_guard(clear_checking);
  FlagGuard checking_ex_guard(clear_checking_ex);

  // Read once and kept, because another run may move the index while this one is suspended.
  size_t index = current_link_index_.load();
  auto result = co_await URLTestExImp(ctx, force, urgent, links_[index]);
  if (!urgent && index == 0 && clear_checking != nullptr) {
    for (size_t i = 1; i < links_.size(); ++i) {
      auto further = co_await URLTestExImp(ctx, force, false, links_[i]);
      if (HasOneAvailableOutbound()) {
        current_link_index_.store(i);
        co_return further;
      }
    }
  }
  co_return result;
}

// Tests the members over one link and returns delays by member tag. Members that were skipped are
// missing from the map. The selection is updated after each probe and once more at the end.
asio::awaitable<URLTestGroup::DelayMap> URLTestGroup::URLTestExImp(Context ctx, bool force,
                                                                   bool urgent, std::string link) {
  auto self = shared_from_this();
  auto probes = WorkQueue::New(executor_, ctx, 10);
  auto lookups = WorkQueue::New(executor_, ctx, 10);
  struct RunState {
    std::mutex mu;
    DelayMap result;
  };
  auto state = std::make_shared<RunState>();
  std::set<std::string> seen;
  // System time, because the history entries compared with it below are stamped with that clock.
  auto now = std::chrono::system_clock::now();
  for (const auto& member : outbounds_) {
    std::string tag = member->Tag();
    std::string real = RealTag(*member);
    // Members with the same real tag are tested once, and the result goes under the tag of the
    // first. With "a" and a selector currently on "a", one probe runs and the map holds only "a".
    if (seen.count(real) != 0) continue;
    auto h = history_->LoadURLTestHistory(real);
    // With an interval of 3 minutes, a usable result from 2 minutes ago is left alone unless
    // `force` is set. A failed result does not count as fresh, so that member is tested again.
    if (!force && h && common::urltest::IsUsable(h->delay) && now - h->time < interval_) continue;
    seen.insert(real);
    auto target = router_ != nullptr ? router_->Outbound(real) : nullptr;
    if (!target) continue;
    auto probe = [](std::shared_ptr<URLTestGroup> g, std::shared_ptr<RunState> state,
                    std::string tag, adapter::OutboundPtr member, adapter::OutboundPtr target,
                    std::string link, bool urgent,
                    std::shared_ptr<WorkQueue> lookups) -> asio::awaitable<void> {
      // An ordinary run gives up the probes it has not begun while an urgent run is active, which
      // leaves the testing to that one.
      if (!urgent && g->checking_ex_.load()) co_return;
      uint16_t delay = co_await CheckOutbound(g->logger_, g->ctx_, g->history_, g->router_, link,
                                              target, lookups);
      // Also held during the update check, so probes that finish together change the selection one
      // after another. There is no suspension point while it is held.
      std::lock_guard lock(state->mu);
      state->result[tag] = delay;
      // Reads the delay back from the history, so it must come after CheckOutbound.
      g->PerformOutboundUpdateCheck(member);
    };
    // Captures copies, since the job may run after this loop iteration and its locals are gone.
    probes->Push([=] { return probe(self, state, tag, member, target, link, urgent, lookups); });
  }
  // Probes first: they are what adds look-ups, so waiting in the other order could miss some.
  co_await probes->Wait();
  co_await lookups->Wait();
  PerformUpdateCheck();
  std::lock_guard lock(state->mu);
  co_return state->result;
}

asio::awaitable<URLTestGroup::DelayMap> URLTestGroup::CheckOutbounds(bool force) {
  co_return co_await URLTestEx(ctx_, force, false);
}

asio::awaitable<URLTestGroup::DelayMap> URLTestGroup::URLTest(Context ctx) {
  co_return co_await URLTestEx(ctx, false, false);
}

// Refreshes the record of a single member and does not select anew. The first member with the tag
// is used.
asio::awaitable<Status> URLTestGroup::ForceRecheckOutbound(std::string tag) {
  for (const auto& member : outbounds_) {
    if (member->Tag() == tag) {
      co_await CheckOutbound(logger_, ctx_, history_, router_, links_[current_link_index_.load()],
                             member, nullptr);
      co_return Ok();
    }
  }
  co_return Error::New("Outbound not found");
}

// Opens the group for Touch, which does nothing before this, and starts a first forced run without
// waiting for it.
void URLTestGroup::PostStart() {
  started_.store(true);
  last_active_.store(NowNanos());
  SpawnRun(true, true);
  if (pause_manager_) {
    // The callback holds a weak pointer; a shared one would keep the group alive for as long as it
    // stays registered.
    std::weak_ptr<URLTestGroup> weak = weak_from_this();
    pause_callback_ = pause_manager_->RegisterCallback([weak](common::PauseEvent event) {
      if (auto g = weak.lock()) g->OnPauseUpdated(event);
    });
  }
}

void URLTestGroup::OnPauseUpdated(common::PauseEvent event) {
  if (closed_.load()) return;
  // After a device wake-up all delays are measured again. After a network wake-up an ordinary run
  // is enough, which skips fresh results and gives way to a run in progress.
  if (event == common::PauseEvent::kDeviceWoken) {
    SpawnRun(true, true);
  } else if (event == common::PauseEvent::kNetworkWoken) {
    SpawnRun(false, false);
  }
}

// Called on every dial. While the loop exists this only stores a time, without the mutex.
void URLTestGroup::Touch() {
  if (!started_.load() || closed_.load()) return;
  if (ticker_exists_.load()) {
    last_active_.store(NowNanos());
    return;
  }
  std::lock_guard lock(access_);
  // Two dials can both find no loop above; the second one to get the lock sees the ticker here and
  // leaves.
  if (ticker_) return;
  // Derived from the group's context, so the loop ends both when its own stop function is called
  // and when the group is cancelled.
  auto [loop_ctx, stop] = WithCancel(ctx_);
  ticker_ = stop;
  ticker_exists_.store(true);
  auto loop = [](std::shared_ptr<URLTestGroup> g, Context loop_ctx,
                 std::chrono::nanoseconds period) -> asio::awaitable<void> {
    co_await g->LoopCheck(std::move(loop_ctx), period);
  };
  Spawn(loop(shared_from_this(), loop_ctx, interval_), /*on_strand=*/true);
}

// Runs on its own strand until the group is idle or stopped. Each round waits for the next tick,
// checks for idleness, waits out a pause and then starts an ordinary run.
asio::awaitable<void> URLTestGroup::LoopCheck(Context loop_ctx, std::chrono::nanoseconds period) {
  // The first dial after a long quiet time finds old delays, so a run starts at once. Otherwise
  // the loop waits one period first.
  if (NowNanos() - last_active_.load() > interval_.count()) {
    last_active_.store(NowNanos());
    co_await URLTestEx(ctx_, false, false);
  }
  auto executor = co_await asio::this_coro::executor;
  // Shared with the stop callback, which cancels the wait on the loop's strand.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto stop =
      loop_ctx.OnDone([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (loop_ctx.Done()) co_return;
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || loop_ctx.Done()) co_return;
    // Ticks follow a fixed schedule, so the length of a run does not shift them. If a run took
    // longer than a period, the missed ticks are dropped: with 3-minute ticks, waking at 12:10
    // with the next one due at 12:06 moves it to 12:13.
    next += period;
    if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now() + period;
    if (NowNanos() - last_active_.load() > idle_timeout_.count()) {
      // Idle for too long: the loop removes its own ticker, so the next Touch starts a new loop.
      // The lock makes this one step for a Touch running at the same time.
      std::lock_guard lock(access_);
      if (ticker_) (*ticker_)();
      ticker_.reset();
      ticker_exists_.store(false);
      co_return;
    }
    if (pause_manager_) {
      auto waited = co_await common::AsyncWaitActive(*pause_manager_, loop_ctx);
      if (!waited.ok()) co_return;
    }
    co_await URLTestEx(ctx_, false, false);
  }
}

// Blocks the calling thread for up to 5 seconds. New work is cut off first (the pause callback,
// then the loop), then the context is cancelled, and only then are the tasks waited for. A second
// call returns at once.
void URLTestGroup::Close() {
  if (closed_.exchange(true)) return;
  if (pause_manager_ && pause_callback_ != 0) pause_manager_->UnregisterCallback(pause_callback_);
  {
    std::lock_guard lock(access_);
    if (ticker_) (*ticker_)();
    ticker_.reset();
    ticker_exists_.store(false);
  }
  cancel_();
  std::unique_lock lock(tasks_mu_);
  // After the timeout the remaining tasks go on; each holds its own reference, so the group
  // outlives them.
  tasks_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return tasks_ == 0; });
}

// Counts one failure. At the threshold it records the member as failed, selects anew and, if the
// new TCP choice has no good record either, awaits a full urgent run. The dial that reached the
// threshold reports its error only after that.
asio::awaitable<void> URLTestGroup::CheckFailureCount(Context ctx, std::string tag,
                                                      MinZeroAtomicInt64& counter) {
  // Failures during a network pause say nothing about the member, so they are not counted.
  if (IsNetworkPaused()) co_return;
  if (!counter.IncrementConditionReset(kFailureThreshold)) co_return;
  if (logger_) {
    logger_->Info("Kelvane!  URLTest Outbound ", tag_, " (", tag, ") failed to connect for ",
                  kFailureThreshold, " times==> test proxies again!");
  }
  common::urltest::History failed;
  failed.time = std::chrono::system_clock::now();
  failed.delay = common::urltest::kFailedDelay;
  history_->StoreURLTestHistory(tag, failed);
  // Without a current member the selection below may take an unmeasured one. While an ordinary run
  // is active the choice is left in place, as that run updates it.
  if (!checking_.load()) ClearSelected();
  PerformUpdateCheck();
  if (auto tcp = selected_tcp()) {
    auto h = history_->LoadURLTestHistory(RealTag(*tcp));
    if (!h || h->delay == common::urltest::kFailedDelay) co_await URLTestEx(ctx, true, true);
  }
}

// ---- URLTest ----

Result<std::shared_ptr<URLTestOutbound>> URLTestOutbound::New(
    Context ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    std::string tag, const option::URLTestOutboundOptions& options) {
  if (options.outbounds.empty()) return Error::New("missing tags");
  std::shared_ptr<URLTestOutbound> t(new URLTestOutbound());
  t->ctx_ = std::move(ctx);
  t->router_ = router;
  t->logger_ = std::move(logger);
  t->tag_ = std::move(tag);
  t->tags_ = options.outbounds;
  t->links_ = MakeLinks(options.url, options.urls);
  // Zero values pass through unchanged; the group fills in the defaults.
  t->interval_ = options.interval.chrono();
  t->tolerance_ = options.tolerance;
  t->idle_timeout_ = options.idle_timeout.chrono();
  t->interrupt_external_connections_ = options.interrupt_exist_connections;
  return t;
}

// `group_` is set only when every member was found and the group accepted its settings. After a
// failed Start it stays null, and the other methods check for that.
Status URLTestOutbound::Start() {
  std::vector<adapter::OutboundPtr> members;
  for (size_t i = 0; i < tags_.size(); ++i) {
    auto member = router_ != nullptr ? router_->Outbound(tags_[i]) : nullptr;
    if (!member) return Error::New(log::JoinValues("outbound ", i, " not found: ", tags_[i]));
    members.push_back(std::move(member));
  }
  auto g =
      group::URLTestGroup::New(ctx_, router_, logger_, std::move(members), links_, interval_,
                               tolerance_, idle_timeout_, interrupt_external_connections_, tag_);
  if (!g.ok()) return g.error();
  group_ = *g;
  return Ok();
}

Status URLTestOutbound::PostStart() {
  if (group_) group_->PostStart();
  return Ok();
}

Status URLTestOutbound::Close() {
  if (group_) group_->Close();
  return Ok();
}

// Empty until a choice is installed. The UDP member is named only when there is no TCP one.
std::string URLTestOutbound::Now() const {
  if (!group_) return "";
  if (auto tcp = group_->selected_tcp()) return tcp->Tag();
  if (auto udp = group_->selected_udp()) return udp->Tag();
  return "";
}

asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTestOutbound::URLTest(Context ctx) {
  if (!group_) co_return Error::New("not started");
  co_return co_await group_->URLTest(ctx);
}

asio::awaitable<void> URLTestOutbound::CheckOutbounds() {
  if (group_) co_await group_->CheckOutbounds(true);
}

asio::awaitable<Status> URLTestOutbound::ForceRecheckOutbound(std::string tag) {
  if (!group_) co_return Error::New("not started");
  // The group's own tag means all members, in a forced run; another tag means that one member.
  if (tag == tag_) {
    co_await group_->URLTestEx(ctx_, true, false);
    co_return Ok();
  }
  co_return co_await group_->ForceRecheckOutbound(std::move(tag));
}

void URLTestOutbound::InterfaceUpdated() {
  if (!group_) return;
  if (group_->IsNetworkPaused()) {
    if (logger_) logger_->Error("Kelvane! Network is paused!... returning");
    return;
  }
  // The group's context is the outbound's, ended early by Close.
  group_->SpawnRun(true, true);
}

asio::awaitable<Result<adapter::StreamPtr>> URLTestOutbound::DialContext(Context ctx,
                                                                         std::string_view network,
                                                                         Destination destination) {
  // A local reference, so the group stays alive through the suspensions of the dial.
  auto g = group_;
  if (!g) co_return Error::New("missing supported outbound");
  g->Touch();
  std::string given(network);
  std::string reduced = given;
  // Cuts a name down to its family, so "tcp4" is looked up as "tcp". "ip" is recognised but has no
  // member, so it is refused below like an unknown name.
  for (const char* prefix : {"tcp", "udp", "ip"}) {
    if (given.rfind(prefix, 0) == 0) {
      reduced = prefix;
      break;
    }
  }
  adapter::OutboundPtr member;
  if (reduced == "tcp") {
    member = g->selected_tcp();
  } else if (reduced == "udp") {
    member = g->selected_udp();
  } else {
    co_return Error::New("unknown network: " + given);
  }
  if (!member) member = g->Select(given).first;
  if (!member) co_return Error::New("missing supported outbound");
  auto conn = co_await member->DialContext(ctx, given, std::move(destination));
  if (!conn.ok()) {
    co_await g->CheckFailureCount(ctx, member->Tag(), g->tcp_failures());
    if (logger_) logger_->ErrorContext(ctx, conn.error().message());
    co_return conn.error();
  }
  // A success clears the count, so occasional failures among working dials do not add up.
  g->tcp_failures().Reset();
  co_return g->interrupt_group()->NewConn(std::move(*conn),
                                          common::interrupt::IsExternalConnectionFromContext(ctx));
}

asio::awaitable<Result<adapter::PacketConnPtr>> URLTestOutbound::ListenPacket(
    Context ctx, Destination destination) {
  auto g = group_;
  if (!g) co_return Error::New("missing supported outbound");
  g->Touch();
  auto member = g->selected_udp();
  // No UDP choice is installed yet, for example before the first run has finished: pick one for
  // this call only, without storing it.
  if (!member) member = g->Select("udp").first;
  if (!member) co_return Error::New("missing supported outbound");
  auto conn = co_await member->ListenPacket(ctx, std::move(destination));
  if (!conn.ok()) {
    co_await g->CheckFailureCount(ctx, RealTag(*member), g->udp_failures());
    if (logger_) logger_->ErrorContext(ctx, conn.error().message());
    co_return conn.error();
  }
  g->udp_failures().Reset();
  co_return g->interrupt_group()->NewPacketConn(
      std::move(*conn), common::interrupt::IsExternalConnectionFromContext(ctx));
}

asio::awaitable<Status> URLTestOutbound::NewConnection(Context ctx, adapter::StreamPtr conn,
                                                       adapter::InboundContext metadata) {
  // The call below gets *this by reference, so the outbound must stay alive until it completes.
  auto self = shared_from_this();
  // A dial made with this context is registered as external, so a change of member closes it only
  // when the group was configured so.
  auto marked = common::interrupt::ContextWithIsExternalConnection(ctx);
  auto status =
      co_await outbound::NewConnection(marked, *this, std::move(conn), std::move(metadata));
  if (!status.ok() && group_) {
    co_await group_->CheckFailureCount(ctx, Now(), group_->tcp_failures());
  }
  co_return status;
}

asio::awaitable<Status> URLTestOutbound::NewPacketConnection(Context ctx,
                                                             adapter::PacketConnPtr conn,
                                                             adapter::InboundContext metadata) {
  auto self = shared_from_this();
  auto marked = common::interrupt::ContextWithIsExternalConnection(ctx);
  auto status =
      co_await outbound::NewPacketConnection(marked, *this, std::move(conn), std::move(metadata));
  if (!status.ok() && group_) {
    co_await group_->CheckFailureCount(ctx, Now(), group_->tcp_failures());
  }
  co_return status;
}

// Makes the two group types known by name. Each factory turns the generic build arguments into
// typed options; if the options are missing or of another type, the defaults are used.
TVX_START_UP void Register() {
  outbound::Register("selector", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::SelectorOutboundOptions options;
    if (args.options != nullptr) {
      if (const auto* record = args.options->Get<option::SelectorOutboundOptions>()) {
        options = *record;
      }
    }
    // With default options and thus no tags, New fails with "missing tags", and the factory passes
    // that error on.
    auto s = Selector::New(args.ctx, args.router, args.logger, args.tag, options);
    if (!s.ok()) return s.error();
    return adapter::OutboundPtr(*s);
  });
  outbound::Register("urltest", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::URLTestOutboundOptions options;
    if (args.options != nullptr) {
      if (const auto* record = args.options->Get<option::URLTestOutboundOptions>()) {
        options = *record;
      }
    }
    auto t = URLTestOutbound::New(args.ctx, args.router, args.logger, args.tag, options);
    if (!t.ok()) return t.error();
    return adapter::OutboundPtr(*t);
  });
}

}  // namespace tarvex::outbound::group
