/*
 * Starts throwaway proxy engines and sends HTTP requests through them. A profile is converted to
 * engine options, a free port is found, the fields that would touch the host are overwritten, and
 * the started engine is wrapped together with its port. A request then goes to that port over
 * SOCKS; a ping is a timed request and an average is a series of pings. The connectivity-check URL
 * is shared by the whole process behind a lock.
 */
#include "core/v2/qcore/instance/instance.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <mutex>
#include <thread>
#include <utility>

#include "core/v2/config/build.h"
#include "core/v2/config/parse/parse.h"
#include "core/v2/qcommon/request/request.h"
#include "core/v2/qcore/core.h"

namespace core::v2::qcore::instance {

namespace asio = boost::asio;
namespace request = core::v2::qcommon::request;
using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

namespace {

constexpr auto kPingTimeout = std::chrono::seconds(4);
constexpr auto kStartSettle = std::chrono::milliseconds(250);
constexpr std::chrono::nanoseconds kFailedPing{-1};

struct CheckUrl {
  std::mutex mu;
  std::string url = config::kDefaultConnectionTestUrl;
};

CheckUrl& CheckUrlState() {
  static CheckUrl* state = new CheckUrl;
  return *state;
}

}  // namespace

std::string ConnectivityCheckUrl() {
  std::lock_guard lock(CheckUrlState().mu);
  // The copy is made before the lock is released, so a concurrent set can't change it halfway.
  return CheckUrlState().url;
}

void SetConnectivityCheckUrl(std::string url) {
  std::lock_guard lock(CheckUrlState().mu);
  CheckUrlState().url = std::move(url);
}

QuarnVPNService::QuarnVPNService(std::unique_ptr<tarvex::experimental::facade::BoxService> box,
                                 uint16_t listen_port)
    : box_(std::move(box)), listen_port_(listen_port) {}

QuarnVPNService::~QuarnVPNService() {
  if (box_) (void)box_->Close();
}

Status QuarnVPNService::Close() {
  if (!box_) return Error::New("file already closed");
  Status status = box_->Close();
  // Dropping the engine makes a second call fail above and leaves the destructor nothing to close.
  box_.reset();
  return status;
}

Result<std::string> QuarnVPNService::ContentFromURL(std::string_view method, std::string_view url,
                                                    std::chrono::milliseconds timeout) {
  request::FetchOptions options;
  options.route = request::Route::kLocalSocks;
  options.socks_port = listen_port_;
  // Zero or a negative value leaves the default of the fetch options in place.
  if (timeout.count() > 0) options.timeout = timeout;
  TVX_ASSIGN_OR_RETURN(auto response, request::Fetch(method, url, options));
  if (response.status_code != 200 && response.status_code != 204) {
    return Error::New("request failed with status code: " + std::to_string(response.status_code));
  }
  return std::move(response.body);
}

std::pair<std::chrono::nanoseconds, Status> QuarnVPNService::Ping(std::string_view url) {
  const auto start = std::chrono::steady_clock::now();
  auto content = ContentFromURL("HEAD", url, kPingTimeout);
  // A status such as 404 also counts as a failed ping, although the server did answer.
  if (!content.ok()) return {kFailedPing, content.error()};
  return {std::chrono::steady_clock::now() - start, tarvex::Ok()};
}

std::pair<std::chrono::nanoseconds, Status> QuarnVPNService::PingAverage(std::string_view url,
                                                                         int count) {
  return internal::PingAverageOf(count, [this, url] { return Ping(url); });
}

namespace internal {

std::pair<std::chrono::nanoseconds, Status> PingAverageOf(int count, const PingFunc& ping) {
  if (count <= 0) return {kFailedPing, Error::New("count must be greater than 0")};
  int64_t sum_ms = 0;
  int64_t successes = 0;
  for (int i = 0; i < count; ++i) {
    auto [elapsed, status] = ping();
    if (status.ok()) {
      // Each ping is cut to whole milliseconds before adding: 10.9 ms and 15.2 ms give 10 + 15 =
      // 25, and 25 / 2 = 12 ms.
      sum_ms += std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      ++successes;
    } else if (successes == 0 && i > count / 2) {
      // With a count of 10 the limit is index 5, so seven failures in a row (index 6) give up and
      // spare the last three. One early success turns this exit off.
      return {kFailedPing, Error::New("ping average failed")};
    }
  }
  if (successes == 0) return {kFailedPing, Error::New("ping average failed")};
  return {std::chrono::milliseconds(sum_ms / successes), tarvex::Ok()};
}

}  // namespace internal

Result<uint16_t> GetRandomAvailblePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) {
    // With v6_only off the IPv6 socket takes IPv4 too; port 0 lets the system choose the number.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0), ec);
  }
  if (ec) {
    // A host without IPv6: all IPv4 addresses.
    acceptor.close();
    // The acceptor had to be closed first, because an open one refuses to be opened again.
    ec.clear();
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0), ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, "listen tcp :0: " + ec.message());
  const uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return Error::FromCode(ec);
  return port;
}

Result<std::unique_ptr<QuarnVPNService>> RunInstance(config::QuarnVPNOptions* options,
                                                     tarvex::option::Options profile) {
  config::QuarnVPNOptions defaults;
  if (options == nullptr) {
    defaults = config::DefaultQuarnVPNOptions();
    options = &defaults;
  }
  // Found before the build, since the port becomes part of the engine's configuration.
  TVX_ASSIGN_OR_RETURN(const uint16_t port, GetRandomAvailblePort());
  options->enable_clash_api = false;
  options->inbound.mixed_port = port;
  options->inbound.enable_tun = false;
  options->inbound.enable_tun_service = false;
  options->inbound.set_system_proxy = false;
  options->inbound.tproxy_port = 0;
  options->inbound.local_dns_port = 0;
  options->region = "other";
  options->block_ads = false;
  options->log_file = "/dev/null";

  TVX_ASSIGN_OR_RETURN(auto built, config::BuildConfig(*options, std::move(profile)));
  TVX_ASSIGN_OR_RETURN(auto box, NewService(std::move(built)));
  TVX_RETURN_IF_ERROR(box->Start());
  std::this_thread::sleep_for(kStartSettle);
  // The wrapper now owns the engine, so dropping the result closes it.
  auto instance = std::make_unique<QuarnVPNService>(std::move(box), port);
  (void)instance->Ping(ConnectivityCheckUrl());
  return instance;
}

Result<std::unique_ptr<QuarnVPNService>> RunInstanceString(config::QuarnVPNOptions* options,
                                                           std::string_view profile_text) {
  config::QuarnVPNOptions defaults;
  if (options == nullptr) {
    // Filled in here and not left to RunInstance, because the parser needs a record too and both
    // must work on the same one.
    defaults = config::DefaultQuarnVPNOptions();
    options = &defaults;
  }
  TVX_ASSIGN_OR_RETURN(auto profile,
                       config::parse::ParseConfigContentToOptions(profile_text, options, false));
  return RunInstance(options, std::move(profile));
}

}  // namespace core::v2::qcore::instance
