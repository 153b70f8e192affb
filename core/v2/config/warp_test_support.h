#pragma once

// An in-process WARP account client for tests: counts registrations, answers with fixed
// credentials or a failure, and picks endpoints from documentation ranges.

#include <atomic>
#include <functional>
#include <string>

#include "core/v2/warp/account.h"

namespace core::v2::config::testing {

class FakeWarpClient : public warp::AccountClient {
 public:
  std::string client_id = "AQID";
  bool fail = false;
  bool no_peers = false;
  std::atomic<int> registrations{0};
  std::atomic<int> deletions{0};
  // Runs inside every registration (to hold it open, or to fail some).
  std::function<tarvex::Status(const std::string& licence_key)> during_register;

  tarvex::Result<warp::Identity> Register(const std::string& licence_key,
                                          const warp::Logger& log) override {
    if (log) log("[Warp] registering a new device");
    if (fail) return tarvex::Error::New("warp api: register: status 500 Internal Server Error");
    if (during_register) {
      tarvex::Status s = during_register(licence_key);
      if (!s.ok()) return s.error();
    }
    const int n = ++registrations;
    warp::Identity identity;
    identity.private_key = "cHJpdmF0ZS1rZXktb2YtdGhlLWZha2UtZGV2aWNlISE=";
    identity.account_type = licence_key.empty() ? "free" : "unlimited";
    identity.warp_plus = !licence_key.empty();
    identity.ipv4 = "172.16.0.2";
    identity.ipv6 = "2606:4700:110::2";
    if (!no_peers) identity.peers.push_back({"cGVlci1wdWJsaWMta2V5LW9mLXRoZS1zZXJ2aWNlISE=", ""});
    identity.client_id = client_id;
    identity.device_id = "dev-" + std::to_string(n);
    identity.access_token = "token-" + std::to_string(n);
    return identity;
  }
  tarvex::Status Delete(const std::string&, const std::string&) override {
    ++deletions;
    return tarvex::Ok();
  }
  std::string RandomEndpoint(bool ipv6) override { return ipv6 ? "2001:db8::7" : "192.0.2.7"; }
  uint16_t RandomPort() override { return 2408; }
};

}  // namespace core::v2::config::testing
