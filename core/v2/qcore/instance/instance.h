#pragma once

// Independent instances: temporary engines built from an options record and a profile, reachable
// only through one local mixed inbound on a port chosen at run time. They have no TUN inbound,
// leave the system proxy alone and have no control API. They carry downloads through themselves
// (`ContentFromURL`) and time plain HTTP requests through the proxy (`Ping`, `PingAverage`).
//
//   auto instance = RunInstanceString(nullptr, profile_text);
//   auto page = (*instance)->ContentFromURL("GET", url, std::chrono::seconds(10));
//   (*instance)->Close();
//
// Thread safety: the methods make a new HTTP client per call and share only the engine, so
// several may run at once; `Close` must come after every other call has returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/v2/config/quarnvpn_options.h"
#include "tarvex/common/error.h"
#include "tarvex/experimental/facade/facade.h"
#include "tarvex/option/options.h"

namespace core::v2::qcore::instance {

// The plain-HTTP connectivity-check URL that the warm-up of `RunInstance`, the `instance`
// command and the subscription download ping. Tests point it at a local server.
std::string ConnectivityCheckUrl();
void SetConnectivityCheckUrl(std::string url);

class QuarnVPNService {
 public:
  QuarnVPNService(std::unique_ptr<tarvex::experimental::facade::BoxService> box,
                  uint16_t listen_port);
  QuarnVPNService(const QuarnVPNService&) = delete;
  QuarnVPNService& operator=(const QuarnVPNService&) = delete;
  // Closes the engine when `Close` has not.
  ~QuarnVPNService();

  // The instance's mixed inbound on 127.0.0.1.
  uint16_t ListenPort() const { return listen_port_; }

  // Closes the engine and gives its error; a second call gives the engine's "already closed".
  tarvex::Status Close();

  // The body of a request without body through the instance's SOCKS 5 port (host names
  // resolved by the instance), following up to 10 redirects, within `timeout` (0: none).
  // Statuses other than 200 and 204 fail with "request failed with status code: <n>"; an empty
  // method with "empty method", an empty URL with "empty url".
  tarvex::Result<std::string> ContentFromURL(std::string_view method, std::string_view url,
                                             std::chrono::milliseconds timeout);
  // The time a HEAD of `url` takes through the instance (4 s at most); -1 ns and the error on
  // failure.
  std::pair<std::chrono::nanoseconds, tarvex::Status> Ping(std::string_view url);
  // The average in whole milliseconds of `count` pings of `url` over the successful ones; see
  // `internal::PingAverageOf`.
  std::pair<std::chrono::nanoseconds, tarvex::Status> PingAverage(std::string_view url, int count);

 private:
  std::unique_ptr<tarvex::experimental::facade::BoxService> box_;
  uint16_t listen_port_;
};

// A TCP port that was free a moment ago (not reserved: the engine binds it afterwards).
tarvex::Result<uint16_t> GetRandomAvailblePort();

// Forces the instance's fields on `options` (the defaults when null; the record is changed in
// place): no control API, TUN, TUN service, system proxy, transparent proxy or local DNS port,
// region "other", no ad blocking, log file "/dev/null", and a free mixed port. Then builds the
// engine from it and `profile`, starts it, waits 250 ms and pings the connectivity-check URL
// once (result ignored). Build, create and start failures are returned unchanged.
tarvex::Result<std::unique_ptr<QuarnVPNService>> RunInstance(config::QuarnVPNOptions* options,
                                                             tarvex::option::Options profile);
// RunInstance of the profile text after its conversion to engine options (a conversion failure
// is returned).
tarvex::Result<std::unique_ptr<QuarnVPNService>> RunInstanceString(config::QuarnVPNOptions* options,
                                                                   std::string_view profile_text);

namespace internal {

// The loop of `PingAverage` over any ping: a count of 0 or less fails with "count must be
// greater than 0"; each success adds its whole milliseconds; a failure while nothing has
// succeeded and the attempt's index is above count / 2 stops with "ping average failed", as
// does the end without any success.
using PingFunc = std::function<std::pair<std::chrono::nanoseconds, tarvex::Status>()>;
std::pair<std::chrono::nanoseconds, tarvex::Status> PingAverageOf(int count, const PingFunc& ping);

}  // namespace internal

}  // namespace core::v2::qcore::instance
