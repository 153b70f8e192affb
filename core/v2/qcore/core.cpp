/*
 * Holds the process's one engine in a shared record and takes it through start, stop, restart and
 * close. The core lock is held for the whole of a start or stop; `fields_mu` is taken briefly
 * inside it, or alone by readers that must not wait for a start, and the core lock is never
 * requested while `fields_mu` is held. A start resolves the request, builds and checks the
 * options, creates the engine and records it only once it runs. Failures inside a start go through
 * ErrorWrapper, which undoes what the record holds and ends at STOPPED.
 */
#include "core/v2/qcore/core.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/v2/config/build.h"
#include "core/v2/config/parse/parse.h"
#include "core/v2/db/table.h"
#include "core/v2/qcommon/app_settings.h"
#include "core/v2/qcore/grpc_servers.h"
#include "core/v2/qcore/log.h"
#include "core/v2/qcore/observer.h"
#include "core/v2/qcore/panic_guard.h"
#include "core/v2/qcore/platform_helper.h"
#include "core/v2/qcore/service_manager.h"
#include "core/v2/qcore/urltest_diagnostics.h"
#include "core/v2/qcore/user_proxy.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/log/std_logger.h"
#include "tarvex/option/codec.h"

namespace core::v2::qcore {
namespace {

using ::qcore::CoreInfoResponse;
using ::qcore::CoreStates;
using ::qcore::MessageType;
using ::qcore::StartRequest;
using tarvex::Error;
using tarvex::Result;
using tarvex::Status;
using tarvex::experimental::facade::BoxService;

// Returned when the built options hold an inbound of type "tun"; it becomes both the reply's
// message and the error.
constexpr char kTunRefused[] =
    "This system-proxy release does not include Windows TUN; select system-proxy mode";
constexpr char kMainServiceName[] = "quarnvpnMainServiceManager";

// The process-wide core record.
struct CoreInstance {
  // The core lock: starts, stops and the installation of a new options record.
  std::mutex lock;
  // Changed under the core lock and `fields_mu`; read under either.
  std::shared_ptr<BoxService> engine;
  // Set once a start has switched the proxy and cleared by a successful restore; null means there
  // is nothing to put back.
  std::unique_ptr<UserProxySession> user_proxy;
  // Atomic so that CurrentCoreState needs neither mutex, even while a start holds the core lock.
  std::atomic<CoreStates> state{::qcore::STOPPED};

  // Guarded by `fields_mu` (read without the core lock by status and configuration requests).
  std::mutex fields_mu;
  // Empty until InstallOptions runs; BuildConfig then falls back to the default options.
  std::optional<config::QuarnVPNOptions> options;
  std::string working_folder;
  std::string temp_folder;
  UserProxyPreparer user_proxy_preparer;
  std::function<void(const CoreInfoResponse&)> state_tap;
  // Closes of a mode's server under way (their engine stop included).
  std::atomic<int> server_closes{0};
};

// The record is allocated on first use and not destroyed at process exit, so a thread that still
// runs then does not meet a destroyed mutex.
CoreInstance& Core() {
  static auto* core = new CoreInstance();
  return *core;
}

// Under the core lock.
void SetEngine(std::shared_ptr<BoxService> engine) {
  // RunningEngine reads the pointer under `fields_mu` alone, so the core lock is not enough here.
  // Replacing the pointer drops the old reference inside this lock: if that was the last one, the
  // engine's destructor runs here and must not need `fields_mu`.
  std::lock_guard lock(Core().fields_mu);
  Core().engine = std::move(engine);
}

// Forwards the engine's start and close of the main-service hook to the registered services.
class MainServiceHook final : public tarvex::adapter::Service {
 public:
  Status Start() override { return OnMainServiceStart(); }
  Status Close() override { return OnMainServiceClose(); }
};

// Hands out a copy, so that the preparer runs without `fields_mu` and may itself ask for the
// folders or the current options.
UserProxyPreparer Preparer() {
  std::lock_guard lock(Core().fields_mu);
  return Core().user_proxy_preparer;
}

// Restores the desktop proxy of the last start, if any; the session stays for a retry when the
// restore fails.
Status RestoreUserProxy() {
  // May be called repeatedly: after a success the session is gone and further calls return ok. A
  // stop that fails later relies on this, as StopLocked and then StopAndAlert both come here.
  auto& core = Core();
  if (!core.user_proxy) return tarvex::Ok();
  Status restored = core.user_proxy->Restore();
  if (restored.ok()) core.user_proxy.reset();
  return restored;
}

// The engine as the start order sees it.
class EngineCore final : public ProxyCore {
 public:
  explicit EngineCore(BoxService& engine) : engine_(engine) {}
  Status Start() override { return engine_.Start(); }
  Status Close() override { return engine_.Close(); }

 private:
  // Borrowed: StartLocked owns the engine for as long as this wrapper lives.
  BoxService& engine_;
};

// Starts the engine, the helper when a tunnel is asked for, and the desktop proxy switch when a
// session was prepared; undoes its own steps when one fails. The switched session is kept for
// the stop.
Status StartEngine(BoxService& engine, PreparedUserProxy& proxy) {
  EngineCore core(engine);
  // The session is only lent here, and is null when no proxy is to be switched.
  TVX_RETURN_IF_ERROR(StartWithPlatformHelper(core, proxy.session.get(), proxy.port));
  // Ownership moves to the core record only after everything has started. On a failure the session
  // stays with the caller's `proxy`, so ErrorWrapper finds no session of this start to restore.
  if (proxy.session) Core().user_proxy = std::move(proxy.session);
  return tarvex::Ok();
}

// Body of StartService, under the core lock.
CoreReply StartLocked(const StartRequest* given) {
  // A start in any state but STOPPED takes the failure path, which also closes the recorded
  // engine: calling it while STARTED ends at STOPPED, not with the old engine still running.
  if (CurrentCoreState() != ::qcore::STOPPED) {
    return ErrorWrapper(::qcore::ALREADY_STARTED, Error::New("instance already started"));
  }
  // The check above and this change both happen under the core lock, so two starts cannot both
  // find STOPPED.
  SetCoreStatus(::qcore::STARTING, ::qcore::EMPTY, "");

  auto request = LoadLastStartRequestIfNeeded(given);
  if (!request.ok()) return ErrorWrapper(::qcore::ERROR_BUILDING_CONFIG, request.error());
  auto options = BuildConfig(*request);
  // The request is saved just below only once its options have been built, so one that cannot be
  // built does not replace the stored one. A failed save does not stop the start.
  if (!options.ok()) return ErrorWrapper(::qcore::ERROR_BUILDING_CONFIG, options.error());
  (void)SaveLastStartRequest(*request);

  Log(::qcore::DEBUG, ::qcore::CORE, "Main Service pre start");
  if (Status hooked = OnMainServicePreStart(*options); !hooked.ok()) {
    return ErrorWrapper(::qcore::ERROR_EXTENSION, hooked.error());
  }
  // Placed after the pre-start hook, so the inbounds are checked as that hook left them.
  for (const auto& inbound : options->inbounds) {
    if (inbound.type == "tun") {
      return ErrorWrapper(::qcore::START_SERVICE, Error::New(kTunRefused));
    }
  }
  PreparedUserProxy proxy;
  // Without a preparer `proxy` keeps its null session and port 0, and StartEngine switches
  // nothing. The preparer may change the options, so it has to run before they are saved, logged
  // and given to the engine.
  if (auto preparer = Preparer()) {
    auto prepared = preparer(*options);
    if (!prepared.ok()) return ErrorWrapper(::qcore::START_SERVICE, prepared.error());
    proxy = std::move(*prepared);
  }

  // The file holds every server's credentials: owner-only, written whole.
  const std::string path = WorkingFolder() + "/data/current-config.json";
  Log(::qcore::DEBUG, ::qcore::CORE, "Saving config to ", path);
  (void)config::parse::SaveCurrentConfig(path, *options);
  auto json = config::parse::ToJson(*options);
  if (!json.ok()) return ErrorWrapper(::qcore::ERROR_BUILDING_CONFIG, json.error());
  Log(::qcore::INFO, ::qcore::CORE, "Current Config is:\n", *json);

  Log(::qcore::WARNING, ::qcore::CORE,
      "StartService: globalPlatformInterface is NIL — TUN will try direct syscall (will fail on "
      "Android without root!)");
  // The flag is inverted: a replayed request has disable_memory_limit false, so the limit is set
  // to true.
  tarvex::experimental::facade::SetMemoryLimit(!request->disable_memory_limit());

  tarvex::box::BoxOptions box_options;
  // The options are moved out here; whatever reads them has to stand above this line.
  box_options.options = std::move(*options);
  box_options.platform_log_writer = std::make_shared<LogInterface>();
  auto engine = tarvex::experimental::facade::NewQService(std::move(box_options));
  if (!engine.ok()) return ErrorWrapper(::qcore::CREATE_SERVICE, engine.error());
  std::unique_ptr<BoxService> instance = std::move(*engine);

  // Needs the created engine, because the log level is taken from its instance.
  Status diagnostics = ConfigureURLTestDiagnostics(WorkingFolder() + "/logs",
                                                   instance->GetInstance()->DiagnosticLogLevel());
  // The engine is not in the core record yet, so ErrorWrapper cannot reach it and it has to be
  // closed here.
  if (!diagnostics.ok()) {
    (void)instance->Close();
    return ErrorWrapper(::qcore::CREATE_SERVICE, diagnostics.error());
  }

  Log(::qcore::DEBUG, ::qcore::CORE, "Stating Service with delay ?", request->delay_start());
  // The second passes with the core lock held, so a Stop or InstallOptions from another thread
  // waits for it.
  if (request->delay_start()) std::this_thread::sleep_for(std::chrono::seconds(1));

  // Added before StartEngine, so that the hook is in place when the engine starts.
  instance->GetInstance()->AddPostService(kMainServiceName, std::make_shared<MainServiceHook>());
  if (Status started = StartEngine(*instance, proxy); !started.ok()) {
    return ErrorWrapper(::qcore::START_SERVICE, started.error());
  }
  // Recorded before STARTED is published: whoever reacts to that state already gets the engine
  // from RunningEngine.
  SetEngine(std::move(instance));
  return {SetCoreStatus(::qcore::STARTED, ::qcore::EMPTY, ""), tarvex::Ok()};
}

// Body of Stop, under the core lock.
CoreReply StopLocked() {
  auto& core = Core();
  SetCoreStatus(::qcore::STOPPING, ::qcore::EMPTY, "");
  // The desktop proxy goes back first, while the engine still serves its port. If that fails the
  // stop is given up: helper and engine are left alone, the state returns to STARTED, and a later
  // Stop can try again with the kept session.
  if (Status restored = RestoreUserProxy(); !restored.ok()) {
    return {SetCoreStatus(::qcore::STARTED, ::qcore::UNEXPECTED_ERROR, restored.error().message()),
            restored};
  }
  // A failure here is only remembered, so that the engine is still closed below.
  Status helper = StopPlatformHelper();
  if (!core.engine) {
    if (!helper.ok()) return ErrorWrapper(::qcore::UNEXPECTED_ERROR, helper.error());
    return {SetCoreStatus(::qcore::STOPPED, ::qcore::ALREADY_STOPPED, ""), {}};
  }
  Status closed = core.engine->Close();
  // Cleared even when Close failed, so the ErrorWrapper call below does not close the same engine
  // a second time.
  SetEngine(nullptr);
  if (!helper.ok() || !closed.ok()) {
    // Both failures are reported together; a side that succeeded contributes an empty Error.
    const Error joined = JoinErrorLines(helper.ok() ? Error() : helper.error(),
                                        closed.ok() ? Error() : closed.error());
    return ErrorWrapper(::qcore::UNEXPECTED_ERROR, joined);
  }
  return {SetCoreStatus(::qcore::STOPPED, ::qcore::EMPTY, ""), tarvex::Ok()};
}

CoreReply PanicReply(const Error& error) { return ErrorWrapper(::qcore::UNEXPECTED_ERROR, error); }

}  // namespace

CoreInfoResponse SetCoreStatus(CoreStates state, MessageType type, std::string_view text) {
  if (type != ::qcore::EMPTY) {
    Log(::qcore::INFO, ::qcore::CORE, EnumText(state), ": ", EnumText(type), " ", text);
  } else {
    Log(::qcore::INFO, ::qcore::CORE, EnumText(state), ": ", text);
  }
  // Stored before anyone is told, so a tap or subscriber that calls CurrentCoreState does not read
  // the state before this one.
  Core().state.store(state);
  CoreInfoResponse response;
  response.set_core_state(state);
  response.set_message_type(type);
  response.set_message(std::string(text));
  std::function<void(const CoreInfoResponse&)> tap;
  {
    std::lock_guard lock(Core().fields_mu);
    // Copied so that the tap runs without `fields_mu` and may call readers such as WorkingFolder.
    // Starts and stops publish with the core lock held, so a tap must not call Stop,
    // InstallOptions or WithCoreLock on this thread: the mutex is not recursive.
    tap = Core().state_tap;
  }
  if (tap) tap(response);
  CoreInfoObserver().Publish(response);
  return response;
}

CoreStates CurrentCoreState() { return Core().state.load(); }

CoreReply ErrorWrapper(MessageType type, const Error& error) {
  Log(::qcore::FATAL, ::qcore::CORE, error.message());
  // A request whose build fails thus publishes STARTING, STOPPED with UNEXPECTED_ERROR, then
  // STOPPED with ERROR_BUILDING_CONFIG. Text that StopAndAlert adds about a failed restore appears
  // only in the middle one.
  StopAndAlert(::qcore::UNEXPECTED_ERROR, error.message());
  return {SetCoreStatus(::qcore::STOPPED, type, error.message()), error};
}

void StopAndAlert(MessageType type, std::string text) {
  auto& core = Core();
  (void)StopPlatformHelper();
  if (Status restored = RestoreUserProxy(); !restored.ok()) {
    Log(::qcore::FATAL, ::qcore::CORE, restored.error().message());
    // `text` is this function's own copy: with "a" as the cause and "b" from the restore, the
    // alert reads "a; b".
    text += "; " + restored.error().message();
  }
  // STOPPED is published before the engine is closed. A caller that holds the core lock thereby
  // keeps a new start out until the close is done.
  SetCoreStatus(::qcore::STOPPED, type, text);
  if (core.engine) {
    (void)core.engine->Close();
    SetEngine(nullptr);
  }
}

CoreReply StartService(const StartRequest* request) {
  return Guarded<CoreReply>(
      "startmobile",
      [&] {
        std::lock_guard lock(Core().lock);
        return StartLocked(request);
      },
      PanicReply);
}

CoreReply Stop() {
  return Guarded<CoreReply>(
      "stop",
      [] {
        std::lock_guard lock(Core().lock);
        return StopLocked();
      },
      PanicReply);
}

// Takes no lock itself, since Stop and StartService each take the core lock. Another thread's
// start can come in between, and StartService then fails with ALREADY_STARTED. With nothing
// running the stop counts as a success, so the start still follows.
CoreReply Restart(const StartRequest* request) {
  return Guarded<CoreReply>(
      "startmobile",
      [&] {
        tarvex::log::Debug("[Service] Restarting");
        CoreReply stopped = Stop();
        if (!stopped.status.ok()) return stopped;
        return StartService(request);
      },
      PanicReply);
}

Status Close(::qcore::SetupMode mode) {
  return Guarded<Status>(
      "close",
      [&]() -> Status {
        tarvex::log::Debug("[Service] Closing");
        // Until the server has closed: streams that end with the engine end as its others do.
        struct Closing {
          // A count and not a flag, so overlapping Close calls do not end each other's mark; the
          // destructor lowers it on every return, a failed stop included.
          Closing() { Core().server_closes.fetch_add(1); }
          ~Closing() { Core().server_closes.fetch_sub(1); }
        } closing;
        CoreReply stopped = Stop();
        if (!stopped.status.ok()) return stopped.status;
        {
          // Stop has released the core lock, so it is taken again for the helper. It ends with
          // this block, and CloseGrpcServer runs without it.
          std::lock_guard lock(Core().lock);
          TVX_RETURN_IF_ERROR(ClosePlatformHelper());
        }
        CloseGrpcServer(mode);
        return tarvex::Ok();
      },
      [](const Error& error) -> Status {
        Log(::qcore::FATAL, ::qcore::CORE, error.message());
        StopAndAlert(::qcore::UNEXPECTED_ERROR, error.message());
        return error;
      });
}

Result<std::string> ReadSetting(std::string_view key) {
  auto record = db::GetTable<qcommon::AppSettings>().Get(std::string(key));
  if (!record.ok()) return record.error();
  if (!record->Value.is_string()) {
    return Error::New("setting " + std::string(key) + " is not a text");
  }
  return record->Value.get<std::string>();
}

Result<tarvex::option::Options> ReadOptions(std::string_view text) {
  auto options = tarvex::option::ParseOptions(text);
  if (!options.ok()) return Error::Wrap("decode config", options.error());
  return options;
}

Status ConfineRawOptions(tarvex::option::Options& options) {
  // Each entry is checked in its JSON form, which lets one lambda serve inbounds and outbounds of
  // every type.
  auto confine = [](auto& entries, std::string_view kind) -> Status {
    for (auto& entry : entries) {
      auto fail = [&](const Error& cause) {
        // An outbound of type "tor" tagged "t" gives the prefix "outbound[t][tor]".
        return Error::Wrap(std::string(kind) + "[" + entry.tag + "][" + entry.type + "]", cause);
      };
      auto object = entry.MarshalJSON();
      if (!object.ok()) return fail(object.error());
      bool dropped = false;
      if (Status s = config::ConfineProfileEntry(*object, &dropped); !s.ok()) return fail(s.error());
      // When no key was removed the entry stays as it is; only a shortened object is read back,
      // into a fresh value that replaces the entry once the reading has succeeded.
      if (!dropped) continue;
      std::decay_t<decltype(entry)> read{};
      tarvex::option::JsonPath path;
      if (Status s = tarvex::option::ReadValue(*object, read, path); !s.ok()) return fail(s.error());
      entry = std::move(read);
    }
    return tarvex::Ok();
  };
  TVX_RETURN_IF_ERROR(confine(options.inbounds, "inbound"));
  TVX_RETURN_IF_ERROR(confine(options.outbounds, "outbound"));
  if (options.log) TVX_RETURN_IF_ERROR(config::ConfineProfilePath("log.output", options.log->output));
  // An absent section has no paths to check.
  if (options.route) {
    const auto& route = *options.route;
    if (route.geoip) TVX_RETURN_IF_ERROR(config::ConfineProfilePath("route.geoip.path", route.geoip->path));
    if (route.geosite) {
      TVX_RETURN_IF_ERROR(config::ConfineProfilePath("route.geosite.path", route.geosite->path));
    }
    for (const auto& rule_set : route.rule_set) {
      TVX_RETURN_IF_ERROR(config::ConfineProfilePath("route.rule_set[" + rule_set.tag + "].path",
                                                     rule_set.local_options.path));
    }
  }
  return tarvex::Ok();
}

Result<tarvex::option::Options> BuildConfig(const StartRequest& request) {
  Log(::qcore::DEBUG, ::qcore::CORE, "Building Config...");
  std::string text = request.config_content();
  if (text.empty()) {
    TVX_ASSIGN_OR_RETURN(text, tarvex::option::ReadDocumentFile(request.config_path()));
  }
  Log(::qcore::DEBUG, ::qcore::CORE, "Parsing Config... ");
  TVX_ASSIGN_OR_RETURN(auto options, ReadOptions(text));
  Log(::qcore::DEBUG, ::qcore::CORE, "Parsed");
  // Raw options return here, so the current options record has no influence on them.
  if (request.enable_raw_config()) {
    TVX_RETURN_IF_ERROR(ConfineRawOptions(options));
    return options;
  }
  // Works on a copy, so a record installed during the build does not affect it.
  config::QuarnVPNOptions current = CurrentOptions().value_or(config::DefaultQuarnVPNOptions());
  return config::BuildConfig(std::move(current), std::move(options));
}

Status SaveLastStartRequest(const StartRequest& request) {
  // A request that names no profile leaves the stored one alone. Otherwise path and content are
  // both written, even when empty: after a start by content, a start by path stores content "", so
  // a replay reads the file and not the old text.
  if (request.config_content().empty() && request.config_path().empty()) return tarvex::Ok();
  return db::GetTable<qcommon::AppSettings>().UpdateInsert(
      qcommon::AppSettings{std::string(qcommon::kLastStartRequestPathKey), request.config_path()},
      qcommon::AppSettings{std::string(qcommon::kLastStartRequestContentKey),
                           request.config_content()},
      qcommon::AppSettings{std::string(qcommon::kLastStartRequestNameKey), request.config_name()});
}

Result<StartRequest> LoadLastStartRequestIfNeeded(const StartRequest* request) {
  if (request != nullptr &&
      (!request->config_content().empty() || !request->config_path().empty())) {
    return *request;
  }
  // Only three texts are stored, so a start made with enable_raw_config is replayed through the
  // configuration builder.
  StartRequest stored;
  TVX_ASSIGN_OR_RETURN(auto path, ReadSetting(qcommon::kLastStartRequestPathKey));
  TVX_ASSIGN_OR_RETURN(auto content, ReadSetting(qcommon::kLastStartRequestContentKey));
  TVX_ASSIGN_OR_RETURN(auto name, ReadSetting(qcommon::kLastStartRequestNameKey));
  stored.set_config_path(std::move(path));
  stored.set_config_content(std::move(content));
  stored.set_config_name(std::move(name));
  return stored;
}

// The engine is not entered in the core record: Stop does not reach it, and the caller owns it.
Result<std::unique_ptr<BoxService>> NewService(tarvex::option::Options options) {
  tarvex::box::BoxOptions box_options;
  box_options.options = std::move(options);
  box_options.platform_log_writer = std::make_shared<LogInterface>();
  return tarvex::experimental::facade::NewQService(std::move(box_options));
}

std::optional<config::QuarnVPNOptions> CurrentOptions() {
  std::lock_guard lock(Core().fields_mu);
  return Core().options;
}

std::string WorkingFolder() {
  std::lock_guard lock(Core().fields_mu);
  return Core().working_folder;
}

std::string TempFolder() {
  std::lock_guard lock(Core().fields_mu);
  return Core().temp_folder;
}

void SetUserProxyPreparer(UserProxyPreparer preparer) {
  std::lock_guard lock(Core().fields_mu);
  Core().user_proxy_preparer = std::move(preparer);
}

namespace internal {

void SetFolders(std::string working_folder, std::string temp_folder) {
  std::lock_guard lock(Core().fields_mu);
  Core().working_folder = std::move(working_folder);
  Core().temp_folder = std::move(temp_folder);
}

void InstallOptions(config::QuarnVPNOptions options) {
  // Waits for a start or stop under way, so the record does not change in the middle of one; the
  // core lock comes before `fields_mu`, as elsewhere.
  std::lock_guard core_lock(Core().lock);
  std::lock_guard lock(Core().fields_mu);
  Core().options = std::move(options);
}

void SetStateTap(std::function<void(const CoreInfoResponse&)> tap) {
  std::lock_guard lock(Core().fields_mu);
  Core().state_tap = std::move(tap);
}

void WithCoreLock(const std::function<void()>& fn) {
  std::lock_guard core_lock(Core().lock);
  // `fn` must not call StartService, Stop, InstallOptions or WithEngine, which would wait for the
  // lock this thread holds.
  fn();
}

void WithEngine(const std::function<void(BoxService* engine)>& fn) {
  std::lock_guard core_lock(Core().lock);
  // The raw pointer is good only during `fn`; to keep the engine longer, take the shared one from
  // RunningEngine.
  fn(Core().engine.get());
}

std::shared_ptr<BoxService> RunningEngine() {
  std::lock_guard lock(Core().fields_mu);
  return Core().engine;
}

bool ServerCloseUnderWay() { return Core().server_closes.load() > 0; }

}  // namespace internal

}  // namespace core::v2::qcore
