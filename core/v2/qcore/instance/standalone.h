#pragma once

// The standalone run: the body of the command line's `run` command. It reads a profile from a
// file or an http(s) URL, builds the full engine configuration from it and the options record,
// starts it through the core service, rebuilds and restarts it at the refresh interval that the
// source announces, and stops when the process receives SIGINT or SIGTERM.
//
//   Status s = RunStandalone(options_path, "https://example.com/sub", nullptr);
//
// The run sets the core up in mode GRPC_NORMAL_INSECURE on 127.0.0.1:17078 (base and working
// folder "./", temporary folder "./tmp") and puts a control API on port 16756 (on every address
// when the options allow connections from the local network), guarded by the options' web
// secret or a random one that is never shown.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/v2/config/quarnvpn_options.h"
#include "core/v2/qcommon/request/request.h"
#include "tarvex/common/error.h"

namespace core::v2::qcore::instance {

// The standalone download's User-Agent.
inline constexpr char kStandaloneUserAgent[] =
    "QuarnVPNNext/2.3.1 (windows) like ClashMeta v2ray tarvex";
// The control API of the standalone run.
inline constexpr uint16_t kStandaloneControlPort = 16756;
inline constexpr char kStandaloneListen[] = "127.0.0.1:17078";

struct ConfigResult {
  // After reading, the profile text; after building, the full engine configuration as JSON.
  std::string config;
  // Hours between refreshes; 0: none.
  int64_t refresh_interval = 0;
  std::optional<config::QuarnVPNOptions> options;
};

// Prints "Running in standalone mode", builds and starts the engine (a failed first build
// prints "Error in read and build config <error>" and is returned), refreshes it in the
// background, prints "Waiting for CTRL+C to stop" and waits for SIGINT or SIGTERM; then prints
// "CTRL+C recived-->stopping", ends the refresh and stops the engine (the stop's error is
// returned). `options` may be null (the defaults); an options path replaces it.
tarvex::Status RunStandalone(const std::string& options_path, const std::string& source,
                             const config::QuarnVPNOptions* options);

// The profile of `source`, the options (of the path, else `options`, else the defaults) and the
// configuration built from both.
tarvex::Result<ConfigResult> ReadAndBuildConfig(const std::string& options_path,
                                                const std::string& source,
                                                const config::QuarnVPNOptions* options);

// A source beginning with "http://" or "https://" is downloaded (with the standalone
// User-Agent, any proxy of the environment, up to 10 redirects; its status is not judged) and
// its refresh interval read; anything else is a file path (refresh interval 0). Bodies above
// `request::kMaxFetchBodySize` fail.
tarvex::Result<ConfigResult> ReadConfigContent(const std::string& source);

// Hours from the header profile-update-interval (any case), else from the first trimmed body
// line beginning "//profile-update-interval:" or "#profile-update-interval:"; 0 when neither
// is there. A value that is not a decimal integer fails (with 0).
tarvex::Result<int64_t> ExtractRefreshInterval(const qcommon::request::Header& header,
                                               std::string_view body);

// The engine JSON of `profile_text` with `options`: log output cleared, the experimental
// section replaced by the control API alone, the core set up (see above). Prints "Local
// dashboard ready on port 16756; authentication required".
tarvex::Result<std::string> BuildConfig(std::string_view profile_text,
                                        const config::QuarnVPNOptions& options);

// The refresh task: while the interval is above 0, waits it (hours of `internal::HourUnit`),
// reads and builds again and, when the JSON changed, stops and starts the engine with it. A
// failed rebuild keeps everything for the next turn. Returns when the interval ends up 0 or
// when `stop` is requested.
void UpdateConfigInterval(std::string last_json, int64_t interval_hours,
                          config::QuarnVPNOptions options, const std::string& options_path,
                          const std::string& source, std::stop_token stop);

// A settings JSON file read into an empty record: no defaults, so an absent key leaves its
// field empty, false or 0; WARP's wireguard-config texts decoded as well.
tarvex::Result<config::QuarnVPNOptions> ReadQuarnVPNOptionsAt(const std::string& path);

namespace internal {
// The length of one refresh "hour" (tests shorten it).
std::chrono::milliseconds HourUnit();
void SetHourUnit(std::chrono::milliseconds unit);
}  // namespace internal

}  // namespace core::v2::qcore::instance
