#include "tarvex/testing/process_test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "tarvex/testing/files_test_support.h"

extern char** environ;

namespace tarvex::testing {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Claims `port` for this process: a lock on a file of that name, which the other test
// processes' FreePort see. Between the bind test below and the peer's own listen, another
// process could find the same port free, and its peer, failing to listen, would leave its test
// talking to ours.
bool ClaimPort(uint16_t port) {
  // One folder for every test process, whatever their TMPDIR.
  static const bool made = mkdir("/tmp/quarn-test-ports", 0777) == 0 || errno == EEXIST;
  if (!made) return true;  // the bind test alone decides
  const std::string path = "/tmp/quarn-test-ports/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  // The lock is held while the descriptor is open. A process keeps its last claims; an older
  // port has long been taken by its peer (so the bind test skips it) or given up.
  static std::mutex mutex;
  static std::deque<int> held;
  std::lock_guard lock(mutex);
  held.push_back(fd);
  if (held.size() > 64) {
    close(held.front());
    held.pop_front();
  }
  return true;
}

}  // namespace

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool HaveProgram(const std::string& program) {
  return Shell("command -v '" + program + "' >/dev/null 2>&1");
}

::testing::AssertionResult PeerInstalled(const std::string& program) {
  if (HaveProgram(program)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << program << " is not installed (scripts/install-deps.sh installs it)";
}

// Ports are taken below the kernel's ephemeral range (32768 and up by default): a port the
// kernel picks for "any port" is the kind it next gives the outgoing connections of the other
// test processes running at the same time, so a listener started on it a moment later found it
// in use now and then. Below that range only explicit binds compete, and each call starts its
// search at a random place.
uint16_t FreePort() {
  constexpr uint16_t kFirst = 20000, kCount = 12000;
  thread_local std::mt19937 pick(std::random_device{}());
  const uint16_t start = std::uniform_int_distribution<uint16_t>(0, kCount - 1)(pick);
  for (uint16_t i = 0; i < kCount; ++i) {
    const uint16_t port = kFirst + (start + i) % kCount;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free && ClaimPort(port)) return port;
  }
  // Everything there is taken: let the kernel choose.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Process::Process(std::vector<std::string> argv, std::string output_path, std::string cwd)
    : output_path_(std::move(output_path)) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() { Stop(); }

std::string Process::Output() const { return ReadText(output_path_); }

void Process::Stop() {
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

::testing::AssertionResult WaitForPeer(const Process& peer, uint16_t port,
                                       std::chrono::milliseconds wait) {
  if (!peer.running()) return ::testing::AssertionFailure() << "the peer did not start";
  if (WaitForPort(port, wait)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the peer does not listen on 127.0.0.1:" << port << "\n"
                                       << peer.Output();
}

}  // namespace tarvex::testing
