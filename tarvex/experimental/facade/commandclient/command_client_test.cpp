/*
 * Runs the command client against real sockets in a temporary folder. The fixture points the
 * facade's process-wide settings at that folder, so a default-built client dials the socket file
 * there. OneShotServer plays the server for one connection with a fixed reply and records the
 * request for comparison. Further tests cover a missing server, the TCP endpoint and a server
 * under another uid. Because the settings are shared by the process, tests in one process must run
 * one after another.
 */
#include "tarvex/experimental/facade/commandclient/command_client.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/experimental/facade/facade.h"

namespace tarvex::experimental::facade::commandclient {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

// Gives a listening descriptor, or -1 when bind or listen fails. The path must be shorter than
// `sun_path`, and bind fails if the file already exists.
int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  if (::listen(fd, 4) != 0) return -1;
  return fd;
}

// A command server for one connection: records what the client sends (until it closes) and
// answers `reply` once `expect` bytes have arrived.
class OneShotServer {
 public:
  OneShotServer(std::string path, size_t expect, std::string reply) {
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns; the kernel queues it until accept runs.
    listener_ = ListenUnix(path);
    thread_ = std::thread([this, expect, reply = std::move(reply)] {
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[16];
      // The request can arrive in pieces, since the switch command sends its two bytes separately;
      // one recv might see only the first.
      while (received_.size() < expect) {
        ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      // The reply is all there is: a client that wants more reads the end of the stream.
      ::shutdown(conn, SHUT_WR);
      // Whatever the client still sends before it closes.
      ssize_t n;
      while ((n = ::recv(conn, buf, sizeof(buf), 0)) > 0) received_.append(buf, n);
      ::close(conn);
    });
  }
  // The shutdown wakes an accept that no client ever reached, so the join can finish. The listener
  // is closed only after the join, when the thread no longer uses it.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool ok() const { return listener_ >= 0; }
  // Complete once the client has closed (join first).
  std::string Received() {
    // `received_` has no lock; the join makes it complete and visible to this thread. It needs a
    // client that has connected and closed, otherwise it keeps waiting.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listener_;
  std::string received_;
  std::thread thread_;
};

class CommandClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array. `dir_` takes a
    // copy before the array goes out of scope.
    char tmpl[] = "/tmp/command-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    SetupSettings s;
    s.base_folder = dir_;
    ASSERT_TRUE(facade::Setup(s).ok());
    path_ = dir_ + "/command.sock";
  }
  void TearDown() override {
    // Puts the process-wide settings back to their defaults, so that later tests do not inherit a
    // folder that is about to be deleted.
    ASSERT_TRUE(facade::Setup(SetupSettings()).ok());
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
};

TEST_F(CommandClientTest, StatusReplies) {
  struct Case {
    std::string reply;
    bool ok, available, enabled;
  };
  // The `s` suffix keeps zero bytes inside the replies; a plain literal would end at the first
  // one. In the first case the trailing 1 stays unread, so `enabled` remains false. 0x07 shows
  // that any nonzero byte means true. The last two replies stop before a byte the client needs.
  for (const auto& c : std::vector<Case>{{"\x00\x01"s, true, false, false},
                                         {"\x01\x01"s, true, true, true},
                                         {"\x07\x00"s, true, true, false},
                                         {"\x01"s, false, false, false},
                                         {""s, false, false, false}}) {
    // Closing a listener leaves its socket file behind, and the bind of the next case would fail
    // on it.
    std::filesystem::remove(path_);
    OneShotServer server(path_, 1, c.reply);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(DefaultEndpoint().socket_path, path_);
    auto status = CommandClient().GetSystemProxyStatus();
    // 0x0b is command 11, sent alone and with nothing after it.
    EXPECT_EQ(server.Received(), "\x0b");
    ASSERT_EQ(status.ok(), c.ok) << (status.ok() ? "" : status.error().message());
    if (!c.ok) {
      EXPECT_EQ(status.error().message(), "EOF");
      continue;
    }
    EXPECT_EQ(status->available, c.available);
    EXPECT_EQ(status->enabled, c.enabled);
  }
}

TEST_F(CommandClientTest, SwitchReplies) {
  struct Case {
    bool enable;
    std::string reply;
    std::string error;  // empty: success
  };
  // The literals are split because a hex escape swallows all hex digits that follow: "\x06b" would
  // be the single byte 0x6b. The length 81 80 04 decodes to 1 + 0 + (4 << 14) = 65537, one past
  // the limit. Nine ff bytes use up 63 bits, so the tenth byte, 7f, no longer fits. "ab" is one
  // byte short of the announced three.
  for (const auto& c : std::vector<Case>{
           {true, "\x00"s, ""},
           {false,
            "\x01\x06"
            "broken"s,
            "broken"},
           {true, "\x01\x00"s, "command server reported a failure"},
           {true,
            "\x01\x03"
            "ab"s,
            "EOF"},
           // 65537 bytes announced: refused before anything is read or allocated.
           {true, "\x01\x81\x80\x04"s, "command reply: error text too long: 65537 bytes"},
           {true, "\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s,
            "command reply: length overflows a 64-bit integer"},
       }) {
    std::filesystem::remove(path_);
    // Waits for both request bytes before replying, so that the recorded request is whole.
    OneShotServer server(path_, 2, c.reply);
    ASSERT_TRUE(server.ok());
    Status status = CommandClient().SetSystemProxyEnabled(c.enable);
    EXPECT_EQ(server.Received(), c.enable ? "\x0c\x01"s : "\x0c\x00"s);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST_F(CommandClientTest, NoServerFailsAtConnect) {
  // The real endpoint: no socket file.
  Status status = CommandClient().SetSystemProxyEnabled(true);
  EXPECT_EQ(status.error().message(),
            "dial unix " + path_ + ": connect: No such file or directory");

  std::atomic<int> attempts{0};
  // Counts the attempts while still dialing the real endpoint, so the errors are genuine.
  CommandClient counting([&]() -> Result<int> {
    ++attempts;
    return Dial(DefaultEndpoint());
  });
  auto start = std::chrono::steady_clock::now();
  auto result = counting.GetSystemProxyStatus();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The error handed out is that of the last attempt.
  EXPECT_THAT(result.error().message(), HasSubstr("connect: No such file or directory"));
  EXPECT_EQ(attempts.load(), 10);
  // Waits of 100, 150, ... 550 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3250));

  attempts = 0;
  // Switching dials once and does not wait, unlike the status call.
  EXPECT_FALSE(counting.SetSystemProxyEnabled(false).ok());
  EXPECT_EQ(attempts.load(), 1);
}

TEST_F(CommandClientTest, OverTCPUsesTheLoopbackPort) {
  SetupSettings s;
  s.base_folder = dir_;
  s.command_over_tcp = true;
  ASSERT_TRUE(facade::Setup(s).ok());
  EXPECT_TRUE(DefaultEndpoint().tcp);
  // A successful connect means that some other program holds the port, so the failure text cannot
  // be checked.
  auto fd = Dial(DefaultEndpoint());
  if (fd.ok()) {
    ::close(*fd);
    GTEST_SKIP() << "something listens on 127.0.0.1:8964";
  }
  // The reason after "connect: " is left open because it depends on the system.
  EXPECT_THAT(fd.error().message(), HasSubstr("dial tcp 127.0.0.1:8964: connect: "));
}

TEST_F(CommandClientTest, ServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // mkdtemp makes the folder accessible to its owner only; uid 65534 could not create its socket
  // file there.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // The child writes one byte once it is listening. Without this signal the client could dial
  // before the socket file exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The group must change first: after setuid the child has lost the right to change it. The
    // child leaves through _exit so that it does not run the test program's own exit steps, and
    // each failure has its own status.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ListenUnix(path_);
    if (fd < 0) ::_exit(3);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[4];
    // Reads until the client closes its end, then the child exits with 0.
    while (conn >= 0 && ::recv(conn, buf, sizeof(buf), 0) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its write end, so a child that dies early makes this read return 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Status status = CommandClient().SetSystemProxyEnabled(true);
  EXPECT_EQ(status.error().message(), "command server runs as another user: uid 65534");
  int wstatus = 0;
  // The child only ends when the refused connection is closed, so this wait also shows that the
  // client did not leak its descriptor.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
}  // namespace tarvex::experimental::facade::commandclient
