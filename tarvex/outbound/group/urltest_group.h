#pragma once

// The "urltest" group: carries each connection through the member with the best recent URL-test
// delay, keeping its choice (one for TCP, one for UDP) unless another member beats it by more
// than the tolerance. It tests its members while it is in use (every `interval`, pausing after
// `idle_timeout` without use), when the device wakes, when the network comes back, when the
// router resets the network, and after ten failed connections in a row.
//
// Two layers: `URLTestOutbound` is the outbound the registry builds and the router routes to;
// `URLTestGroup` is the state and the algorithm, made by `URLTestOutbound::Start`.
//
// Threading: tasks of the group (test runs, probes, the re-test loop) run on the engine's I/O
// pool (the `common::IoPool` service of the context, else a pool of this package). Any
// operation may be called from any task. The choices are replaced as whole values; readers take
// each once and keep it to the end of their operation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/interrupt/interrupt.h"
#include "tarvex/common/pause.h"
#include "tarvex/common/urltest/urltest.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/group/work_queue.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound::group {

// A counter that never goes below zero.
class MinZeroAtomicInt64 {
 public:
  int64_t Increment();
  int64_t Decrement(bool lock);
  int64_t Get(bool lock);
  void Reset();
  // Adds one; when that reaches `threshold`, sets the count to 0 and returns true.
  bool IncrementConditionReset(int64_t threshold);

 private:
  std::mutex access_;
  std::atomic<int64_t> count_{0};
};

// The probe URLs of the options: `urls` when `url` is empty or one of them, otherwise `url`
// followed by `urls`; one empty link when both are empty.
std::vector<std::string> MakeLinks(const std::string& url, const std::vector<std::string>& urls);

class URLTestGroup : public std::enable_shared_from_this<URLTestGroup> {
 public:
  using DelayMap = std::map<std::string, uint16_t>;

  // Defaults: idle timeout 30 min, interval 3 min, tolerance 50 ms. Fails with "interval must
  // be less or equal than idle_timeout". The history is the context's `urltest::HistoryStorage`
  // service, else the control API server's, else a private one.
  static Result<std::shared_ptr<URLTestGroup>> New(
      Context ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
      std::vector<adapter::OutboundPtr> outbounds, std::vector<std::string> links,
      std::chrono::nanoseconds interval, uint16_t tolerance, std::chrono::nanoseconds idle_timeout,
      bool interrupt_external_connections, std::string tag = "");
  ~URLTestGroup();

  // Starts the first urgent test and listens for pause events.
  void PostStart();
  // Marks the group as used; starts the re-test loop when it is not running.
  void Touch();
  // Stops the loop and the pause listening, cancels the group's runs and waits (up to 5 s) for
  // the tasks the group started itself, so that none of them uses the router afterwards.
  // Idempotent. Not for I/O threads.
  void Close();

  // The member to carry `network`, and whether it has a usable result.
  std::pair<adapter::OutboundPtr, bool> Select(std::string_view network);
  asio::awaitable<DelayMap> CheckOutbounds(bool force);
  asio::awaitable<DelayMap> URLTest(Context ctx);
  // A test run (see the guards in the .cpp): at most one ordinary and one overlapping urgent
  // run at a time; refused runs return an empty map at once.
  asio::awaitable<DelayMap> URLTestEx(Context ctx, bool force, bool urgent);
  // Checks the first member tagged `tag`; "Outbound not found" when there is none.
  asio::awaitable<Status> ForceRecheckOutbound(std::string tag);
  void PerformUpdateCheck();
  // Starts a test run in a new task of the group's own, in the group's context.
  void SpawnRun(bool force, bool urgent);
  // Runs `task` in a task of the group's own, counted (for `Close`) until its frame is gone.
  void Spawn(asio::awaitable<void> task, bool on_strand = false);

  // Counts a failed connection; at the tenth in a row marks `tag` failed, chooses again and,
  // when the new TCP choice has no good result, runs an urgent test before returning.
  asio::awaitable<void> CheckFailureCount(Context ctx, std::string tag,
                                          MinZeroAtomicInt64& counter);

  adapter::OutboundPtr selected_tcp() const;
  adapter::OutboundPtr selected_udp() const;
  void ClearSelected();
  bool IsNetworkPaused() const { return pause_manager_ && pause_manager_->IsNetworkPaused(); }
  const std::shared_ptr<common::urltest::HistoryStorage>& history() const { return history_; }
  const std::shared_ptr<common::interrupt::Group>& interrupt_group() const {
    return interrupt_group_;
  }
  const std::vector<adapter::OutboundPtr>& outbounds() const { return outbounds_; }
  const std::vector<std::string>& links() const { return links_; }
  size_t current_link_index() const { return current_link_index_.load(); }
  uint16_t tolerance() const { return tolerance_; }
  std::chrono::nanoseconds interval() const { return interval_; }
  std::chrono::nanoseconds idle_timeout() const { return idle_timeout_; }
  bool checking() const { return checking_.load(); }
  bool loop_running() const { return ticker_exists_.load(); }
  const asio::any_io_executor& executor() const { return executor_; }
  MinZeroAtomicInt64& tcp_failures() { return tcp_connection_failure_count_; }
  MinZeroAtomicInt64& udp_failures() { return udp_connection_failure_count_; }

 private:
  URLTestGroup() = default;

  std::optional<uint16_t> UsableDelay(const adapter::Outbound& outbound) const;
  bool ForceUpdateOutbound(adapter::OutboundPtr tcp, adapter::OutboundPtr udp);
  std::pair<adapter::OutboundPtr, bool> GetPreferredOutbound(const adapter::OutboundPtr& member,
                                                             const adapter::OutboundPtr& current,
                                                             std::string_view network);
  void PerformOutboundUpdateCheck(const adapter::OutboundPtr& member);
  bool HasOneAvailableOutbound();
  asio::awaitable<DelayMap> URLTestExImp(Context ctx, bool force, bool urgent, std::string link);
  asio::awaitable<void> LoopCheck(Context loop_ctx, std::chrono::nanoseconds period);
  void OnPauseUpdated(common::PauseEvent event);
  void SpawnCheck(adapter::OutboundPtr outbound, std::string link);
  int64_t NowNanos() const;

  Context ctx_;  // the group's own child of the outbound's context; cancelled by Close
  CancelFunc cancel_;
  adapter::Router* router_ = nullptr;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  std::vector<adapter::OutboundPtr> outbounds_;
  std::vector<std::string> links_;
  std::chrono::nanoseconds interval_{0};
  uint16_t tolerance_ = 0;
  std::chrono::nanoseconds idle_timeout_{0};
  std::shared_ptr<common::urltest::HistoryStorage> history_;
  std::atomic<bool> checking_{false};
  std::atomic<bool> checking_ex_{false};
  std::shared_ptr<common::PauseManager> pause_manager_;
  common::PauseManager::CallbackId pause_callback_ = 0;
  mutable std::mutex selected_mu_;
  adapter::OutboundPtr selected_tcp_;  // guarded by selected_mu_
  adapter::OutboundPtr selected_udp_;  // guarded by selected_mu_
  std::shared_ptr<common::interrupt::Group> interrupt_group_;
  bool interrupt_external_connections_ = false;
  std::mutex access_;
  std::optional<CancelFunc> ticker_;  // guarded by access_
  std::atomic<bool> ticker_exists_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  std::atomic<int64_t> last_active_{0};  // steady-clock nanoseconds
  MinZeroAtomicInt64 tcp_connection_failure_count_;
  MinZeroAtomicInt64 udp_connection_failure_count_;
  std::atomic<size_t> current_link_index_{0};
  std::atomic<int64_t> last_force_recheck_{0};  // steady-clock nanoseconds; 0: never
  asio::any_io_executor executor_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_
};

class URLTestOutbound final : public adapter::URLTestGroup,
                              public adapter::Service,
                              public adapter::PostStarter,
                              public adapter::InterfaceUpdateListener,
                              public std::enable_shared_from_this<URLTestOutbound> {
 public:
  // Fails with "missing tags" when `options.outbounds` is empty.
  static Result<std::shared_ptr<URLTestOutbound>> New(
      Context ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
      std::string tag, const option::URLTestOutboundOptions& options);

  // Resolves the members ("outbound <i> not found: <tag>") and builds the group.
  Status Start() override;
  Status PostStart() override;
  Status Close() override;

  std::string Type() const override { return "urltest"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return tags_; }
  std::vector<std::string> All() const override { return tags_; }
  // The TCP choice's tag, else the UDP choice's, else "".
  std::string Now() const override;
  const std::vector<std::string>& Links() const { return links_; }

  asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(Context ctx) override;
  asio::awaitable<void> CheckOutbounds();
  asio::awaitable<Status> ForceRecheckOutbound(std::string tag);
  void InterfaceUpdated() override;

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  // None before `Start`.
  std::shared_ptr<group::URLTestGroup> group() const { return group_; }

 private:
  URLTestOutbound() = default;

  Context ctx_;
  adapter::Router* router_ = nullptr;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  std::vector<std::string> tags_;
  std::vector<std::string> links_;
  std::chrono::nanoseconds interval_{0};
  uint16_t tolerance_ = 0;
  std::chrono::nanoseconds idle_timeout_{0};
  std::shared_ptr<group::URLTestGroup> group_;
  bool interrupt_external_connections_ = false;
};

// Registers the "selector" and "urltest" constructors with the outbound registry.
void Register();

}  // namespace tarvex::outbound::group
