#pragma once

// Test support of the core service: standard output caught in a file, and a fixture that sets
// the core up (mode OLD) in a temporary working folder with free ports for every listener of
// the built configuration and records every published state.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "core/v2/qcore/core.h"
#include "core/v2/qcore/mtls.h"
#include "core/v2/qcore/setup.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore::testing {

// Standard output and error of the process, caught in a file for the object's lifetime.
class CaptureOutput {
 public:
  CaptureOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/qcore-out-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CaptureOutput() {
    Restore();
    ::close(fd_);
  }
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  // Everything written so far; output goes back to where it went before.
  std::string Take() {
    Restore();
    std::string text;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  int fd_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One published state and when it was published.
struct State {
  ::qcore::CoreStates state;
  ::qcore::MessageType type;
  std::string message;
  std::chrono::steady_clock::time_point at;

  bool operator==(const State& other) const {
    return state == other.state && type == other.type && message == other.message;
  }
};
inline void PrintTo(const State& s, std::ostream* os) {
  *os << "(" << ::qcore::CoreStates_Name(s.state) << ", " << ::qcore::MessageType_Name(s.type)
      << ", \"" << s.message << "\")";
}
inline State S(::qcore::CoreStates state, ::qcore::MessageType type, std::string message = {}) {
  return State{state, type, std::move(message), {}};
}

// A mutual-TLS channel to the core's server on 127.0.0.1:`port` with the core's client
// credentials (null when they cannot be made).
inline std::shared_ptr<grpc::Channel> MTLSChannel(uint16_t port) {
  auto creds = GetGrpcClientCredentials();
  if (!creds.ok()) return nullptr;
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = creds->ca_certificate;
  ssl.pem_cert_chain = creds->client_certificate;
  ssl.pem_private_key = creds->client_private_key;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl),
                                   args);
}

// A direct outbound tagged "A", the smallest profile.
inline constexpr char kDirectProfile[] = R"({"outbounds":[{"type":"direct","tag":"A"}]})";

inline ::qcore::StartRequest ContentRequest(const std::string& content) {
  ::qcore::StartRequest request;
  request.set_config_content(content);
  return request;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    internal::SetStateTap([this](const ::qcore::CoreInfoResponse& r) {
      std::lock_guard lock(mu_);
      states_.push_back(
          State{r.core_state(), r.message_type(), r.message(), std::chrono::steady_clock::now()});
    });
    ASSERT_TRUE(qcore::Setup(SetupRequestIn(dir_.path())).ok());
    mixed_port_ = tarvex::testing::FreePort();
    ASSERT_TRUE(ChangeSettings(PortsJson()).status.ok());
  }
  void TearDown() override {
    (void)Stop();
    internal::SetStateTap(nullptr);
    std::filesystem::current_path(cwd_);
  }

  static ::qcore::SetupRequest SetupRequestIn(const std::string& root) {
    ::qcore::SetupRequest request;
    request.set_base_path(root);
    request.set_working_dir(root + "/work");
    request.set_temp_dir(root + "/tmp");
    request.set_mode(::qcore::OLD);
    return request;
  }

  // The settings with free ports for the mixed, DNS and control API listeners, and `extra`
  // (members to add, with a leading comma).
  std::string PortsJson(const std::string& extra = "") const {
    return R"({"mixed-port":)" + std::to_string(mixed_port_) + R"(,"local-dns-port":)" +
           std::to_string(tarvex::testing::FreePort()) + R"(,"clash-api-port":)" +
           std::to_string(tarvex::testing::FreePort()) + extra + "}";
  }

  static CoreReply ChangeSettings(const std::string& json, bool store = false) {
    ::qcore::ChangeQuarnVPNSettingsRequest request;
    request.set_quarnvpn_settings_json(json);
    return ChangeQuarnVPNSettings(request, store);
  }

  static CoreReply StartContent(const std::string& content) {
    ::qcore::StartRequest request = ContentRequest(content);
    return StartService(&request);
  }

  std::vector<State> TakeStates() {
    std::lock_guard lock(mu_);
    return std::exchange(states_, {});
  }

  std::string Work(const std::string& name) const { return dir_.path() + "/work/" + name; }

  tarvex::testing::TempDir dir_;
  uint16_t mixed_port_ = 0;

 private:
  std::filesystem::path cwd_;
  std::mutex mu_;
  std::vector<State> states_;
};

}  // namespace core::v2::qcore::testing
