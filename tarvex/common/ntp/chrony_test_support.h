/*
 * The constructor does the whole start-up in sequence: find a port, write the configuration, fork
 * and exec the daemon, then probe it until it answers. A step that fails leaves its reason in
 * `error_` instead of throwing, so a caller reads `error()` before it relies on `port()`. `Stop`
 * can end the daemon early while the port number stays readable, which lets a test aim at a port
 * where nothing listens any more.
 */
#pragma once

// Test helper: chronyd as an NTP server on a free loopback port, with its own configuration in
// a temporary folder, never touching the system clock (-x). Stopped with the object.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarvex::common::ntp::testing {

inline constexpr const char* kChronyd = "/usr/sbin/chronyd";

class Chrony {
 public:
  Chrony() {
    if (::access(kChronyd, X_OK) != 0) {
      error_ = "chronyd is missing (scripts/install-deps.sh installs chrony)";
      return;
    }
    port_ = FreeUdpPort();
    char tmpl[] = "/tmp/tvx-chrony-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const std::string conf = dir_ + "/chrony.conf";
    // `local stratum 8` lets the daemon serve its own clock with no upstream source, and `cmdport
    // 0` turns its command port off. The stream is a temporary, so the file is flushed and closed
    // before the fork below.
    std::ofstream(conf) << "port " << port_ << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                        << "local stratum 8\ncmdport 0\npidfile " << dir_ << "/chronyd.pid\n";
    const std::string log = dir_ + "/chronyd.log";
    // The array and the strings it points into are built before the fork, so the child has its own
    // copy of them and allocates nothing for its arguments before `execv`.
    const char* argv[] = {kChronyd, "-d", "-x", "-u", "root", "-f", conf.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test, even when the test dies.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execv(kChronyd, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Only a failed fork is seen here. A failed `execv` happens in the child, which exits with
    // 127, and shows up as a server that does not answer.
    if (pid_ < 0) {
      error_ = "cannot start chronyd";
      return;
    }
    if (!WaitUntilServing()) error_ = "chronyd does not answer";
  }
  ~Chrony() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  Chrony(const Chrony&) = delete;
  Chrony& operator=(const Chrony&) = delete;

  // Reaps the child before returning, so the daemon has ended when the destructor removes its
  // folder. Resetting `pid_` makes a second call, such as the destructor's after an explicit stop,
  // do nothing.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Empty when the server answers.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }

 private:
  // Binds to port 0 so that the kernel picks a port, then reads the choice back with
  // `getsockname`. The socket has to be closed again before chronyd can bind the same port.
  static uint16_t FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  // Sends client requests until one is answered (10 s at most).
  bool WaitUntilServing() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    bool ok = false;
    for (int i = 0; i < 50 && !ok; ++i) {
      // 0x23 is version 4 in client mode, and 48 bytes is a full NTP header. The last byte makes
      // the transmit stamp non-zero.
      uint8_t req[48] = {0x23};
      req[47] = 1;
      ::sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      uint8_t reply[128];
      if (::recv(fd, reply, sizeof(reply), 0) >= 48) {
        ok = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
  std::string error_;
};

}  // namespace tarvex::common::ntp::testing
