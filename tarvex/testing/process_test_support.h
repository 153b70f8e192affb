#pragma once

// Outside programs for tests: shell commands, child processes that serve as peers, free
// loopback ports, and the check that a peer which scripts/install-deps.sh provides is there.
//
// A missing peer is a failure, never a skip: every peer a test starts comes with the build's
// dependencies, so its absence means a broken machine, not a test to leave out.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::testing {

// Runs a shell command; true on exit status 0.
bool Shell(const std::string& command);

// Whether `program` is found on PATH (or is an executable path).
bool HaveProgram(const std::string& program);

// Success when `program` is installed; otherwise a failure that names the program and
// scripts/install-deps.sh. Use as `ASSERT_TRUE(PeerInstalled("v2ray"));`.
::testing::AssertionResult PeerInstalled(const std::string& program);

// A free TCP port on 127.0.0.1 (bound and released; a peer should take it soon).
uint16_t FreePort();

// Whether something accepts connections on 127.0.0.1:port within `wait`.
bool WaitForPort(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(10));

// A child process with its standard output and error in a file; stopped (SIGTERM, then
// SIGKILL) with the object.
class Process {
 public:
  // Starts argv[0] (looked up on PATH) in `cwd` (the test's folder when empty).
  Process(std::vector<std::string> argv, std::string output_path, std::string cwd = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Whether the process was started and has not been stopped.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What the process has written so far.
  std::string Output() const;
  // Stops the process and waits for it; does nothing the second time.
  void Stop();

 private:
  std::string output_path_;
  pid_t pid_ = -1;
};

// Success when `peer` accepts connections on 127.0.0.1:port within `wait`; otherwise a failure
// that carries the peer's output.
::testing::AssertionResult WaitForPeer(const Process& peer, uint16_t port,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tarvex::testing
