/*
 * Brings the core up and answers requests that work on its options record. `Setup` goes through
 * facade, folders, the mode's server, stored settings and services in that order, because later
 * steps use what earlier ones put in place. The shared state is the current options record:
 * `ChangeQuarnVPNSettings` replaces it whole, while `GenerateConfig` and `Parse` work on copies.
 * These two and `Setup` run inside `Guarded`, whose last argument turns an `Error` into the reply.
 */
#include "core/v2/qcore/setup.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/v2/config/build.h"
#include "core/v2/config/parse/parse.h"
#include "core/v2/config/warp.h"
#include "core/v2/config/quarnvpn_options.h"
#include "core/v2/db/table.h"
#include "core/v2/qcommon/app_settings.h"
#include "core/v2/qcommon/build_id.h"
#include "core/v2/qcore/grpc_servers.h"
#include "core/v2/qcore/log.h"
#include "core/v2/qcore/panic_guard.h"
#include "core/v2/qcore/service_manager.h"
#include "core/v2/qcore/user_proxy.h"
#include "tarvex/common/private_file.h"
#include "tarvex/experimental/facade/facade.h"
#include "tarvex/option/options.h"

namespace core::v2::qcore {
namespace {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

std::string Number(::qcore::SetupMode mode) { return std::to_string(static_cast<int>(mode)); }

Status SetupSteps(const ::qcore::SetupRequest& request) {
  // Set ahead of the early return below, so a repeated Setup still changes the debug switch while
  // the mode's server runs.
  SetDebug(request.debug());
  const std::string mode = Number(request.mode());
  Log(::qcore::WARNING, ::qcore::CORE, "Setup(mode=", mode,
      "): platformInterface is nil, keeping existing (existing nil=true)");
  if (GrpcServerRunning(request.mode())) {
    Log(::qcore::WARNING, ::qcore::CORE, "Setup(mode=", mode,
        "): grpcServer already started, returning early");
    return tarvex::Ok();
  }

  tarvex::experimental::facade::SetupSettings settings;
  settings.base_folder = request.base_path();
  settings.working_folder = request.working_dir();
  settings.temp_folder = request.temp_dir();
  settings.start_on_own_task = true;
  TVX_RETURN_IF_ERROR(tarvex::experimental::facade::Setup(settings));
  Log(::qcore::DEBUG, ::qcore::CORE, "facade.Setup success ", request.base_path(), " ",
      request.working_dir(), " ", request.temp_dir(), " ", true);
  Log(::qcore::INFO, ::qcore::CORE, "QuarnVPN core library build ", qcommon::kBuildIdentifier);

  internal::SetFolders(request.working_dir(), request.temp_dir());
  // The folder change affects the whole process and must come before the settings table is read
  // further down, because the tables resolve in the working folder. An empty path keeps the
  // present folder.
  if (!request.working_dir().empty()) (void)::chdir(request.working_dir().c_str());

  Log(::qcore::DEBUG, ::qcore::CORE, "StartGrpcServerByMode ", request.listen(), " ", mode, "\n");
  // Mode OLD gets no server here but still goes on to settings and services. For another mode a
  // failed start returns before the stored settings are applied.
  if (request.mode() != ::qcore::OLD) {
    TVX_RETURN_IF_ERROR(StartGrpcServerByMode(request.listen(), request.mode()));
  }

  auto stored = db::GetTable<qcommon::AppSettings>().Get(std::string(qcommon::kSettingsJsonKey));
  Log(::qcore::DEBUG, ::qcore::CORE, "Settings decoded successfully: ", stored.ok());
  ::qcore::ChangeQuarnVPNSettingsRequest replay;
  // A missing row or a value that is not a string leaves `replay` empty, which makes
  // ChangeQuarnVPNSettings install plain defaults.
  if (stored.ok() && stored->Value.is_string()) {
    replay.set_quarnvpn_settings_json(stored->Value.get<std::string>());
  }
  // Starts in system-proxy mode switch the desktop's proxy settings themselves.
  SetUserProxyPreparer(NativeUserProxyPreparer());
  // False keeps the text just read from being written back to the table. A failed overlay is
  // logged and setup goes on with the record that call installed.
  CoreReply changed = ChangeQuarnVPNSettings(replay, false);
  if (!changed.status.ok()) {
    Log(::qcore::ERROR, ::qcore::CORE, "ChangeQuarnVPNSettings", ": ",
        changed.status.error().message());
  }
  // Services start last, after the options record is installed, and their status is the result of
  // setup.
  return StartServices();
}

}  // namespace

Status Setup(const ::qcore::SetupRequest& request) {
  return Guarded<Status>(
      "setup", [&] { return SetupSteps(request); },
      [](const Error& error) -> Status {
        Log(::qcore::FATAL, ::qcore::CORE, error.message());
        // The calling thread is held for five seconds before the error goes back, so a caller must
        // allow for that delay.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return error;
      });
}

SetupReply SetupMethod(const ::qcore::SetupRequest& request) {
  SetupReply reply;
  reply.response.set_code(::qcommon::OK);
  // Asked here as well as in SetupSteps: returning now also skips SetDebug.
  if (GrpcServerRunning(request.mode())) return reply;
  reply.status = Setup(request);
  if (!reply.status.ok()) {
    reply.response.set_code(::qcommon::FAILED);
    reply.response.set_message(reply.status.error().message());
  }
  return reply;
}

CoreReply ChangeQuarnVPNSettings(const ::qcore::ChangeQuarnVPNSettingsRequest& request,
                                 bool store) {
  config::QuarnVPNOptions options = config::DefaultQuarnVPNOptions();
  Status applied;
  const std::string& text = request.quarnvpn_settings_json();
  // Empty text touches neither the table nor the defaults, so an empty request resets the record
  // in use while the stored text stays for the next Setup.
  if (!text.empty()) {
    if (store) {
      (void)db::GetTable<qcommon::AppSettings>().UpdateInsert(
          qcommon::AppSettings{std::string(qcommon::kSettingsJsonKey), text});
    }
    applied = config::ApplyQuarnVPNOptionsJSON(&options, text);
  }
  // The record is filled in as a local and handed over in one move, so other threads do not see it
  // while the JSON is being laid over it.
  internal::InstallOptions(std::move(options));
  ::qcore::CoreInfoResponse reply;
  reply.set_core_state(::qcore::STOPPED);
  reply.set_message_type(::qcore::EMPTY);
  return {reply, applied};
}

Result<::qcore::GenerateConfigResponse> GenerateConfig(
    const ::qcore::GenerateConfigRequest& request) {
  return Guarded<Result<::qcore::GenerateConfigResponse>>(
      "generateConfig",
      [&]() -> Result<::qcore::GenerateConfigResponse> {
        // The profile is read by its path; the process's folder stays where setup put it, so
        // the settings tables keep resolving in the working folder.
        TVX_ASSIGN_OR_RETURN(auto text, tarvex::option::ReadDocumentFile(request.path()));
        TVX_ASSIGN_OR_RETURN(auto profile, ReadOptions(text));
        // Installing the defaults, rather than just using them here, leaves a record for later
        // calls too; the next line needs one, as it dereferences the result.
        if (!CurrentOptions()) internal::InstallOptions(config::DefaultQuarnVPNOptions());
        config::QuarnVPNOptions options = *CurrentOptions();
        TVX_ASSIGN_OR_RETURN(auto json,
                             config::BuildConfigJson(std::move(options), std::move(profile)));
        ::qcore::GenerateConfigResponse response;
        response.set_config_content(std::move(json));
        return response;
      },
      [](const Error& error) -> Result<::qcore::GenerateConfigResponse> {
        Log(::qcore::FATAL, ::qcore::CONFIG, error.message());
        StopAndAlert(::qcore::UNEXPECTED_ERROR, error.message());
        return error;
      });
}

ParseReply Parse(const ::qcore::ParseRequest& request, const config::BuildSettings& settings) {
  return Guarded<ParseReply>(
      "parse",
      [&]() -> ParseReply {
        ParseReply reply;
        std::string text = request.content();
        if (text.empty()) {
          // The source and the target can differ: with temp_path "a" and config_path "b", the text
          // is read from a and the result is written to b.
          const std::string& path =
              request.temp_path().empty() ? request.config_path() : request.temp_path();
          auto read = tarvex::option::ReadDocumentFile(path);
          if (!read.ok()) {
            reply.status = read.error();
            return reply;
          }
          text = std::move(*read);
        }
        auto fail = [&reply](const Error& error) {
          reply.response.set_response_code(::qcommon::FAILED);
          reply.response.set_message(error.message());
          reply.status = error;
          return reply;
        };
        // ParseConfigContent gets a pointer to this local, so what it changes there ends with the
        // call. Unlike GenerateConfig, nothing is installed when no record is set.
        config::QuarnVPNOptions options = CurrentOptions().value_or(config::DefaultQuarnVPNOptions());
        auto json = config::parse::ParseConfigContent(text, &options, false, settings);
        if (!json.ok()) return fail(json.error());
        // Profiles hold every server's credentials: owner-only, replaced whole.
        if (!request.config_path().empty()) {
          // Written before the JSON is moved into the reply below; a failed write replies without
          // the converted content.
          if (Status written = tarvex::common::WritePrivateFile(request.config_path(), *json);
              !written.ok()) {
            return fail(written.error());
          }
        }
        reply.response.set_response_code(::qcommon::OK);
        reply.response.set_content(std::move(*json));
        return reply;
      },
      [](const Error& error) {
        Log(::qcore::FATAL, ::qcore::CONFIG, error.message());
        StopAndAlert(::qcore::UNEXPECTED_ERROR, error.message());
        return ParseReply{{}, error};
      });
}

WarpReply GenerateWarpConfig(const ::qcore::GenerateWarpConfigRequest& request,
                             const config::BuildSettings& settings) {
  WarpReply reply;
  auto info = config::GenerateWarpInfo(request.license_key(), request.account_id(),
                                       request.access_token(), settings);
  if (!info.ok()) {
    reply.status = info.error();
    return reply;
  }
  auto* account = reply.response.mutable_account();
  // The device id travels as the account id: a later request can hand this pair back to name the
  // old device.
  account->set_account_id(info->identity.device_id);
  account->set_access_token(info->identity.access_token);
  reply.response.set_log(info->info);
  auto* wg = reply.response.mutable_config();
  wg->set_private_key(info->config.private_key);
  wg->set_local_address_ipv4(info->config.local_address_ipv4);
  wg->set_local_address_ipv6(info->config.local_address_ipv6);
  wg->set_peer_public_key(info->config.peer_public_key);
  wg->set_client_id(info->config.client_id);
  return reply;
}

::qcommon::Empty Pause(const ::qcore::PauseRequest* request) {
  if (request == nullptr) return {};
  const ::qcore::SetupMode mode = request->mode();
  if (GrpcServerRunning(mode)) {
    // The mode is captured by value because the request belongs to the caller and may be gone when
    // the detached thread runs.
    std::thread([mode] { CloseGrpcServer(mode); }).detach();
  } else {
    Log(::qcore::WARNING, ::qcore::CORE, "grpcServer already stoped");
  }
  return {};
}

}  // namespace core::v2::qcore
