#pragma once

// The core service: the one engine instance of the process and its lifecycle.
//
//   Setup(setup_request);                                  // once per process (setup.h)
//   ChangeQuarnVPNSettings(settings_request, true);        // before each start
//   auto [reply, status] = StartService(&start_request);   // STOPPED -> STARTING -> STARTED
//   ...
//   Stop();                                                // -> STOPPING -> STOPPED
//
// Every state change is published on the state channel (`CoreInfoObserver`) and logged as
// "<STATE>: <text>", or "<STATE>: <TYPE> <text>" with a message type other than EMPTY. A start
// that fails publishes STOPPED twice: first with UNEXPECTED_ERROR, then with the failure's own
// type. The start and stop of the engine, and the installation of a new options record, run
// under the core lock, one at a time.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/v2/config/quarnvpn_options.h"
#include "tarvex/common/error.h"
#include "tarvex/experimental/facade/facade.h"
#include "tarvex/option/options.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

// A reply beside its error: callers that fail with the error do not deliver the reply.
struct CoreReply {
  ::qcore::CoreInfoResponse response;
  tarvex::Status status;
};

// Publishes and logs one state and makes it the core's state.
::qcore::CoreInfoResponse SetCoreStatus(::qcore::CoreStates state, ::qcore::MessageType type,
                                        std::string_view text);
// The core's state now.
::qcore::CoreStates CurrentCoreState();

// The failure path of a start or stop: logs the error at FATAL, stops and alerts with
// UNEXPECTED_ERROR and returns (STOPPED, `type`, the error's text) with the same error.
CoreReply ErrorWrapper(::qcore::MessageType type, const tarvex::Error& error);
// Puts the desktop proxy back, publishes (STOPPED, `type`, `text`) and closes the engine when
// one runs. Takes no lock of its own.
void StopAndAlert(::qcore::MessageType type, std::string text);

// Starts the engine of the request (may be null: the stored last request is replayed).
CoreReply StartService(const ::qcore::StartRequest* request);
// Stops the engine; with nothing running: (STOPPED, ALREADY_STOPPED) and no error.
CoreReply Stop();
// Stop, then (when the stop succeeded) StartService.
CoreReply Restart(const ::qcore::StartRequest* request);
// Stop, then the gRPC server of `mode` is closed; a failed stop leaves the server.
tarvex::Status Close(::qcore::SetupMode mode);

// The engine options of a request: config_content when not empty, else the file config_path,
// decoded as engine JSON; unless enable_raw_config, passed through the configuration builder
// with a copy of the current options record. A raw configuration keeps its path settings only
// inside the working folder (see `ConfineRawOptions`).
tarvex::Result<tarvex::option::Options> BuildConfig(const ::qcore::StartRequest& request);
// The text as engine options; failure: "decode config: " and the reader's error.
tarvex::Result<tarvex::option::Options> ReadOptions(std::string_view text);
// The path pass of the builder over a whole configuration that skips the builder: program keys
// of tor entries removed, and the file paths of inbounds, outbounds, `log.output`,
// `route.geoip.path`, `route.geosite.path` and local rule sets refused when absolute or when
// they climb with "..".
tarvex::Status ConfineRawOptions(tarvex::option::Options& options);

// The text record `key` of the settings table; the table's error, or "setting <key> is not a
// text".
tarvex::Result<std::string> ReadSetting(std::string_view key);

// The last request that named a profile, kept in the settings table (path, content, name).
tarvex::Status SaveLastStartRequest(const ::qcore::StartRequest& request);
// The request itself when it names a profile; else the stored one with every flag false (the
// first read error, a missing record included, is returned).
tarvex::Result<::qcore::StartRequest> LoadLastStartRequestIfNeeded(
    const ::qcore::StartRequest* request);

// A temporary engine (created, not started) in the facade's folders, logging through the core.
tarvex::Result<std::unique_ptr<tarvex::experimental::facade::BoxService>> NewService(
    tarvex::option::Options options);

// The running engine's options record copy and folders, as `Setup` and the settings left them.
std::optional<config::QuarnVPNOptions> CurrentOptions();
std::string WorkingFolder();
std::string TempFolder();

// The per-user desktop proxy that a start may switch to the mixed inbound and that every stop
// puts back. The preparer sees the built options and may change them (it clears the mixed
// inbound's own system-proxy flag); without one no start switches anything.
class UserProxySession {
 public:
  virtual ~UserProxySession() = default;
  // Points the desktop proxy at 127.0.0.1:`port`.
  virtual tarvex::Status Enable(uint16_t port) = 0;
  // Puts the settings back as they were before `Enable`.
  virtual tarvex::Status Restore() = 0;
};
struct PreparedUserProxy {
  std::unique_ptr<UserProxySession> session;  // null: nothing to switch
  uint16_t port = 0;
};
using UserProxyPreparer =
    std::function<tarvex::Result<PreparedUserProxy>(tarvex::option::Options& options)>;
void SetUserProxyPreparer(UserProxyPreparer preparer);

namespace internal {

// What `Setup` stores.
void SetFolders(std::string working_folder, std::string temp_folder);
// Installs a new options record under the core lock.
void InstallOptions(config::QuarnVPNOptions options);
// Called with every published state, on the publishing thread, before the channel sees it.
void SetStateTap(std::function<void(const ::qcore::CoreInfoResponse&)> tap);
// Runs `fn` under the core lock (the lock of every start and stop).
void WithCoreLock(const std::function<void()>& fn);
// Runs `fn` under the core lock with the running engine (null when none runs).
void WithEngine(const std::function<void(tarvex::experimental::facade::BoxService* engine)>& fn);
// The running engine without the core lock (null when none runs). Holding it keeps a stopped
// engine's objects alive, closed; the holder that lets go last destroys it.
std::shared_ptr<tarvex::experimental::facade::BoxService> RunningEngine();
// A `Close` of a mode's server runs (from its engine stop to the server's close): streams
// that end with the engine end as the server's other streams do.
bool ServerCloseUnderWay();

}  // namespace internal

}  // namespace core::v2::qcore
