#pragma once

// Test support for the TLS layers and their users (header-only; tests only): running a
// coroutine to its end, a throw-away PKI made with the openssl tool, child processes that serve
// as peers, free loopback ports, and a logger that keeps what it is given.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/log/logger.h"
#include "tarvex/option/tls.h"

extern char** environ;

namespace tarvex::tls::testing {

namespace asio = boost::asio;

template <class T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a shell command; true on exit status 0.
inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A folder under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx-tls-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test CA and leaves signed by it (EC P-256), made with the openssl tool.
class TestPKI {
 public:
  // Leaves for "example.test" with SANs DNS:example.test, DNS:*.example.test and IP:127.0.0.1.
  TestPKI() {
    ok_ = Shell("cd " + dir_.path() +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'"
                " -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1");
    ok_ = ok_ && MakeLeaf("leaf") && MakeLeaf("leaf2");
  }
  bool ok() const { return ok_; }
  std::string ca_path() const { return dir_.File("ca.pem"); }
  std::string ca() const { return ReadText(ca_path()); }
  std::string cert_path(const std::string& leaf = "leaf") const { return dir_.File(leaf + ".pem"); }
  std::string key_path(const std::string& leaf = "leaf") const { return dir_.File(leaf + ".key"); }
  std::string cert(const std::string& leaf = "leaf") const { return ReadText(cert_path(leaf)); }
  // An enabled server block with the leaf's files.
  option::InboundTLSOptions ServerOptions(const std::string& leaf = "leaf") const {
    option::InboundTLSOptions o;
    o.enabled = true;
    o.certificate_path = cert_path(leaf);
    o.key_path = key_path(leaf);
    return o;
  }
  // An enabled client block for "example.test" that trusts the CA (inline).
  option::OutboundTLSOptions ClientOptions() const {
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.server_name = "example.test";
    o.certificate = option::Listable<std::string>{ca()};
    return o;
  }
  std::string key(const std::string& leaf = "leaf") const { return ReadText(key_path(leaf)); }
  const TempDir& dir() const { return dir_; }

 private:
  bool MakeLeaf(const std::string& name) {
    WriteText(dir_.File(name + ".ext"),
              "subjectAltName=DNS:example.test,DNS:*.example.test,IP:127.0.0.1\n"
              "extendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
    return Shell("cd " + dir_.path() +
                 " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                 " -nodes -keyout " +
                 name + ".key -out " + name +
                 ".csr -subj /CN=example.test"
                 " >/dev/null 2>&1 && openssl x509 -req -in " +
                 name +
                 ".csr -CA ca.pem"
                 " -CAkey ca.key -CAcreateserial -days 2 -out " +
                 name + ".pem -extfile " + name + ".ext >/dev/null 2>&1");
  }

  TempDir dir_;
  bool ok_ = false;
};

// A free TCP port on 127.0.0.1 (bound and released; a peer should take it soon).
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port within `wait`.
inline bool WaitForPort(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process with its output in a file; killed (SIGTERM, then SIGKILL) with the object.
class Process {
 public:
  Process(std::vector<std::string> argv, std::string output_path, std::string cwd = {})
      : output_path_(std::move(output_path)) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  bool running() const { return pid_ > 0; }
  std::string Output() const { return ReadText(output_path_); }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string output_path_;
  pid_t pid_ = -1;
};

// A logger that keeps every message.
class RecordingLogger final : public log::ContextLogger {
 public:
  RecordingLogger() : log::ContextLogger(&gate_) {}

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t Count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& m : messages_) n += m.find(needle) != std::string::npos;
    return n;
  }

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }

 private:
  std::atomic<int> gate_{log::kLevelTrace};
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace tarvex::tls::testing
