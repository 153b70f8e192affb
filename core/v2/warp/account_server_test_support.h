#pragma once

// The stand-in WARP account service of tests/tools/warp-account-server on a free loopback
// port, for tests of the account client and of what builds on it.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/v2/qcommon/request/request.h"
#include "core/v2/warp/account.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::warp::testing {

class FakeAccountServer {
 public:
  // `args`: extra flags of the server ("--delay", "1", "--status", "500", ...).
  explicit FakeAccountServer(std::vector<std::string> args = {})
      : port_(tarvex::testing::FreePort()),
        process_(Argv(port_, std::move(args)), dir_.File("server.log")) {
    EXPECT_TRUE(tarvex::testing::WaitForPeer(process_, port_));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // An account client of this server.
  std::shared_ptr<AccountClient> Client() const {
    ClientOptions options;
    options.base_url = base_url();
    return NewAccountClient(options);
  }

  // {"registrations", "licences", "deletions", "peak"}.
  nlohmann::json Stats() const {
    auto reply = qcommon::request::Get(base_url() + "/stats");
    if (!reply.ok() || reply->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

 private:
  static std::string Script() {
    namespace fs = std::filesystem;
    for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
      fs::path script = dir / "tests/tools/warp-account-server/server.py";
      if (fs::exists(script)) return script.string();
      if (dir == dir.root_path()) break;
    }
    ADD_FAILURE() << "tests/tools/warp-account-server/server.py not found";
    return "server.py";
  }
  static std::vector<std::string> Argv(uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", Script(), "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  tarvex::testing::TempDir dir_;  // the server's output, removed with the object
  uint16_t port_;
  tarvex::testing::Process process_;
};

}  // namespace core::v2::warp::testing
