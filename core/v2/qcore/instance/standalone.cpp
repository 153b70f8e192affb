/*
 * Turns a profile source into a running engine and keeps it current until a signal arrives.
 * RunStandalone builds once through ReadAndBuildConfig, which reads the source, picks the options
 * and calls BuildConfig, then starts the engine and hands copies of the result to a refresh
 * thread. That thread repeats the same build in UpdateConfigInterval and restarts the engine when
 * the JSON differs. The refresh thread must be joined before the final Stop, as both of them start
 * or stop the same engine.
 */
#include "core/v2/qcore/instance/standalone.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "core/v2/config/build.h"
#include "core/v2/config/parse/parse.h"
#include "core/v2/qcommon/request/text.h"
#include "core/v2/qcore/core.h"
#include "core/v2/qcore/local_server.h"
#include "core/v2/qcore/setup.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore::instance {

namespace asio = boost::asio;
namespace request = core::v2::qcommon::request;
using config::PrintStdout;
using request::TrimSpace;
using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

namespace {

// The standalone download has no limit of its own in the command line's history; a server that
// never finishes would hold the run (and its refresh) for good, so the whole exchange is bounded.
constexpr auto kStandaloneDownloadTimeout = std::chrono::seconds(60);

// Atomic because the refresh thread reads it while another thread may set it. It is read once per
// wait, so a new value counts from the next wait on.
std::atomic<int64_t> hour_unit_ms{std::chrono::milliseconds(std::chrono::hours(1)).count()};

// A decimal integer with an optional sign, the whole text.
Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus sign, so one plus is removed by hand; a second
  // one, as in "++5", is refused below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The syntax check comes before the range check and needs the whole text consumed: "12h" yields
  // 12 with `end` at the "h" and is therefore an error, not 12.
  if (digits.empty() || digits.front() == '+' || ec == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    return Error::New("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return Error::New("parsing \"" + std::string(text) + "\": value out of range");
  }
  return value;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error::FromCode(std::error_code(errno, std::generic_category()),
                           "open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file is no error: inserting nothing sets the fail bit of `out`, not the bad bit of
  // `in`, and the result is an empty string.
  if (in.bad()) return Error::New("read " + path + ": read error");
  return std::move(out).str();
}

// Sets `field` and everything below it to the empty value of its kind.
struct Clear {
  template <class T>
  void operator()(std::string_view, T& field) {
    // A type with its own Fields method is visited member by member with this same visitor;
    // anything else is a leaf and is overwritten with T{}, such as "" for a string or 0 for a
    // number.
    if constexpr (requires { field.Fields(*this); }) {
      field.Fields(*this);
    } else {
      field = T{};
    }
  }
  template <class T>
  void Embed(T& group) {
    group.Fields(*this);
  }
};

::qcore::StartRequest RawStartRequest(const std::string& json) {
  ::qcore::StartRequest request;
  request.set_config_content(json);
  request.set_enable_raw_config(true);
  return request;
}

}  // namespace

namespace internal {

std::chrono::milliseconds HourUnit() { return std::chrono::milliseconds(hour_unit_ms.load()); }

void SetHourUnit(std::chrono::milliseconds unit) { hour_unit_ms.store(unit.count()); }

}  // namespace internal

Result<int64_t> ExtractRefreshInterval(const request::Header& header, std::string_view body) {
  for (const auto& [name, values] : header) {
    if (request::CanonicalHeaderKey(name) != "Profile-Update-Interval") continue;
    // An empty value ends the header search and leaves the decision to the body. A value that is
    // present but malformed returns an error below, without a look at the body.
    if (values.empty() || values.front().empty()) break;
    auto hours = ParseDecimal(values.front());
    if (!hours.ok()) {
      return Error::Wrap("failed to parse refresh interval from header", hours.error());
    }
    return *hours;
  }
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    // The last line may lack a newline; `end` then becomes the body size, and `start` moves past
    // it, which ends the loop.
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = TrimSpace(body.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("//profile-update-interval:") &&
        !line.starts_with("#profile-update-interval:")) {
      continue;
    }
    // The first colon in the line is the marker's own, so the number is what follows it:
    // "#profile-update-interval: 6" leaves " 6", trimmed to "6". The first marked line decides,
    // and later ones are not read.
    auto hours = ParseDecimal(TrimSpace(line.substr(line.find(':') + 1)));
    if (!hours.ok()) {
      return Error::Wrap("failed to parse refresh interval from body", hours.error());
    }
    return *hours;
  }
  return int64_t{0};
}

Result<ConfigResult> ReadConfigContent(const std::string& source) {
  ConfigResult result;
  if (!source.starts_with("http://") && !source.starts_with("https://")) {
    auto text = ReadFile(source);
    if (!text.ok()) return Error::Wrap("failed to read config file", text.error());
    result.config = std::move(*text);
    return result;
  }
  // The URL is checked before any request is made, so a malformed one is reported as a request
  // that could not be created, not as a failed download.
  if (auto url = boost::urls::parse_uri(source); !url) {
    Error error = Error::New("parse \"" + source + "\": " + url.error().message());
    PrintStdout("Error creating request: " + error.message() + "\n");
    return error;
  }
  request::FetchOptions options;
  options.route = request::Route::kEnvironment;
  options.timeout = kStandaloneDownloadTimeout;
  options.headers.push_back({"User-Agent", kStandaloneUserAgent});
  tarvex::common::httpclient::Progress progress;
  options.progress = &progress;
  auto response = request::Fetch("GET", source, options);
  // A status other than 0 means that the response had begun, so the failure belongs to the body;
  // otherwise the request itself failed and its error is returned unwrapped.
  if (!response.ok() && progress.status != 0) {
    return Error::Wrap("failed to read config body", response.error());
  }
  if (!response.ok()) {
    PrintStdout("Error making GET request: " + response.error().message() + "\n");
    return response.error();
  }
  // A malformed interval counts as 0 here: the profile is still used, just without refreshes. This
  // has to come before the body is moved into the result.
  result.refresh_interval = ExtractRefreshInterval(response->header, response->body).value_or(0);
  PrintStdout("Refresh interval: " + std::to_string(result.refresh_interval) + "\n");
  result.config = std::move(response->body);
  return result;
}

Result<std::string> BuildConfig(std::string_view profile_text,
                                const config::QuarnVPNOptions& options) {
  auto json = config::parse::ParseConfigContent(profile_text, &options, false);
  if (!json.ok()) return Error::Wrap("failed to parse config content", json.error());
  TVX_ASSIGN_OR_RETURN(auto profile, tarvex::option::ParseOptions(*json));
  auto built = config::BuildConfig(options, std::move(profile));
  if (!built.ok()) return Error::Wrap("failed to build config", built.error());

  if (built->log) built->log->output.clear();
  tarvex::option::ClashAPIOptions api;
  api.external_controller =
      std::string(options.route.allow_connection_from_lan ? "0.0.0.0" : "127.0.0.1") + ":" +
      std::to_string(kStandaloneControlPort);
  api.external_ui = "webui";
  api.secret = options.clash_api_secret;
  // The control API gets a secret in either case: the one from the options, or 16 random
  // characters when that is empty. If the random string cannot be made, the build fails.
  if (api.secret.empty()) {
    TVX_ASSIGN_OR_RETURN(api.secret,
                         config::GenerateRandomString(16, config::DefaultBuildSettings()));
  }
  built->experimental = tarvex::option::ExperimentalOptions{};
  built->experimental->clash_api = std::move(api);
  PrintStdout("Local dashboard ready on port " + std::to_string(kStandaloneControlPort) +
              "; authentication required\n");

  ::qcore::SetupRequest setup;
  setup.set_base_path("./");
  setup.set_working_dir("./");
  setup.set_temp_dir("./tmp");
  setup.set_listen(kStandaloneListen);
  setup.set_mode(::qcore::GRPC_NORMAL_INSECURE);
  // The run is a program of its own: the mode's server registry may not be in place yet.
  InstallLocalGrpcServers();
  if (Status status = Setup(setup); !status.ok()) {
    return Error::Wrap("failed to set up global configuration", status.error());
  }
  auto text = config::parse::ToJson(*built);
  if (!text.ok()) return Error::Wrap("failed to convert config to JSON", text.error());
  return std::move(*text);
}

Result<ConfigResult> ReadAndBuildConfig(const std::string& options_path, const std::string& source,
                                        const config::QuarnVPNOptions* options) {
  // The options file is read anew on each call, so a refresh picks up edits made to it while the
  // run is going on. The options used are returned as well, because the refresh loop passes them
  // into its next build.
  TVX_ASSIGN_OR_RETURN(auto read, ReadConfigContent(source));
  config::QuarnVPNOptions used;
  if (!options_path.empty()) {
    TVX_ASSIGN_OR_RETURN(used, ReadQuarnVPNOptionsAt(options_path));
  } else if (options != nullptr) {
    used = *options;
  } else {
    used = config::DefaultQuarnVPNOptions();
  }
  TVX_ASSIGN_OR_RETURN(read.config, BuildConfig(read.config, used));
  read.options = std::move(used);
  return read;
}

void UpdateConfigInterval(std::string last_json, int64_t interval_hours,
                          config::QuarnVPNOptions options, const std::string& options_path,
                          const std::string& source, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (interval_hours > 0 && !stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies `wake`: the predicate stays false, so the wait ends by timeout or by the
      // stop token, and a spurious wakeup cannot shorten it. With the default unit, 12 hours are
      // 12 * 3600000 = 43200000 ms.
      wake.wait_for(lock, stop, internal::HourUnit() * interval_hours, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto next = ReadAndBuildConfig(options_path, source, &options);
    if (!next.ok()) continue;
    // An unchanged configuration leaves the engine alone, so connections are not interrupted for
    // nothing. The engine is stopped first because the new JSON goes in through a fresh start.
    if (next->config != last_json) {
      (void)Stop();
      ::qcore::StartRequest start = RawStartRequest(next->config);
      (void)StartService(&start);
    }
    last_json = std::move(next->config);
    interval_hours = next->refresh_interval;
    options = std::move(*next->options);
  }
}

Status RunStandalone(const std::string& options_path, const std::string& source,
                     const config::QuarnVPNOptions* options) {
  PrintStdout("Running in standalone mode\n");
  auto built = ReadAndBuildConfig(options_path, source, options);
  if (!built.ok()) {
    PrintStdout("Error in read and build config " + built.error().message());
    return built.error();
  }
  ::qcore::StartRequest start = RawStartRequest(built->config);
  (void)StartService(&start);

  // The refresh ends with the run, so that no refresh starts the engine again after the stop.
  std::jthread refresh([json = built->config, hours = built->refresh_interval,
                        record = *built->options, options_path,
                        source](std::stop_token stop) mutable {
    UpdateConfigInterval(std::move(json), hours, std::move(record), options_path, source, stop);
  });

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  PrintStdout("Waiting for CTRL+C to stop\n");
  // The handler has nothing to do: this wait is the only work of `io`, so the first signal
  // completes it and `run` returns.
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
  PrintStdout("CTRL+C recived-->stopping\n");
  refresh.request_stop();
  // Joined by hand, since the destructor of `refresh` would run only after the Stop below. A
  // rebuild already under way is finished first, so the join can last as long as its download.
  refresh.join();
  return Stop().status;
}

Result<config::QuarnVPNOptions> ReadQuarnVPNOptionsAt(const std::string& path) {
  TVX_ASSIGN_OR_RETURN(auto text, ReadFile(path));
  config::QuarnVPNOptions record;
  Clear clear;
  // The record's members may start with default values, and applying the JSON leaves absent keys
  // as they are; clearing first is what turns those into empty fields.
  record.Fields(clear);
  TVX_RETURN_IF_ERROR(config::ApplyQuarnVPNOptionsJSON(&record, text));
  return record;
}

}  // namespace core::v2::qcore::instance
