#pragma once

// Peers of the request, instance and profile tests: the project's scripted HTTP server (a
// python3 `http.server` subclass, tests/tools/scripted-http-server) and microsocks as the local
// SOCKS 5 proxy of a running core.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcommon::request::testing {

// The repository file `relative`, found from the test's folder upwards.
inline std::string RepositoryFile(const std::string& relative) {
  std::filesystem::path dir = std::filesystem::current_path();
  for (int up = 0; up < 8; ++up, dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / relative)) return (dir / relative).string();
  }
  return relative;
}

// Found when the test program starts, in its source folder, before any test changes folders.
inline const std::string kScriptedServerProgram =
    RepositoryFile("tests/tools/scripted-http-server/scripted_http_server.py");

// The scripted server on a free port: `script` maps a path to its answers in turn (see the
// script's own header).
class ScriptedServer {
 public:
  ScriptedServer(const tarvex::testing::TempDir& dir, const nlohmann::json& script,
                 const std::string& name = "http")
      : log_(dir.File(name + "-requests.jsonl")) {
    const std::string script_path = dir.File(name + "-script.json");
    tarvex::testing::WriteText(script_path, script.dump());
    const std::string& program = kScriptedServerProgram;
    for (int attempt = 0; attempt < 3; ++attempt) {  // the chosen port may be taken meanwhile
      port_ = tarvex::testing::FreePort();
      process_ = std::make_unique<tarvex::testing::Process>(
          std::vector<std::string>{"/usr/bin/python3", program, "--port", std::to_string(port_),
                                   "--script", script_path, "--log", log_},
          dir.File(name + ".log"));
      // Something answering on the port is not enough: another test's listener may hold it.
      // The server makes its request log only once its own bind succeeded.
      if (tarvex::testing::WaitForPort(port_, std::chrono::seconds(5)) && LogAppears()) break;
    }
  }

  bool LogAppears() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(log_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ::testing::AssertionResult Ready() const {
    return tarvex::testing::WaitForPeer(*process_, port_);
  }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests so far, one JSON object each (method, path, headers, body_length).
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(tarvex::testing::ReadText(log_));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The value of header `name` of request `index`, "" when absent.
  std::string RequestHeader(size_t index, const std::string& name) const {
    auto requests = Requests();
    if (index >= requests.size()) return "";
    for (const auto& pair : requests[index]["headers"]) {
      if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
    }
    return "";
  }

 private:
  std::string log_;
  uint16_t port_ = 0;
  std::unique_ptr<tarvex::testing::Process> process_;
};

// microsocks on 127.0.0.1:`port` (a free one when 0), logging its connections; `run_as` (such as
// {"setpriv", "--reuid=65534", ...}) goes before the program.
class Microsocks {
 public:
  explicit Microsocks(const tarvex::testing::TempDir& dir, uint16_t port = 0,
                      std::vector<std::string> run_as = {})
      : port_(port == 0 ? tarvex::testing::FreePort() : port),
        process_(Argv(std::move(run_as), port_),
                 dir.File("microsocks-" + std::to_string(port_) + ".log")) {}
  ::testing::AssertionResult Ready() const { return tarvex::testing::WaitForPeer(process_, port_); }
  uint16_t port() const { return port_; }
  std::string Output() const { return process_.Output(); }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> argv, uint16_t port) {
    for (std::string arg : {"microsocks", "-i", "127.0.0.1", "-p"}) argv.push_back(arg);
    argv.push_back(std::to_string(port));
    return argv;
  }

  uint16_t port_;
  tarvex::testing::Process process_;
};

}  // namespace core::v2::qcommon::request::testing
