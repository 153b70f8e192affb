#pragma once

// Setup of the core and the requests of the core service that do not move the lifecycle.
//
//   Status s = Setup(request);          // folders, facade, the mode's server, stored settings
//   ChangeQuarnVPNSettings(settings, /*store=*/true);
//   auto config = GenerateConfig(generate_request);
//
// `Setup` takes no core lock; with mode OLD every call runs every step again, with another mode
// a second call returns at once while that mode's server runs. `ChangeQuarnVPNSettings` always
// starts from fresh defaults and installs the finished record under the core lock, also when
// the overlay failed half way.
//
// Thread safety: every function may be called from any thread.

#include "tarvex/common/error.h"
#include "v2/qcommon/common.pb.h"
#include "v2/qcore/qcore.pb.h"

#include "core/v2/config/build.h"
#include "core/v2/qcore/core.h"

namespace core::v2::qcore {

// This host has no platform interface to give: one is never set.
tarvex::Status Setup(const ::qcore::SetupRequest& request);

// The reply of the service method: OK without calling `Setup` when the mode's server runs;
// else `Setup`, and on failure {FAILED, the error's text} beside the error.
struct SetupReply {
  ::qcommon::Response response;
  tarvex::Status status;
};
SetupReply SetupMethod(const ::qcore::SetupRequest& request);

// Fresh defaults with the settings JSON laid over them, made the current options record. With
// `store` (the service method) a non-empty text is kept in the settings table before it is
// applied, also when it then fails. The reply is always (STOPPED, EMPTY, "").
CoreReply ChangeQuarnVPNSettings(const ::qcore::ChangeQuarnVPNSettingsRequest& request,
                                 bool store);

// The full engine configuration of the profile file at `path`, built with a copy of the current
// options record (the defaults when none is set yet).
tarvex::Result<::qcore::GenerateConfigResponse> GenerateConfig(
    const ::qcore::GenerateConfigRequest& request);

// The profile text (content, else the file temp_path, else the file config_path) converted to
// engine JSON with the current options record; with config_path the result replaces that file,
// readable by its owner only (profiles hold every server's credentials). A conversion or write
// failure replies FAILED with the error's text beside the error; an unreadable input gives the
// error alone.
struct ParseReply {
  ::qcore::ParseResponse response;
  tarvex::Status status;
};
ParseReply Parse(const ::qcore::ParseRequest& request,
                 const config::BuildSettings& settings = config::DefaultBuildSettings());

// A new WARP device (with the licence key when given; an old device named by account id and
// token is removed once the new one exists): its identity, the registration's text and its
// WireGuard credentials.
struct WarpReply {
  ::qcore::WarpGenerationResponse response;
  tarvex::Status status;
};
WarpReply GenerateWarpConfig(const ::qcore::GenerateWarpConfigRequest& request,
                             const config::BuildSettings& settings = config::DefaultBuildSettings());

// Replies at once; a running server of the request's mode is closed on a thread of its own, so
// that the close (which waits for running calls) comes after this reply.
::qcommon::Empty Pause(const ::qcore::PauseRequest* request);

}  // namespace core::v2::qcore
