/*
 * Drives the core on behalf of the app: sets the bridge up, starts and stops the core through the
 * bridge's clients, and fans the core's status, logs and statistics out to consumers. `Setup`
 * opens the log and status listeners, which fill `logs_` and `status_` and publish through the two
 * channels. `Start` and `Stop` go through `lifecycle_`, so a stop waits for a running start and
 * cancels URL tests and health checks before `StopAction` talks to the core. Code that resumes
 * after an await, or runs as a callback, tests a weak copy of `alive_` before it touches members.
 */
#include "app/quarnvpncore/core_service.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/core/logger/sensitive_log.h"

namespace app::quarnvpncore {

using core::logger::SensitiveLog;
using model::ConnectionFailure;
using model::CoreStatus;

namespace {

constexpr char kShuttingDown[] = "Bridge is shutting down";
constexpr char kCancelledDuringCleanup[] = "Connection cancelled during cleanup";
constexpr char kStatusListener[] = "bgStatusListener";
constexpr auto kHealthInterval = std::chrono::seconds(30);
// Shorter than the interval, so a tick has given its verdict (after 5 s at the latest) before the
// next one begins at 30 s.
constexpr auto kHealthWait = std::chrono::seconds(5);

// A subscription whose cancel runs `cancel` once.
class CallbackSubscription final : public Subscription {
 public:
  explicit CallbackSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~CallbackSubscription() override { Cancel(); }
  void Cancel() override {
    // The member is emptied before the call, so a `Cancel` made from inside the callback, or later
    // by the destructor, finds nothing to run.
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// Calls `on_end` on the next turn of the event loop unless `alive` is gone by then.
void PostEnd(std::function<void()> on_end, std::weak_ptr<bool> alive) {
  if (!on_end) return;
  // Queued even though the caller may be on the same thread: a direct call would report the end
  // before the caller has received its subscription.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [on_end = std::move(on_end), alive = std::move(alive)] {
        if (alive.lock()) on_end();
      },
      Qt::QueuedConnection);
}

// A stream that ends on the next turn of the event loop with nothing in it; cancelling it
// first drops the end.
std::unique_ptr<Subscription> EndedAtOnce(std::function<void()> on_end) {
  auto token = std::make_shared<bool>(true);
  PostEnd(std::move(on_end), token);
  // The cancel action ends up as the token's only owner, since the posted call holds it weakly.
  // Cancelling or destroying the subscription therefore expires it. The lambda is `mutable`
  // because it resets its own copy.
  return std::make_unique<CallbackSubscription>([token]() mutable { token.reset(); });
}

// FATAL is folded into `kError`, and a value outside the cases is logged as info rather than
// dropped.
core::logger::Level LogLevelOf(qcore::LogLevel level) {
  switch (level) {
    case qcore::DEBUG: return core::logger::Level::kDebug;
    case qcore::INFO: return core::logger::Level::kInfo;
    case qcore::WARNING: return core::logger::Level::kWarning;
    case qcore::ERROR:
    case qcore::FATAL: return core::logger::Level::kError;
    default: return core::logger::Level::kInfo;
  }
}

// A failure text or none; the error of a reply that failed as a call.
std::string MessageOr(const grpc::Status& status, const std::string& fallback) {
  return status.error_message().empty() ? fallback : status.error_message();
}

}  // namespace

// The numeric code is the index, so the table has to stay in the order of gRPC's enum: 14 gives
// "UNAVAILABLE" and 16, the last entry, "UNAUTHENTICATED". A number outside the table, such as 17,
// comes back as its digits.
std::string GrpcCodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",           "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",    "ALREADY_EXISTS", "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",    "DATA_LOSS",
      "UNAUTHENTICATED"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return std::to_string(n);
}

// For example, code 14 with the message "refused" gives "gRPC Error (code: 14, codeName:
// UNAVAILABLE, message: refused)".
std::string GrpcErrorText(const grpc::Status& status) {
  return "gRPC Error (code: " + std::to_string(static_cast<int>(status.error_code())) +
         ", codeName: " + GrpcCodeName(status.error_code()) +
         ", message: " + status.error_message() + ")";
}

// ---- channels ----

class QuarnVPNCoreService::StatusChannel {
 public:
  using Listener = std::function<void(const CoreStatus&)>;

  const std::optional<CoreStatus>& latest() const { return latest_; }
  void Publish(const CoreStatus& status) {
    // Stored before anyone is called, so a listener added during the round gets the new status
    // from `Add`, although the copy below does not contain it.
    latest_ = status;
    // The round walks a copy because a listener may add or remove entries while it runs. The
    // `count` test then skips one that an earlier listener has just removed.
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) {
      if (listeners_.count(id) != 0) listener(status);
    }
  }
  uint64_t Add(Listener listener) {
    const uint64_t id = next_++;
    listeners_[id] = std::move(listener);
    // The newest status is replayed before the id is returned, so the caller's listener can run
    // before the caller holds its subscription. Nothing is replayed before the first publish.
    if (latest_) listeners_[id](*latest_);
    return id;
  }
  void Remove(uint64_t id) { listeners_.erase(id); }

 private:
  std::optional<CoreStatus> latest_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_ = 0;
};

// Hands listeners the whole list of kept messages each time, not just the new one. Unlike the
// status channel it replays nothing in `Add`; `WatchLogs` delivers the kept list itself first.
class QuarnVPNCoreService::LogChannel {
 public:
  using Listener = std::function<void(const std::deque<qcore::LogMessage>&)>;

  void Publish(const std::deque<qcore::LogMessage>& logs) {
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) {
      if (listeners_.count(id) != 0) listener(logs);
    }
  }
  uint64_t Add(Listener listener) {
    const uint64_t id = next_++;
    listeners_[id] = std::move(listener);
    return id;
  }
  void Remove(uint64_t id) { listeners_.erase(id); }

 private:
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_ = 0;
};

// One consumer's stream, tied to one gRPC server stream of the current core session: every stop
// ends it (its cancel action is one of the session clean-ups).
class QuarnVPNCoreService::SessionStream final : public Subscription {
 public:
  SessionStream(QuarnVPNCoreService& service, std::function<void(const grpc::Status&)> on_error,
                std::function<void()> on_end)
      : service_(service),
        alive_(service.alive_),
        on_error_(std::move(on_error)),
        on_end_(std::move(on_end)) {}
  // Dropping the subscription is a silent cancel: the consumer that let go of it is not told of an
  // end.
  ~SessionStream() override { Cancel(/*notify=*/false); }

  void Cancel() override { Cancel(/*notify=*/false); }
  // The stop's clean-up: the consumer sees the end.
  void CancelAndEnd() { Cancel(/*notify=*/true); }

  // Whether an item may still go to the consumer.
  bool Delivering() const { return !cancelled_ && alive_.lock() && !service_.Stopped(); }
  // The inner stream's end: an error first when it failed.
  void OnInnerEnd(const grpc::Status& status) {
    // The stream leaves the clean-up map before the consumer hears of the end, so a later stop
    // finds nothing to cancel here.
    Unregister();
    // A call ended by our own cancel usually finishes with a non-OK status; that is not passed on
    // as a failure.
    if (!status.ok() && !cancelled_ && on_error_) on_error_(status);
    End();
  }

  // The second half of the construction: the inner stream's callbacks need this object's address,
  // so the stream must exist before the inner one can be opened and handed over.
  void Start(uint64_t id, std::unique_ptr<StreamSubscription> inner) {
    id_ = id;
    inner_ = std::move(inner);
  }
  // Expires when this stream is destroyed, which drops an end that was posted but not yet
  // delivered.
  std::weak_ptr<bool> token() const { return token_; }

 private:
  void Cancel(bool notify) {
    if (cancelled_) return;
    // Set before the inner stream is cancelled, so that items arriving during the cancel fail
    // `Delivering` and its status is not reported as an error.
    cancelled_ = true;
    Unregister();
    if (auto inner = std::move(inner_)) inner->Cancel();
    if (notify) End();
    // Also set when the consumer was not notified: an inner end that arrives later is then
    // swallowed by `End`.
    ended_ = true;
  }
  void Unregister() {
    // The service is reached only while `alive_` can be locked, since a consumer may keep its
    // stream longer than the service lives. The id is empty for a stream that was never started,
    // which has no entry to erase.
    if (id_ && alive_.lock()) service_.session_cleanups_.erase(*id_);
    id_.reset();
  }
  void End() {
    if (ended_) return;
    // Marked before the call, so an end that comes again from within the consumer's callback is
    // ignored.
    ended_ = true;
    if (on_end_) on_end_();
  }

  // Valid only while `alive_` can be locked; test that first.
  QuarnVPNCoreService& service_;
  std::weak_ptr<bool> alive_;
  std::function<void(const grpc::Status&)> on_error_;
  std::function<void()> on_end_;
  // Key of this stream's entry in `session_cleanups_`; empty before `Start` and again once
  // unregistered.
  std::optional<uint64_t> id_;
  std::unique_ptr<StreamSubscription> inner_;
  bool cancelled_ = false;
  bool ended_ = false;
  std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
};

// ---- the facade ----

QuarnVPNCoreService::QuarnVPNCoreService(std::unique_ptr<CoreInterface> core,
                                         CoreServiceDependencies dependencies)
    : InfraLogger("QuarnVPNCoreService"),
      core_(std::move(core)),
      deps_(std::move(dependencies)),
      status_channel_(std::make_unique<StatusChannel>()),
      log_channel_(std::make_unique<LogChannel>()) {}

QuarnVPNCoreService::~QuarnVPNCoreService() {
  *alive_ = false;
  // Callbacks test whether the pointer can still be locked, not the value behind it, so this reset
  // is what turns them off. It comes before the timers and listeners go, so that anything they
  // trigger on the way out already sees the service as gone. Clearing `named_` does not run the
  // `on_cancel` actions, unlike `DropListener`.
  alive_.reset();
  health_timer_.reset();
  retry_timer_.reset();
  named_.clear();
}

utils::Clock& QuarnVPNCoreService::clock() const {
  return deps_.clock ? *deps_.clock : utils::Clock::System();
}

void QuarnVPNCoreService::PublishStatus(const CoreStatus& status) {
  status_channel_->Publish(status);
}

void QuarnVPNCoreService::SetStatus(CoreStatus status, bool publish) {
  status_ = std::move(status);
  if (publish) PublishStatus(status_);
}

QCoro::Task<void> QuarnVPNCoreService::Init() {
  if (exit_) co_return;
  std::weak_ptr<bool> alive = alive_;
  FailureText failure = co_await Setup();
  // The service may have been destroyed or told to exit during the setup; neither case is reported
  // as a failure.
  if (!alive.lock() || exit_) co_return;
  if (!failure) {
    logger().Info("QuarnVPN-core setup done");
    if (deps_.restart_signal) deps_.restart_signal->Restart();
    co_return;
  }
  logger().Error(*failure);
  // Watchers get the default status although no listener came up to deliver one; `status_` itself
  // is left alone.
  PublishStatus(CoreStatus());
  if (deps_.show_error_toast) deps_.show_error_toast(*failure);
}

QCoro::Task<FailureText> QuarnVPNCoreService::Setup() {
  if (exit_ || lifecycle_.stop_in_flight()) co_return std::string(kShuttingDown);
  if (auto running = setup_) {
    co_await running->done.Wait();
    // A task moves from a non-const value handed to co_return: a result others read too is
    // handed out as const, so that each reader gets a copy.
    co_return std::as_const(running->result);
  }
  auto operation = std::make_shared<SharedResult<FailureText>>();
  setup_ = operation;
  operation->result = co_await RunSetup();
  // Cleared before the waiters resume, so one that calls `Setup` again begins a new run instead of
  // reading this result. Both calls that arrive during a run and `StopAction` wait on the same
  // event.
  if (setup_ == operation) setup_.reset();
  operation->done.Set();
  co_return std::as_const(operation->result);
}

QCoro::Task<FailureText> QuarnVPNCoreService::RunSetup() {
  if (exit_ || lifecycle_.stop_in_flight()) co_return std::string(kShuttingDown);
  // Has to be cleared before the listeners are opened below, because `ListenSingle` does nothing
  // while the service counts as stopped.
  listeners_stopped_ = false;
  core::directories::AppDirectories folders;
  if (deps_.folders) folders = deps_.folders();
  const bool debug = deps_.debug_mode && deps_.debug_mode();
  // Mode 1 is the one that the desktop bridge accepts without a warning. Failure comes back in two
  // shapes, an error or a non-empty text, and both become this method's failure text; an empty
  // text means success.
  tarvex::Result<QString> answer = co_await core_->Setup(std::move(folders), debug, 1);
  if (!answer.ok()) co_return answer.error().message();
  if (!answer->isEmpty()) co_return answer->toStdString();
  if (exit_) co_return std::nullopt;
  StartListeningLogs("fg");
  // Publishes what is already known before the stream opens, so watchers have a value even if the
  // core's first event is slow to come.
  PublishStatus(status_);
  StartListeningStatus();
  co_return std::nullopt;
}

QCoro::Task<tarvex::Result<std::optional<ConnectionFailure>>> QuarnVPNCoreService::Start(
    std::string config_path, std::string config_name, bool disable_memory_limit,
    uint64_t generation) {
  using Outcome = tarvex::Result<std::optional<ConnectionFailure>>;
  // The caller passes the generation it read when it began to prepare the start. If it read 3 and
  // a stop has since raised the count to 4, the start is void and the core is not called.
  if (exit_ || lifecycle_.stop_in_flight() || lifecycle_.generation() != generation) {
    co_return Outcome(ConnectionFailure::Unexpected(kCancelledDuringCleanup));
  }
  std::function<QCoro::Task<Outcome>()> action = [this, config_path, config_name,
                                                   disable_memory_limit] {
    return StartAction(config_path, config_name, disable_memory_limit);
  };
  // An empty optional means started and a `ConnectionFailure` says why not. The result is an error
  // only when the lifecycle refuses the start as busy.
  co_return co_await lifecycle_.Start<std::optional<ConnectionFailure>>(std::move(action));
}

QCoro::Task<tarvex::Result<std::optional<ConnectionFailure>>> QuarnVPNCoreService::StartAction(
    std::string config_path, std::string config_name, bool disable_memory_limit) {
  listeners_stopped_ = false;
  SetStatus(CoreStatus::Starting(), /*publish=*/true);
  logger().Debug("starting");
  // This platform has one client on one channel and no separate background core: its setup
  // yields a started core at once, and no second log or status listener is made.
  CoreClient* client = bg();
  if (client == nullptr) {
    SetStatus(CoreStatus(), /*publish=*/true);
    co_return std::optional(ConnectionFailure::Unexpected("failed to start core"));
  }
  std::weak_ptr<bool> alive = alive_;
  auto reply = co_await client->Start(config_path, disable_memory_limit, config_name);
  // The service was destroyed during the call: return without touching a member, not even the
  // logger.
  if (!alive.lock()) co_return std::optional<ConnectionFailure>();
  if (!reply.ok()) {
    logger().Error("failed to start bg core: " + GrpcErrorText(reply.status));
    if (deps_.restart_signal) deps_.restart_signal->Restart();
    if (reply.status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      co_return std::optional(ConnectionFailure::Unexpected("background core is not started yet!"));
    }
    co_return std::optional(ConnectionFailure::Unexpected(
        "failed to start background core: " + GrpcCodeName(reply.status.error_code()) + " " +
        reply.status.error_message()));
  }
  if (deps_.restart_signal) deps_.restart_signal->Restart();
  const qcore::MessageType type = reply.response.message_type();
  // A core that already runs counts as a successful start; any other type besides EMPTY is a
  // refusal. Its message is classified, and the published status and the returned alert come from
  // the same object, so they agree.
  if (type != qcore::EMPTY && type != qcore::ALREADY_STARTED) {
    const std::string& message = reply.response.message();
    CoreStatus stopped = CoreStatus::Stopped(
        model::ClassifyCoreStartFailure(message),
        "failed to start core " + qcore::MessageType_Name(type) + " " + message);
    SetStatus(stopped, /*publish=*/true);
    co_return stopped.GetCoreAlert();
  }
  // A stop that arrived during the call is already waiting for this start to end. The core is then
  // not marked as running and no health timer is armed, so the stop finds no new work to undo.
  const bool stopping = lifecycle_.stop_in_flight();
  lifecycle_.set_running(!stopping);
  if (!stopping) StartHealthCheck();
  co_return std::optional<ConnectionFailure>();
}

// Of several concurrent callers only the first one's action runs, and the others receive its
// result. No value means success.
QCoro::Task<FailureText> QuarnVPNCoreService::Stop() {
  std::function<QCoro::Task<tarvex::Status>()> action = [this] { return StopAction(); };
  tarvex::Status stopped = co_await lifecycle_.Stop(std::move(action));
  if (stopped.ok()) co_return std::nullopt;
  co_return stopped.error().message();
}

QCoro::Task<tarvex::Status> QuarnVPNCoreService::StopAction() {
  // Once a stop has succeeded while exiting, later stops answer at once and do not call the core
  // again.
  if (exit_stop_done_) co_return tarvex::Ok();
  std::weak_ptr<bool> alive = alive_;
  // A setup in progress opens listeners when it succeeds, so it has to end before they are torn
  // down below.
  if (auto setup = setup_) co_await setup->done.Wait();
  logger().Debug("stopping");
  // Kept because the status is overwritten on the next line and has to be put back if the core
  // refuses to stop.
  const CoreStatus previous = status_;
  if (!status_.IsPlainStopped()) SetStatus(CoreStatus::Stopping(), /*publish=*/true);
  StopHealthCheck();
  // Set before the listeners are cancelled, so that events still on their way are not taken as
  // news and no listener is opened again meanwhile.
  listeners_stopped_ = true;
  StopListenSingle();
  // The consumers' streams are ended before the core is asked to stop, so they see a plain end and
  // not the error of a connection breaking under them.
  tarvex::Status cleaned = co_await RunSessionCleanups();
  if (!alive.lock()) co_return tarvex::Ok();

  if (core_->is_initialized()) {
    auto reply = co_await bg()->Stop();
    if (!alive.lock()) co_return tarvex::Ok();
    FailureText failure;
    if (!reply.ok()) {
      // The core's own message is preferred. When it is empty, the code is named instead: code 14
      // gives "Core cleanup failed (UNAVAILABLE)".
      const std::string text = SensitiveLog::Text(MessageOr(
          reply.status, "Core cleanup failed (" + GrpcCodeName(reply.status.error_code()) + ")"));
      logger().Error("failed to stop bg core: " + text);
      failure = text;
    } else if (reply.response.message_type() != qcore::EMPTY &&
               reply.response.message_type() != qcore::ALREADY_STOPPED) {
      failure = reply.response.message().empty() ? std::string("Core cleanup failed")
                                                 : SensitiveLog::Text(reply.response.message());
    }
    if (failure) {
      // The stop failed, so the earlier status is published again and listeners may be opened once
      // more.
      listeners_stopped_ = false;
      SetStatus(previous, /*publish=*/true);
      co_return tarvex::Error::New(*failure);
    }
    if (!status_.IsPlainStopped()) SetStatus(CoreStatus(), /*publish=*/true);
  }
  if (!cleaned.ok()) co_return tarvex::Error::New(SensitiveLog::Text(cleaned.error().message()));
  // Remembered only for a stop made while exiting; after an ordinary stop the value stays false,
  // and the next stop calls the core again.
  exit_stop_done_ = exit_;
  co_return tarvex::Ok();
}

// Goes straight to the core without `lifecycle_`, so neither the generation nor the running flag
// changes. Any answer besides EMPTY is a failure, ALREADY_STARTED included, which `StartAction`
// would accept.
QCoro::Task<FailureText> QuarnVPNCoreService::Restart(std::string config_path,
                                                      std::string config_name,
                                                      bool disable_memory_limit) {
  logger().Debug("restarting");
  CoreClient* client = bg();
  if (client == nullptr) co_return std::string("Core restart failed (UNAVAILABLE)");
  auto reply = co_await client->Restart(config_path, disable_memory_limit, config_name);
  if (!reply.ok()) {
    logger().Error("failed to restart bg core: " + GrpcErrorText(reply.status));
    co_return SensitiveLog::Text(MessageOr(
        reply.status, "Core restart failed (" + GrpcCodeName(reply.status.error_code()) + ")"));
  }
  if (reply.response.message_type() != qcore::EMPTY) {
    co_return qcore::MessageType_Name(reply.response.message_type()) + " " +
        reply.response.message();
  }
  co_return std::nullopt;
}

// The answer has three levels: an error when the call itself failed, a text when the core refused,
// and an empty value for success. A core that cannot be reached counts as success here, both when
// there is no client and when the call ends UNAVAILABLE.
QCoro::Task<tarvex::Result<FailureText>> QuarnVPNCoreService::ChangeOptions(
    features::settings::model::TarvexConfigOption options) {
  logger().Debug("changing options");
  CoreClient* client = fg();
  if (client == nullptr) {
    logger().Debug("background core is not started yet! the core bridge is not set up");
    co_return FailureText();
  }
  const std::string json = options.ToJson().dump();
  auto reply = co_await client->ChangeQuarnVPNSettings(json);
  if (!reply.ok()) {
    if (reply.status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      logger().Debug("background core is not started yet! " + GrpcErrorText(reply.status));
      co_return FailureText();
    }
    co_return tarvex::Error::New(GrpcErrorText(reply.status));
  }
  if (reply.response.message_type() != qcore::EMPTY) {
    co_return FailureText(qcore::MessageType_Name(reply.response.message_type()) + " " +
                          reply.response.message());
  }
  co_return FailureText();
}

QCoro::Task<tarvex::Result<WarpConfig>> QuarnVPNCoreService::GenerateWarpConfig(
    std::string license_key, std::string access_token, std::string account_id) {
  logger().Debug("generating warp config");
  CoreClient* client = fg();
  if (client == nullptr) co_return tarvex::Error::New("the core bridge is not set up");
  // The client takes the account id before the access token, the reverse of this method's
  // parameters. All three are strings, so the compiler would not notice a swap.
  auto reply = co_await client->GenerateWarpConfig(license_key, account_id, access_token);
  if (!reply.ok()) co_return tarvex::Error::New(GrpcErrorText(reply.status));
  WarpConfig config;
  config.access_token = reply.response.access_token;
  config.account_id = reply.response.account_id;
  config.log = reply.response.log;
  config.wireguard_config = reply.response.config_json;
  co_return config;
}

QCoro::Task<tarvex::Result<FailureText>> QuarnVPNCoreService::SelectOutbound(
    std::string group_tag, std::string outbound_tag) {
  logger().Debug("selecting outbound");
  CoreClient* client = bg();
  // Unlike `ChangeOptions`, a missing client is an error here, since without a core there is
  // nothing to select.
  if (client == nullptr) co_return tarvex::Error::New("the core bridge is not set up");
  auto reply = co_await client->SelectOutbound(group_tag, outbound_tag);
  if (!reply.ok()) {
    logger().Error("error selecting outbound: " + GrpcErrorText(reply.status));
    co_return tarvex::Error::New(GrpcErrorText(reply.status));
  }
  if (reply.response.code() != qcommon::OK) {
    co_return FailureText(qcommon::ResponseCode_Name(reply.response.code()) + " " +
                          reply.response.message());
  }
  co_return FailureText();
}

QCoro::Task<tarvex::Result<FailureText>> QuarnVPNCoreService::UrlTest(std::string group_tag) {
  CoreClient* client = bg();
  // The first two tests are the ones `lifecycle_.Validation` makes, and nothing is awaited in
  // between, so the validation created below is not null.
  if (lifecycle_.stop_in_flight() || !lifecycle_.running() || client == nullptr) {
    co_return FailureText("Validation is inactive");
  }
  // Owned by this coroutine and by the cancel action together, so it stays valid for the call,
  // which gets only a raw pointer, and for a stop that cancels later.
  auto cancellation = std::make_shared<Cancellation>();
  auto validation = lifecycle_.Validation([cancellation] {
    cancellation->Cancel();
    return tarvex::Ok();
  });
  std::weak_ptr<bool> alive = alive_;
  auto reply = co_await client->UrlTest(group_tag, cancellation.get());
  if (!alive.lock()) co_return FailureText();
  // Done before the reply is examined, so that every return below has passed it: a stop in flight
  // awaits this completion and would hang without it.
  lifecycle_.CompleteValidation(validation);
  if (!reply.ok()) {
    // CANCELLED is put down to a disconnect only if the stop really asked for it; otherwise it is
    // reported as any other failed call.
    if (reply.status.error_code() == grpc::StatusCode::CANCELLED && validation &&
        validation->cancel_requested()) {
      co_return FailureText("Validation cancelled during Disconnect");
    }
    logger().Error("error in url test: " + GrpcErrorText(reply.status));
    co_return tarvex::Error::New(GrpcErrorText(reply.status));
  }
  if (reply.response.code() != qcommon::OK) {
    co_return FailureText(SensitiveLog::Text(reply.response.message()));
  }
  co_return FailureText();
}

// The parameters are references, so the caller's strings must outlive the call; both callers await
// it in the same expression.
QCoro::Task<CallResult<qcore::ParseResponse>> QuarnVPNCoreService::ParseOnce(
    const std::string& config_path, const std::optional<std::string>& temp) {
  CoreClient* client = fg();
  if (client == nullptr) {
    CallResult<qcore::ParseResponse> none;
    // A missing client is given the status of a closed channel, so callers handle it on the same
    // path as a failed call.
    none.status = internal::ChannelClosed();
    co_return none;
  }
  co_return co_await client->Parse(config_path, temp);
}

QCoro::Task<tarvex::Result<FailureText>> QuarnVPNCoreService::ValidateConfigByPath(
    std::string config_path, std::string temp_path) {
  auto reply = co_await ParseOnce(config_path, temp_path);
  if (!reply.ok()) {
    // The core may have gone away: set the bridge up again and ask once more.
    (void)co_await Setup();
    // The setup's own answer is ignored, because this second attempt shows whether it helped.
    // There is no third attempt.
    reply = co_await ParseOnce(config_path, temp_path);
    if (!reply.ok()) co_return tarvex::Error::New(GrpcErrorText(reply.status));
  }
  if (reply.response.response_code() != qcommon::OK) {
    co_return FailureText(qcommon::ResponseCode_Name(reply.response.response_code()) + " " +
                          reply.response.message());
  }
  co_return FailureText();
}

QCoro::Task<tarvex::Result<ConfigText>> QuarnVPNCoreService::GenerateFullConfigByPath(
    std::string config_path) {
  // Called without a temporary path and not repeated on failure. Of the result, only `failure` or
  // `content` is filled, depending on the response code.
  auto reply = co_await ParseOnce(config_path, std::nullopt);
  if (!reply.ok()) co_return tarvex::Error::New(GrpcErrorText(reply.status));
  ConfigText out;
  if (reply.response.response_code() != qcommon::OK) {
    out.failure = qcommon::ResponseCode_Name(reply.response.response_code()) + " " +
                  reply.response.message();
  } else {
    out.content = reply.response.content();
  }
  co_return out;
}

void QuarnVPNCoreService::ClearLogs() {
  logger().Debug("clearing logs");
  // Nothing is published: log watchers see the shortened list only with the next message.
  logs_.clear();
}

QCoro::Task<tarvex::Status> QuarnVPNCoreService::CloseBridge() {
  if (auto running = close_) {
    co_await running->done.Wait();
    co_return std::as_const(running->result);
  }
  auto operation = std::make_shared<SharedResult<tarvex::Status>>();
  // Not cleared afterwards, unlike `setup_`: a call made after the close has ended gets the first
  // run's result again.
  close_ = operation;
  operation->result = co_await RunCloseBridge();
  operation->done.Set();
  co_return std::as_const(operation->result);
}

QCoro::Task<tarvex::Status> QuarnVPNCoreService::RunCloseBridge() {
  PrepareForExit();
  FailureText stopped = co_await Stop();
  // A core that did not stop keeps its bridge: the failure is returned before the core interface
  // is asked to close.
  if (stopped) co_return tarvex::Error::New(*stopped);
  listeners_stopped_ = true;
  StopListenSingle();
  co_return co_await core_->CloseBridge();
}

// ---- the named listeners ----

void QuarnVPNCoreService::ListenSingle(
    const std::string& name, std::function<std::unique_ptr<StreamSubscription>(uint64_t)> factory,
    std::function<void()> on_cancel) {
  if (Stopped()) return;
  DropListener(name);
  // Tells successive listeners of one name apart. If listener 4 has been replaced by 5, a late end
  // of 4 calls `DropListener(name, 4)`, which finds 5 and leaves it alone. Dropping without an id
  // removes whichever is there.
  const uint64_t id = ++next_registration_;
  Named named;
  named.id = id;
  named.on_cancel = std::move(on_cancel);
  named.subscription = factory(id);
  named_[name] = std::move(named);
}

void QuarnVPNCoreService::DropListener(const std::string& name, std::optional<uint64_t> id) {
  auto it = named_.find(name);
  if (it == named_.end() || (id && it->second.id != *id)) return;
  // Taken out of the map before it is cancelled, so a callback that drops the same name again
  // finds no entry.
  Named named = std::move(it->second);
  named_.erase(it);
  if (named.subscription) named.subscription->Cancel();
  if (named.on_cancel) named.on_cancel();
}

void QuarnVPNCoreService::StopListenSingle() {
  // The names are collected first because `DropListener` erases from `named_`, which would
  // invalidate the iterator of a direct loop.
  std::vector<std::string> names;
  for (const auto& [name, named] : named_) names.push_back(name);
  for (const auto& name : names) DropListener(name);
}

void QuarnVPNCoreService::StartListeningStatus() {
  CoreClient* client = bg();
  if (client == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  ListenSingle(
      kStatusListener,
      [this, client, alive](uint64_t id) {
        return client->CoreInfoListener(
            [this, alive, id](const qcore::CoreInfoResponse& info) {
              if (!alive.lock()) return;
              logger().Debug("status event [bg]: " + qcore::CoreStates_Name(info.core_state()));
              if (Stopped()) return;
              auto status = CoreStatus::FromCoreInfo(info);
              if (!status.ok()) {
                const std::string error = status.error().message();
                logger().Error("Stream error: " + error);
                // An event that cannot be read is treated like a broken stream: the listener is
                // dropped and a retry scheduled.
                DropListener(kStatusListener, id);
                OnStatusStreamError(error);
                return;
              }
              status_ = *status;
              const auto& latest = status_channel_->latest();
              // Compared with the last published status, so repeated events with the same state do
              // not reach the watchers again.
              if (!latest || *latest != status_) PublishStatus(status_);
              // A good event ends the run of failures, so the next error waits 1 s again.
              ResetBackoff(kStatusListener);
            },
            [this, alive, id](const grpc::Status& end) {
              if (!alive.lock()) return;
              // A clean end means that the core closed the stream, so no retry is scheduled. A
              // status still showing Started is replaced, as no later event would correct it.
              if (end.ok()) {
                logger().Warning("status stream 'bg' completed (core shutdown?)");
                DropListener(kStatusListener, id);
                if (!Stopped() && status_.kind() == CoreStatus::Kind::kStarted) {
                  SetStatus(CoreStatus(), /*publish=*/true);
                }
                return;
              }
              const std::string error = GrpcErrorText(end);
              logger().Error("Stream error: " + error);
              DropListener(kStatusListener, id);
              OnStatusStreamError(error);
            });
      },
      [this] { logger().Warning("status stream 'bg' cancelled"); });
}

void QuarnVPNCoreService::OnStatusStreamError(const std::string& error) {
  logger().Error(std::string("gRPC stream error in '") + kStatusListener + "': " + error);
  // Remembered so that a stop between now and the timer voids the retry. Assigning `retry_timer_`
  // replaces an earlier timer, so at most one retry is pending.
  const uint64_t generation = lifecycle_.generation();
  const std::chrono::seconds delay = NextBackoff(kStatusListener);
  logger().Info(std::string("Retrying '") + kStatusListener + "' in " +
                std::to_string(delay.count()) + "s\u2026");
  std::weak_ptr<bool> alive = alive_;
  retry_timer_ = clock().Start(delay, [this, alive, generation] {
    if (alive.lock()) RetryStatusListener(generation);
  });
}

void QuarnVPNCoreService::RetryStatusListener(uint64_t generation) {
  // An error seen in generation 2 is not retried once a stop has made it 3. With a plain stopped
  // status there is no running core to listen to either.
  if (Stopped() || lifecycle_.stop_in_flight() || lifecycle_.generation() != generation ||
      status_.IsPlainStopped()) {
    return;
  }
  StartListeningStatus();
}

std::chrono::seconds QuarnVPNCoreService::NextBackoff(const std::string& name) {
  int& count = retries_[name];
  const int n = count++;
  // Successive failures wait 1, 2, 4, 8 and 16 s, then 30 s each. The test for 5 comes before the
  // shift because the count keeps growing, and shifting an int that far would be undefined.
  return std::chrono::seconds(n >= 5 ? 30 : std::min(30, 1 << n));
}

void QuarnVPNCoreService::StartListeningLogs(const std::string& prefix) {
  CoreClient* client = prefix == "bg" ? bg() : fg();
  if (client == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  // The prefix gives each client its own name, "fgLogListener" or "bgLogListener", so opening one
  // does not replace the other.
  const std::string name = prefix + "LogListener";
  ListenSingle(name, [this, client, alive, name](uint64_t id) {
    return client->LogListener(
        [this, alive](const qcore::LogMessage& message) {
          if (!alive.lock()) return;
          logs_.push_back(message);
          // One message in and at most one out keeps the list at `kKeptLogs` entries or fewer.
          if (logs_.size() > static_cast<size_t>(kKeptLogs)) logs_.pop_front();
          log_channel_->Publish(logs_);
          const core::logger::Level level = LogLevelOf(message.level());
          const std::string& text = message.message();
          // Logs each line of the message separately: "a\nb" gives two entries, "a" and "b". A
          // trailing newline gives a last empty entry, and an empty message gives a single empty
          // one.
          size_t begin = 0;
          for (;;) {
            const size_t end = text.find('\n', begin);
            logger().Log(level, text.substr(begin, end == std::string::npos ? end : end - begin));
            if (end == std::string::npos) break;
            begin = end + 1;
          }
        },
        [this, alive, name, id](const grpc::Status& end) {
          if (!alive.lock()) return;
          if (!end.ok()) logger().Error("Stream error: " + GrpcErrorText(end));
          // No retry for logs: the stream opens again with the next setup or the next `WatchLogs`.
          DropListener(name, id);
        });
  });
}

// ---- the streams consumers follow ----

std::unique_ptr<Subscription> QuarnVPNCoreService::WatchStatus(
    std::function<void(const CoreStatus&)> on_value) {
  // Opens the shared status stream again, replacing the one that runs; `Add` then replays the
  // latest status to the new watcher.
  StartListeningStatus();
  const uint64_t id = status_channel_->Add(std::move(on_value));
  std::weak_ptr<bool> alive = alive_;
  return std::make_unique<CallbackSubscription>([this, alive, id] {
    if (alive.lock()) status_channel_->Remove(id);
  });
}

std::unique_ptr<Subscription> QuarnVPNCoreService::WatchLogs(
    std::function<void(const std::deque<qcore::LogMessage>&)> on_value,
    std::function<void()> on_end) {
  // The kept messages are delivered first, even when there is no core and the stream ends at once.
  on_value(logs_);
  std::weak_ptr<bool> alive = alive_;
  if (!core_->is_initialized()) {
    logger().Debug("core is not initialized, returning empty log stream");
    return EndedAtOnce(std::move(on_end));
  }
  // With one shared client a second listener would deliver every message twice, so the "bg" one is
  // opened only when the clients differ.
  if (!core_->is_single_channel()) StartListeningLogs("bg");
  StartListeningLogs("fg");
  const uint64_t id = log_channel_->Add(std::move(on_value));
  return std::make_unique<CallbackSubscription>([this, alive, id] {
    if (alive.lock()) log_channel_->Remove(id);
  });
}

std::unique_ptr<Subscription> QuarnVPNCoreService::OpenSessionStream(
    std::function<std::unique_ptr<StreamSubscription>(SessionStream&)> open,
    std::function<void(const grpc::Status&)> on_error, std::function<void()> on_end) {
  // `on_end` is copied here, not moved, because the branch below still needs it.
  auto stream = std::make_unique<SessionStream>(*this, std::move(on_error), on_end);
  if (Stopped() || bg() == nullptr) {
    PostEnd(std::move(on_end), stream->token());
    return stream;
  }
  const uint64_t id = next_session_++;
  // The clean-up map holds a bare pointer while the consumer owns the stream. It stays valid
  // because the stream's destructor takes the entry out.
  SessionStream* raw = stream.get();
  session_cleanups_[id] = [raw] { raw->CancelAndEnd(); };
  stream->Start(id, open(*stream));
  return stream;
}

QCoro::Task<tarvex::Status> QuarnVPNCoreService::RunSessionCleanups() {
  // Copied first, as each clean-up erases its own entry from the map being read.
  std::vector<std::function<void()>> cleanups;
  for (const auto& [id, cleanup] : session_cleanups_) cleanups.push_back(cleanup);
  for (const auto& cleanup : cleanups) cleanup();
  co_return tarvex::Ok();
}

std::unique_ptr<Subscription> QuarnVPNCoreService::WatchGroup(
    std::function<void(std::optional<GroupRow>&)> on_value,
    std::function<void(const grpc::Status&)> on_error, std::function<void()> on_end) {
  logger().Debug("watching group");
  if (!core_->is_initialized()) {
    logger().Debug("core is not initialized, returning empty group stream");
    return EndedAtOnce(std::move(on_end));
  }
  return OpenSessionStream(
      [this, on_value = std::move(on_value)](SessionStream& stream) {
        SessionStream* s = &stream;
        return bg()->OutboundsInfo(
            [s, on_value](GroupListRows& list) {
              if (!s->Delivering()) return;
              // The group of thousands of members is handed on, not copied; a group the
              // receiver leaves in its place (the one it showed until now) goes back to the
              // stream, which reads a later list into its rows.
              std::optional<GroupRow> group;
              // Only the first group of the list is handed on; an empty list reaches the consumer
              // as no group.
              if (!list.items.empty()) group = std::move(list.items.front());
              on_value(group);
              if (group && !list.items.empty()) list.items.front() = std::move(*group);
            },
            [s](const grpc::Status& end) { s->OnInnerEnd(end); });
      },
      std::move(on_error), std::move(on_end));
}

std::unique_ptr<Subscription> QuarnVPNCoreService::WatchActiveGroups(
    std::function<void(const std::vector<GroupRow>&)> on_value,
    std::function<void(const grpc::Status&)> on_error, std::function<void()> on_end) {
  logger().Info("watching active groups");
  if (!core_->is_initialized()) {
    logger().Debug("core is not initialized, returning empty group stream");
    return EndedAtOnce(std::move(on_end));
  }
  // The groups of the last list are shown at once, so a new watcher need not wait for the core's
  // next message.
  on_value(last_active_groups_);
  return OpenSessionStream(
      [this, on_value = std::move(on_value)](SessionStream& stream) {
        SessionStream* s = &stream;
        std::weak_ptr<bool> alive = alive_;
        return bg()->MainOutboundsInfo(
            [this, s, alive, on_value](GroupListRows& list) {
              if (!s->Delivering() || !alive.lock()) return;
              // The kept groups' storage goes back to the stream for its next list.
              last_active_groups_.swap(list.items);
              on_value(last_active_groups_);
            },
            [s](const grpc::Status& end) { s->OnInnerEnd(end); });
      },
      std::move(on_error), std::move(on_end));
}

std::unique_ptr<Subscription> QuarnVPNCoreService::WatchStats(
    std::function<void(const qcore::SystemInfo&)> on_value,
    std::function<void(const grpc::Status&)> on_error, std::function<void()> on_end) {
  logger().Debug("watching stats");
  // Needs no test of its own for a missing core: `OpenSessionStream` posts the end when there is
  // no client.
  return OpenSessionStream(
      [this, on_value = std::move(on_value)](SessionStream& stream) {
        SessionStream* s = &stream;
        return bg()->GetSystemInfo(
            [s, on_value](const qcore::SystemInfo& info) {
              if (s->Delivering()) on_value(info);
            },
            [s](const grpc::Status& end) { s->OnInnerEnd(end); });
      },
      std::move(on_error), std::move(on_end));
}

// ---- the health check ----

void QuarnVPNCoreService::StartHealthCheck() {
  health_timer_.reset();
  // The first check comes a full interval after the start, which gives the core 30 s to settle.
  ArmHealthCheck();
  logger().Info("health check timer started (interval: 30s)");
}

void QuarnVPNCoreService::StopHealthCheck() {
  health_timer_.reset();
  logger().Debug("health check timer stopped");
}

void QuarnVPNCoreService::ArmHealthCheck() {
  std::weak_ptr<bool> alive = alive_;
  health_timer_ = clock().Start(kHealthInterval, [this, alive] {
    if (!alive.lock()) return;
    // Armed again before the tick runs, so that the `StopHealthCheck` of a failed tick removes the
    // new timer and not the one already spent.
    ArmHealthCheck();
    core::logger::RunDetached(HealthCheckTick());
  });
}

QCoro::Task<void> QuarnVPNCoreService::HealthCheckTick() {
  // Checks only a core that is reported as started; a skipped tick leaves the timer running for
  // the next one.
  if (!core_->is_initialized() || lifecycle_.stop_in_flight() || !lifecycle_.running() ||
      status_.kind() != CoreStatus::Kind::kStarted) {
    co_return;
  }
  struct Outcome {
    utils::AsyncEvent done;
    bool got = false;
    grpc::Status error;
    std::unique_ptr<StreamSubscription> call;
    void Finish(grpc::Status status, bool sample) {
      // The sample, the stream's end, the timeout and a stop's cancellation compete, and the first
      // to arrive decides; later ones are ignored.
      if (done.is_set()) return;
      got = sample;
      error = std::move(status);
      done.Set();
    }
  };
  auto outcome = std::make_shared<Outcome>();
  auto validation = lifecycle_.Validation([outcome] {
    if (outcome->call) outcome->call->Cancel();
    // Ends the wait below even if the cancelled call reports nothing more.
    outcome->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the check was cancelled"), false);
    return tarvex::Ok();
  });
  // The outcome owns the call and the call owns these callbacks, so a strong pointer in them would
  // form a cycle that is never freed.
  std::weak_ptr<Outcome> weak_outcome = outcome;
  outcome->call = bg()->GetSystemInfo(
      [weak_outcome](const qcore::SystemInfo&) {
        if (auto o = weak_outcome.lock()) o->Finish(grpc::Status::OK, true);
      },
      [weak_outcome](const grpc::Status& end) {
        auto o = weak_outcome.lock();
        if (!o) return;
        // A stream that closes properly but brought no sample is a failed check as well.
        o->Finish(end.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN,
                                          "the statistics stream ended without a sample")
                           : end,
                  false);
      });
  auto timer = clock().Start(kHealthWait, [weak_outcome] {
    if (auto o = weak_outcome.lock()) {
      o->Finish(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                             "no statistics sample within 5 s"),
                false);
    }
  });
  std::weak_ptr<bool> alive = alive_;
  co_await outcome->done.Wait();
  timer.reset();
  // One sample is enough, so the stream is closed whatever the result was.
  if (outcome->call) outcome->call->Cancel();
  if (!alive.lock()) co_return;
  if (outcome->got) {
    logger().Debug("health check OK");
  } else if (!(validation && validation->cancel_requested() &&
               outcome->error.error_code() == grpc::StatusCode::CANCELLED)) {
    logger().Warning("health check FAILED \u2014 core may be unresponsive: " +
                     GrpcErrorText(outcome->error));
    // The core is shown as stopped and checking ends, without a stop being sent to it. A check
    // that a stop cancelled does not get here.
    SetStatus(CoreStatus(), /*publish=*/true);
    StopHealthCheck();
  }
  // Reached whether the check passed, failed or was cancelled, because a stop may be waiting for
  // this completion.
  lifecycle_.CompleteValidation(validation);
}

}  // namespace app::quarnvpncore
