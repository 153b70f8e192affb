/*
 * Judges whether the connected proxy really carries traffic and publishes the verdict with a
 * diagnostic record per stage. Each change of the connection state or of the selected server
 * cancels the current run and starts a new one. A run waits for the server groups, asks for a
 * delay test, fetches the test URL through the local proxy, then waits for the server's history to
 * become fresh. Only both results together give a verified verdict. The provider and the coroutine
 * share the Run object, whose cancel flag keeps an overtaken run from touching the provider.
 */
#include "app/features/connection/check/connection_check.h"

#include <array>
#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/features/proxy/proxy_repository.h"
#include "app/utils/async_event.h"

namespace app::features::connection::check {
namespace {

constexpr std::array<std::string_view, 8> kCheckedProtocols = {
    "vless", "vmess", "trojan", "shadowsocks", "hysteria", "hysteria2", "tuic", "wireguard"};
constexpr int kTimeoutDelay = 65000;

std::string_view CheckName(ConnectionCheck check) {
  switch (check) {
    case ConnectionCheck::kChecking: return "checking";
    case ConnectionCheck::kVerified: return "verified";
    case ConnectionCheck::kUnavailable: return "unavailable";
    case ConnectionCheck::kUnknown: return "unknown";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

// Combines seconds and nanoseconds into whole milliseconds: 12 s and 345678901 ns give 12345 ms. A
// row without a test time gives no value, which later counts as not fresh.
std::optional<QDateTime> HistoryTime(const proxy::OutboundRow& info) {
  if (!info.has_url_test_time) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(
      info.url_test_seconds * 1000 + info.url_test_nanos / 1000000, Qt::UTC);
}

Json OrNull(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The match is exact and case-sensitive, so "VLESS" would not count as "vless".
bool IsCheckedProtocol(std::string_view type) {
  for (std::string_view p : kCheckedProtocols) {
    if (p == type) return true;
  }
  return false;
}

// The order of the tests matters: an unlisted protocol or stale history gives unknown before any
// result is looked at. With fresh history, a delay of 120 and a matched probe give verified; a
// delay of 0, a delay of 65000 or a failed probe gives unavailable.
CheckEvidence evaluateConnectionCheck(const std::optional<QDateTime>& history_time,
                                      int history_delay_ms, bool probe_result,
                                      bool protocol_supported, const QDateTime& check_start) {
  if (!protocol_supported) return {ConnectionCheck::kUnknown, std::nullopt};
  // History stamped exactly at the start counts as fresh.
  if (!history_time || *history_time < check_start) return {ConnectionCheck::kUnknown, std::nullopt};
  if (history_delay_ms > 0 && history_delay_ms < kTimeoutDelay && probe_result) {
    return {ConnectionCheck::kVerified, std::nullopt};
  }
  return {ConnectionCheck::kUnavailable, std::nullopt};
}

// State of one check, held by both the provider and its coroutine, so it stays valid when either
// lets go first.
struct ConnectionCheckProvider::Run {
  bool cancelled = false;
  bool in_history_wait = false;
  // What the run waits for now; a cancel sets it, so that the run ends at once.
  utils::AsyncEvent* waiting = nullptr;
  std::optional<std::string> selected_tag;
  QString url;
  std::chrono::microseconds started{0};
  std::unique_ptr<ProxyConnectionProbe> probe;

  void Cancel() {
    // The flag goes up before anything is woken, since the coroutine may resume inside these calls
    // and looks at it first. Closing the probe serves a run that is inside the probe, the event
    // one that is inside Wait.
    cancelled = true;
    if (probe) probe->Close();
    if (waiting) waiting->Set();
  }
  QCoro::Task<void> Wait(utils::AsyncEvent& event) {
    // The pointer is valid only during the wait and is cleared afterwards, so a later Cancel
    // cannot reach an event that is gone. The caller keeps the event alive until then.
    waiting = &event;
    co_await event.Wait();
    waiting = nullptr;
  }
};

ConnectionCheckProvider::ConnectionCheckProvider(ConnectionCheckDependencies dependencies,
                                                 QObject* parent)
    : QObject(parent),
      AppLogger("ConnectionCheckProvider"),
      deps_(std::move(dependencies)),
      clock_(deps_.clock ? *deps_.clock : utils::Clock::System()) {
  connections_.push_back(
      connect(deps_.connection, &ConnectionNotifier::stateChanged, this, [this] {
        // A repeated signal for an equal state must not restart a check that is under way.
        if (last_state_ && *last_state_ == deps_.connection->state()) return;
        Rebuild();
      }));
  connections_.push_back(
      connect(deps_.active_proxy, &proxy::ActiveProxyNotifier::stateChanged, this, [this] {
        // Other changes to the active server, such as a new delay or test time, are ignored. The
        // run waits for just such an update, and restarting on it would keep the check from
        // finishing.
        if (SelectedTag() == last_tag_) return;
        // A run waiting for the old server's history ends here, then the new one starts.
        if (run_ && run_->in_history_wait && !run_->cancelled) {
          // Written before Rebuild, because the cancelled run returns without a closing record.
          Record(*run_, "ui_check_end", ConnectionCheck::kUnknown, "selection_changed");
        }
        Rebuild();
      }));
  Rebuild();
}

ConnectionCheckProvider::~ConnectionCheckProvider() {
  // Signals are cut off first so that none can start a new run. The cancelled coroutine may still
  // finish later, but it leaves without using the provider.
  for (const auto& c : connections_) disconnect(c);
  if (run_) run_->Cancel();
}

std::optional<std::string> ConnectionCheckProvider::SelectedTag() const {
  const auto value = deps_.active_proxy->value();
  if (!value) return std::nullopt;
  return std::string(value->tag);
}

void ConnectionCheckProvider::Rebuild() {
  if (run_) run_->Cancel();
  // State and tag are stored before the new run starts, so the two signal handlers compare against
  // what this run was begun with.
  last_state_ = deps_.connection->state();
  last_tag_ = SelectedTag();
  run_ = std::make_shared<Run>();
  run_->selected_tag = last_tag_;
  ++runs_;
  core::logger::RunDetached(Check(run_));
}

void ConnectionCheckProvider::Publish(const std::shared_ptr<Run>& run, CheckEvidence evidence) {
  // An overtaken run must not replace the evidence of its successor.
  if (run->cancelled) return;
  evidence_ = evidence;
  emit evidenceChanged();
}

void ConnectionCheckProvider::Record(const Run& run, std::string_view stage,
                                     std::optional<ConnectionCheck> ui_state,
                                     std::optional<std::string> reason,
                                     std::vector<DiagnosticField> extra) const {
  // The active server is read at the moment of recording, so `observed_ref` can differ from
  // `selected_ref`, which stays fixed for the run.
  const auto observed = deps_.active_proxy->value();
  std::optional<QDateTime> history;
  if (observed) history = HistoryTime(*observed);
  std::vector<DiagnosticField> fields = {
      {"stage", std::string(stage)},
      {"configured_target", checkTarget(run.url.toStdString())},
      {"selected_ref", run.selected_tag ? Json(checkReference(*run.selected_tag)) : Json(nullptr)},
      {"observed_ref", observed ? Json(checkReference(observed->tag)) : Json(nullptr)},
      {"selected_kind", observed ? Json(observed->type) : Json(nullptr)},
      {"history_at", history ? Json(history->toString(Qt::ISODateWithMs).toStdString())
                             : Json(nullptr)},
      {"history_delay_ms", observed ? Json(observed->url_test_delay) : Json(nullptr)},
      {"elapsed_ms",
       std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - run.started).count()},
      {"ui_state", ui_state ? Json(std::string(CheckName(*ui_state))) : Json(nullptr)},
      {"reason", OrNull(reason)},
  };
  for (auto& field : extra) fields.push_back(std::move(field));
  checkDiagnostic(logger(), fields);
}

QCoro::Task<void> ConnectionCheckProvider::Check(std::shared_ptr<Run> run) {
  // Every resumption first looks at `run->cancelled`: a cancelled run may have outlived the
  // provider.
  if (!deps_.connection->state().Is(ConnectionStatus::Kind::kConnected)) co_return;
  run->url = deps_.options->connectionTestUrl().Read();
  const int port = static_cast<int>(deps_.options->mixedPort().Read());
  run->started = clock_.Now();
  Record(*run, "ui_check_start", ConnectionCheck::kChecking, std::nullopt);
  Publish(run, {ConnectionCheck::kChecking, std::nullopt});
  // Taken before the delay test is asked for, so that a result of that test counts as fresh. This
  // is wall-clock time, since history carries such stamps, while `clock_` serves the time limits.
  const QDateTime check_start =
      deps_.now_utc ? deps_.now_utc() : QDateTime::currentDateTimeUtc();
  // Created before the first wait, so a cancel at any later point finds a probe to close.
  run->probe = std::make_unique<ProxyConnectionProbe>(clock_);

  // Breaking out of the single-pass loop with this set leads to the shared failure report at the
  // end. Paths that have reported their own outcome return instead.
  std::optional<CheckError> failure;
  do {
    // The first list whose selected server resolves, for at most 3 s.
    struct GroupsWait {
      utils::AsyncEvent done;
      std::vector<proxy::GroupRow> groups;
    };
    // Shared with the callbacks, so a late list or timer still finds valid memory after the
    // coroutine has moved on.
    auto wait = std::make_shared<GroupsWait>();
    auto subscription = deps_.repository->WatchActiveProxies(
        [wait](const proxy::GroupsValue& value) {
          // Once the wait is settled, later lists are dropped and the groups stay as they were.
          if (wait->done.is_set()) return;
          const auto* groups = std::get_if<std::vector<proxy::GroupRow>>(&value);
          // A failure counts as an empty list. When the limit expires the latest list is used,
          // even if its selected server did not resolve; only an empty one ends the check below.
          wait->groups = groups ? *groups : std::vector<proxy::GroupRow>();
          if (!proxy::SelectedOutbound(wait->groups).tag.empty()) wait->done.Set();
        });
    auto limit = clock_.Start(kGroupsWait, [wait] { wait->done.Set(); });
    co_await run->Wait(wait->done);
    if (run->cancelled) co_return;
    subscription.reset();
    limit.reset();
    if (wait->groups.empty() || !run->selected_tag || run->selected_tag->empty()) {
      Record(*run, "ui_check_end", ConnectionCheck::kUnknown, "missing_selection");
      Publish(run, {ConnectionCheck::kUnknown, std::nullopt});
      run->probe->Close();
      co_return;
    }

    // The delay test of the first group, for at most 8 s.
    struct TestWait {
      utils::AsyncEvent done;
      bool timed_out = false;
      std::optional<proxy::ProxyFailure> failure;
    };
    auto test = std::make_shared<TestWait>();
    // Everything is passed as a parameter, because captures would live in the lambda object and
    // not in the coroutine's frame. The repository is a plain pointer and must outlive the call.
    auto run_test = [](proxy::ProxyRepository* repository, std::string tag,
                       std::shared_ptr<TestWait> test) -> QCoro::Task<void> {
      auto result = co_await repository->UrlTest(std::move(tag));
      // An answer after the time limit is dropped, so the timeout verdict stands.
      if (test->done.is_set()) co_return;
      test->failure = std::move(result);
      test->done.Set();
    };
    core::logger::RunDetached(run_test(deps_.repository, std::string(wait->groups.front().tag), test));
    auto test_limit = clock_.Start(kDelayTestTimeout, [test] {
      // The mirror case: a timer that fires after the answer must not mark the test as timed out.
      if (test->done.is_set()) return;
      test->timed_out = true;
      test->done.Set();
    });
    co_await run->Wait(test->done);
    if (run->cancelled) co_return;
    test_limit.reset();
    if (test->timed_out) {
      failure = CheckError{TimeLimitExpired{}};
      break;
    }
    if (test->failure) {
      failure = CheckError{OtherError{"Outbound check unavailable"}};
      break;
    }
    Record(*run, "native_rpc_scheduled", std::nullopt, std::nullopt,
           {{"rpc_timeout_ms", 8000}});

    // The test URL through the local proxy.
    ProbeResult probe = co_await run->probe->check(run->url, port);
    if (run->cancelled) co_return;
    if (auto* error = std::get_if<CheckError>(&probe)) {
      failure = std::move(*error);
      break;
    }
    // A response that does not match is no failure at this point. The run goes on, and fresh
    // history then gives unavailable without an issue.
    const bool matched = std::get<bool>(probe);
    Record(*run, "proxy_probe_end", std::nullopt, std::nullopt,
           {{"response_matched", matched},
            {"actual_target", checkTarget(run->url.toStdString())},
            {"phase_timeout_ms", 8000}});

    // The selected server's history, until it is fresh or 12 s have passed.
    const auto deadline = clock_.Now() + kHistoryWait;
    std::optional<proxy::OutboundRow> server;
    // Tells the selection handler that it has to write the closing record for this run.
    run->in_history_wait = true;
    while (true) {
      // The deadline is tested before the history, so a result first seen by the poll at 12 s or
      // later still ends as unknown.
      if (clock_.Now() >= deadline) {
        Record(*run, "ui_check_end", ConnectionCheck::kUnknown, "history_deadline",
               {{"history_timeout_ms", 12000}});
        Publish(run, {ConnectionCheck::kUnknown, std::nullopt});
        run->probe->Close();
        co_return;
      }
      server = deps_.active_proxy->value();
      // A server that has vanished is treated like a changed one. The tag can be dereferenced
      // because runs without one ended after the groups wait.
      if (!server || server->tag != *run->selected_tag) {
        // The change of the selection runs a new check anyway.
        Record(*run, "ui_check_end", ConnectionCheck::kUnknown, "selection_changed");
        run->probe->Close();
        co_return;
      }
      const auto history = HistoryTime(*server);
      if (history && *history >= check_start) {
        // From here the run writes its own closing record, so the selection handler must not add
        // another.
        run->in_history_wait = false;
        break;
      }
      // Each round has its own event, shared with the timer callback so that it outlives whichever
      // side finishes last.
      auto tick = std::make_shared<utils::AsyncEvent>();
      auto poll = clock_.Start(kHistoryPoll, [tick] { tick->Set(); });
      co_await run->Wait(*tick);
      if (run->cancelled) co_return;
    }

    // History is known to be fresh here, so unknown can now come only from a protocol outside the
    // checked list.
    const CheckEvidence evidence =
        evaluateConnectionCheck(HistoryTime(*server), server->url_test_delay, matched,
                                IsCheckedProtocol(server->type), check_start);
    Record(*run, "ui_check_end", evidence.check, "fresh_history_and_proxy_result");
    Publish(run, evidence);
  } while (false);

  if (failure) {
    // Only this path publishes an issue with the verdict; the verdicts from
    // evaluateConnectionCheck carry none.
    const ConnectionIssue issue = connectionIssue(*failure);
    Record(*run, "ui_check_end", ConnectionCheck::kUnavailable, std::string(IssueName(issue)));
    Publish(run, {ConnectionCheck::kUnavailable, issue});
  }
  // Serves both the completed and the failed check. The early returns close the probe themselves,
  // and a cancelled run had it closed by Cancel.
  run->probe->Close();
}

}  // namespace app::features::connection::check
