/*
 * Runs a check as a chain of coroutines: the last stored delay sets the first time limit, each
 * probe writes a diagnostics record and a history entry, and the final entry decides whether an IP
 * look-up follows. The history links the steps and is keyed by the real tag, so a repeated probe
 * starts from what the one before it stored. The look-up reads the history again when it starts,
 * since it may wait in a queue first. Its settings are process-wide and kept as an immutable
 * snapshot behind a mutex.
 */
#include "tarvex/outbound/group/check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "tarvex/log/format.h"
#include "tarvex/outbound/group/diagnostics.h"

namespace tarvex::outbound::group {

namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(15);

std::mutex& IPSettingsMutex() {
  static std::mutex mu;
  return mu;
}

// Call with `IPSettingsMutex` held: the reference is to the shared pointer itself, which
// `SetIPInfoSettings` replaces. The pointer is not deleted at exit, so static destruction does not
// take it from a look-up still running.
std::shared_ptr<const common::ipinfo::Settings>& IPSettings() {
  static auto* settings = new std::shared_ptr<const common::ipinfo::Settings>(
      std::make_shared<common::ipinfo::Settings>(common::ipinfo::DefaultSettings()));
  return *settings;
}

bool Usable(const std::optional<common::urltest::History>& h) {
  return h && common::urltest::IsUsable(h->delay);
}

// Truncates: 14999.6 ms becomes 14999.
int64_t WholeMillis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string RealTag(const adapter::Outbound& outbound) { return adapter::OutboundTag(outbound); }

void SetIPInfoSettings(common::ipinfo::Settings settings) {
  // Built before the lock is taken, which then covers only the pointer assignment. A look-up that
  // copied the previous pointer keeps its settings alive until it ends.
  auto shared = std::make_shared<const common::ipinfo::Settings>(std::move(settings));
  std::lock_guard lock(IPSettingsMutex());
  IPSettings() = std::move(shared);
}

std::chrono::milliseconds ProbeTimeLimit(const std::optional<common::urltest::History>& history) {
  if (!Usable(history)) return kDefaultLimit;
  // A stored 50 gives 4 * 200 = 800 ms and a stored 300 gives 1200 ms. There is no upper cap: a
  // stored 10000 gives 40 s, more than the default.
  return std::chrono::milliseconds(4 * std::max<int64_t>(history->delay, 200));
}

asio::awaitable<common::urltest::History> URLTestTimeout(
    Context ctx, log::ContextLogger* logger, std::string key, adapter::OutboundPtr outbound,
    common::urltest::HistoryStorage* history, std::string link, std::chrono::milliseconds limit) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, limit);
  auto start = std::chrono::steady_clock::now();
  auto effective = std::chrono::steady_clock::duration(limit);
  // When the context reports a deadline, the record shows the time left from `start`, which can be
  // less than `limit`.
  if (auto deadline = probe_ctx.Deadline()) effective = *deadline - start;
  // Must be read before the store below replaces the entry, or the record would show this probe's
  // own result as the previous one.
  auto previous = common::urltest::LoadURLTestHistory(history, key);

  auto probe = co_await common::urltest::URLTest(probe_ctx, link, *outbound);
  Error error = probe.ok() ? Error() : probe.error();
  uint16_t delay = probe.ok() ? *probe : 0;
  // An answer of 0 ms counts as a failure: `kFailedDelay` is stored, while the record keeps
  // `delay_ms` 0 and the class "zero_delay".
  bool result = !error && delay != 0;
  uint16_t stored = result ? delay : common::urltest::kFailedDelay;

  ProbeRecord record;
  record.link = link;
  record.delay_ms = delay;
  record.effective_timeout_ms = WholeMillis(effective);
  record.error_code = ClassifyProbeError(error, delay);
  record.outbound_kind = outbound->Type();
  record.key = key;
  if (previous) record.previous_history = ProbeRecord::Previous{previous->time, previous->delay};
  record.result = result;
  record.stored_delay_ms = stored;
  record.timeout_ms = limit.count();
  auto [sink, level] = internal::DiagnosticState();
  record.effective_logger_level = level;
  record.at = std::chrono::system_clock::now();
  record.elapsed_ms = WholeMillis(std::chrono::steady_clock::now() - start);
  std::string bytes = SerializeRecord(record);
  if (sink) sink(bytes);
  if (logger != nullptr) logger->Info("QUARN_CHECK ", bytes);

  common::urltest::History entry;
  entry.time = std::chrono::system_clock::now();
  entry.delay = stored;
  // Without a history the caller gets the entry built here, otherwise the one the storage returns,
  // whose `ip_info` decides in `CheckOutbound` whether a look-up is needed.
  common::urltest::History now_stored = entry;
  if (history != nullptr) now_stored = history->StoreURLTestHistory(key, entry);
  if (logger != nullptr) logger->Debug("outbound new ping ", key, " = ", stored);
  cancel();
  co_return now_stored;
}

asio::awaitable<uint16_t> CheckOutbound(std::shared_ptr<log::ContextLogger> logger, Context ctx,
                                        std::shared_ptr<common::urltest::HistoryStorage> history,
                                        adapter::Router* router, std::string link,
                                        adapter::OutboundPtr outbound,
                                        std::shared_ptr<WorkQueue> ip_queue) {
  // Without an outbound there is no key, so nothing is stored or recorded.
  if (!outbound) co_return common::urltest::kFailedDelay;
  std::string key = RealTag(*outbound);
  auto previous = common::urltest::LoadURLTestHistory(history.get(), key);
  bool good = Usable(previous);
  auto limit = ProbeTimeLimit(previous);
  if (good && logger) {
    logger->Debug("outbound is already connected ", key, " = ", previous->delay,
                  " set timeout for new urltest to ", log::FormatDuration(limit));
  }
  auto entry =
      co_await URLTestTimeout(ctx, logger.get(), key, outbound, history.get(), link, limit);
  // A failure also enters here, since 65535 is above 1000. The second result replaces the first,
  // under the same limit.
  if (outbound->Type() == "wireguard" && entry.delay > 1000) {
    entry = co_await URLTestTimeout(ctx, logger.get(), key, outbound, history.get(), link, limit);
  }
  // `good` dates from before the first probe, whose store has since overwritten the entry. A
  // stored 100 gives a first probe of 800 ms and, if that fails, one of 15 s. Without a usable
  // delay the first probe already had 15 s.
  if (!common::urltest::IsUsable(entry.delay) && good) {
    entry = co_await URLTestTimeout(ctx, logger.get(), key, outbound, history.get(), link,
                                    kDefaultLimit);
  }
  if (common::urltest::IsUsable(entry.delay) && !entry.ip_info) {
    // A plain lambda: the coroutine's arguments are copied into its own frame, so the task
    // object may go away while the look-up runs.
    WorkQueue::Task task = [logger, ctx, history, router, outbound] {
      return CheckIP(logger, ctx, history, router, outbound);
    };
    if (ip_queue) {
      ip_queue->Push(std::move(task));
    } else {
      // The delay is returned without waiting for this task. The task shares ownership of the
      // logger, history and outbound, but `router` is a raw pointer that the caller must keep
      // alive until the look-up ends.
      asio::co_spawn(co_await asio::this_coro::executor, task(), asio::detached);
    }
  }
  co_return entry.delay;
}

asio::awaitable<void> CheckIP(std::shared_ptr<log::ContextLogger> logger, Context ctx,
                              std::shared_ptr<common::urltest::HistoryStorage> history,
                              adapter::Router* router, adapter::OutboundPtr outbound) {
  if (!outbound || !history || router == nullptr) co_return;
  std::string key = RealTag(*outbound);
  auto dialer = router->Outbound(key);
  if (!dialer) co_return;
  auto entry = history->LoadURLTestHistory(key);
  // Checked again because another check may have stored a failure, or another look-up the
  // information, since this task was created.
  if (!Usable(entry) || entry->ip_info) co_return;
  std::shared_ptr<const common::ipinfo::Settings> settings;
  {
    // The scope ends before the `co_await` below, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(IPSettingsMutex());
    settings = IPSettings();
  }
  auto lookup = co_await common::ipinfo::GetIpInfo(logger.get(), ctx, dialer, *settings);
  if (!lookup.ok()) co_return;
  common::urltest::History update;
  update.time = std::chrono::system_clock::now();
  update.delay = lookup->delay;
  update.ip_info = lookup->info;
  history->AddOnlyIpToHistory(key, update);
}

}  // namespace tarvex::outbound::group
