// The owner-only socket against real processes: an owner running under its own uid, other
// clients, and a socket or folder changed behind the listener's back. Runs as root.
#include "core/v2/wininstall/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::wininstall {
namespace {

using tarvex::testing::Shell;

// Connects to `path`; the descriptor, or -1.
int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed `addr` supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closes `fd` (end of stream before any byte).
bool ClosedByPeer(int fd) {
  char byte;
  // Blocks until the peer closes, sends something or the connection fails; only a clean end of
  // stream yields 0.
  return ::read(fd, &byte, 1) == 0;
}

// A process running as `uid` that, on each request, connects to the socket and reports
// whether it connected and whether the helper then closed the connection.
class OwnerChild {
 public:
  OwnerChild(uid_t uid, std::string socket_path) {
    // `to` carries requests to the child and `from` its answers. Each side closes the ends it
    // doesn't use, so that closing one side is seen as end of stream by the other.
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      // Groups go first: once the uid is dropped, the process may no longer change them. All three
      // ids are set, so root cannot be regained.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
      }
      char cmd;
      // Ends with 0 when the parent closes its end, so the child doesn't outlive the test.
      while (::read(to[0], &cmd, 1) == 1) {
        int fd = ConnectTo(socket_path);
        // 'f' for a failed connect, 'e' for a connection that the helper ended, 'd' for one that
        // delivered a byte or an error instead.
        char answer = fd < 0 ? 'f' : (ClosedByPeer(fd) ? 'e' : 'd');
        if (fd >= 0) ::close(fd);
        if (::write(from[1], &answer, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~OwnerChild() {
    ::close(to_);
    ::close(from_);
    End();
  }
  pid_t pid() const { return pid_; }
  // Asks for one connection; the answer comes with `Answer`.
  void Connect() { EXPECT_EQ(::write(to_, "c", 1), 1); }
  // Blocks until the child reports; 0 means it exited without an answer.
  char Answer() {
    char answer = 0;
    return ::read(from_, &answer, 1) == 1 ? answer : 0;
  }
  void End() {
    // Makes a second call harmless, as when a test ends the child and the destructor follows.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// One uid per test, so that tests running at the same time keep to their own runtime folder.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Gives 4100 to 4899: a hash of 1234567 leaves 167 and so uid 4267. Tests use `uid_ + 1` as
    // the stranger.
    uid_ = 4100 + static_cast<uid_t>(std::hash<std::string>()(info->name()) % 800);
    folder_ = "/run/user/" + std::to_string(uid_);
    ::mkdir("/run/user", 0755);
    // Clears what an interrupted run left behind, or the mkdir below would fail.
    Shell("rm -rf " + folder_);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), uid_, uid_), 0);
    // Both numbers merely have to be digits; the 1 is not compared with the owner's real pid.
    name_ = folder_ + "/QuarnVPN-helper-1-" + std::to_string(::getpid()) + ".sock";
  }
  void TearDown() override { Shell("rm -rf " + folder_); }

  tarvex::Result<std::unique_ptr<VerifiedListener>> Listen(const OwnerProcess& owner) {
    return ListenPipe(name_, uid_, owner);
  }

 public:
  // Public because the change functions below reach them through a `PipeTest&`, which protected
  // access from a derived test would not allow.
  uid_t uid_ = 0;
  std::string folder_;
  std::string name_;
};

TEST_F(PipeTest, ServesTheOwnerAndDisconnectsOthers) {
  OwnerChild child(uid_, name_);
  auto owner = OwnerProcess::Open(static_cast<uint64_t>(child.pid()));
  ASSERT_TRUE(owner.ok());
  auto listener = Listen(*owner);
  ASSERT_TRUE(listener.ok());
  struct stat st {};
  ASSERT_EQ(::lstat(name_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ((*listener)->Addr(), name_);
  // What a client checks before it connects.
  auto inspected = InspectPipe(name_, uid_);
  ASSERT_TRUE(inspected.ok());
  EXPECT_EQ(inspected->socket_info.inode, st.st_ino);
  // Refused on the name alone, as the folder in it belongs to another uid.
  EXPECT_FALSE(InspectPipe(name_, uid_ + 1).ok());
  EXPECT_FALSE(InspectPipe(folder_ + "/QuarnVPN-helper-1-999.sock", uid_).ok());

  // A single `Accept` call spans all that follows: it turns away three clients in its loop and
  // returns only with the owner's connection.
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  // Another process (here root, which may open anything) is let in and put out at once.
  for (int i = 0; i < 3; ++i) {
    int rogue = ConnectTo(name_);
    ASSERT_GE(rogue, 0);
    EXPECT_TRUE(ClosedByPeer(rogue));
    ::close(rogue);
  }
  child.Connect();
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Must precede `Answer`: the child sits in a read until this end closes, and would otherwise
  // never report.
  conn->Reset();  // the owner sees its connection end
  EXPECT_EQ(child.Answer(), 'e');

  // The first call does the work and the second is a no-op; both report success.
  EXPECT_TRUE((*listener)->Close().ok());
  EXPECT_TRUE((*listener)->Close().ok());
  EXPECT_NE(::access(name_.c_str(), F_OK), 0) << "socket file left behind";
  auto after = (*listener)->Accept();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrHelperOperation()));
}

TEST_F(PipeTest, OtherUsersCannotConnect) {
  OwnerChild child(uid_, name_);
  OwnerChild stranger(uid_ + 1, name_);
  auto owner = OwnerProcess::Open(static_cast<uint64_t>(child.pid()));
  ASSERT_TRUE(owner.ok());
  auto listener = Listen(*owner);
  ASSERT_TRUE(listener.ok());
  // No `Accept` is running, so the failure comes from connect itself: the 0700 folder keeps this
  // uid from reaching the socket.
  stranger.Connect();
  EXPECT_EQ(stranger.Answer(), 'f');
}

TEST_F(PipeTest, CloseFromAnotherThreadEndsAWaitingAccept) {
  OwnerChild child(uid_, name_);
  auto owner = OwnerProcess::Open(static_cast<uint64_t>(child.pid()));
  ASSERT_TRUE(owner.ok());
  auto listener = Listen(*owner);
  ASSERT_TRUE(listener.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  // May run before `Accept` has started or while it polls. The check at the top of its loop covers
  // the first case, the eventfd the second.
  EXPECT_TRUE((*listener)->Close().ok());
  auto conn = accepted.get();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(ErrHelperOperation()));
}

TEST_F(PipeTest, AChangedSocketOrFolderOrAnOwnerGoneEndsTheListener) {
  struct Case {
    const char* what;
    // Changes something, and returns the path a client then connects to.
    std::function<std::string(PipeTest&, OwnerChild&)> change;
  } cases[] = {
      {"socket renamed away",
       [](PipeTest& t, OwnerChild&) {
         // The socket goes on listening under the new name, so the client still gets in; the
         // lookup of the recorded name then fails.
         std::string moved = t.folder_ + "/moved.sock";
         EXPECT_EQ(::rename(t.name_.c_str(), moved.c_str()), 0);
         return moved;
       }},
      {"socket opened to its group",
       [](PipeTest& t, OwnerChild&) {
         EXPECT_EQ(::chmod(t.name_.c_str(), 0660), 0);
         return t.name_;
       }},
      {"socket given an access list",
       [](PipeTest& t, OwnerChild&) {
         // The new entry also raises the group bits, which show the list's mask, so the mode no
         // longer reads 0600 either.
         EXPECT_TRUE(Shell("setfacl -m u:" + std::to_string(t.uid_ + 1) + ":rw " + t.name_));
         return t.name_;
       }},
      {"folder opened to others",
       [](PipeTest& t, OwnerChild&) {
         EXPECT_EQ(::chmod(t.folder_.c_str(), 0711), 0);
         return t.name_;
       }},
      {"owner gone",
       [](PipeTest& t, OwnerChild& child) {
         // Also reaps the child. Socket and folder are unchanged, so the liveness check is what
         // ends the listener.
         child.End();
         return t.name_;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerChild child(uid_, name_);
    auto owner = OwnerProcess::Open(static_cast<uint64_t>(child.pid()));
    ASSERT_TRUE(owner.ok());
    auto listener = Listen(*owner);
    ASSERT_TRUE(listener.ok());
    // The change comes after `Listen`, so the listener has already recorded the untouched state.
    std::string path = c.change(*this, child);
    // Connecting as root succeeds before anyone accepts, because the connection waits in the
    // backlog. `Accept` can therefore run on this thread without blocking.
    int client = ConnectTo(path);
    ASSERT_GE(client, 0);
    auto conn = (*listener)->Accept();
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(ClosedByPeer(client));
    ::close(client);
    EXPECT_FALSE((*listener)->Accept().ok()) << "the listener stays closed";
    listener->reset();
    ::chmod(folder_.c_str(), 0700);
    // Needed for the renamed socket, which `Close` doesn't find under its recorded name.
    Shell("rm -f " + folder_ + "/*");
  }
}

TEST_F(PipeTest, RefusesToListenOutsideTheOwnersOwnFolder) {
  OwnerChild child(uid_, name_);
  auto owner = OwnerProcess::Open(static_cast<uint64_t>(child.pid()));
  ASSERT_TRUE(owner.ok());
  // Well formed, so it is the mismatch between the folder's uid and `uid_` that refuses it.
  const std::string other_folder_name =
      "/run/user/" + std::to_string(uid_ + 1) + "/QuarnVPN-helper-1-2.sock";
  EXPECT_FALSE(ListenPipe(other_folder_name, uid_, *owner).ok()) << "another uid's folder";
  EXPECT_FALSE(ListenPipe(folder_ + "/QuarnVPN-helper-x-2.sock", uid_, *owner).ok());
  // Each name agrees with its uid, so the check of the account is the next one reached.
  for (uid_t account : {uid_t{0}, uid_t{65534}, uid_t{999}}) {
    EXPECT_FALSE(ListenPipe("/run/user/" + std::to_string(account) + "/QuarnVPN-helper-1-2.sock",
                            account, *owner)
                     .ok())
        << account;
  }
  // From here one property is spoiled at a time and restored before the next, so that each refusal
  // has a single cause.
  ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
  EXPECT_FALSE(Listen(*owner).ok()) << "a folder others may enter";
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder_.c_str(), uid_ + 1, uid_), 0);
  EXPECT_FALSE(Listen(*owner).ok()) << "a folder of another user";
  ASSERT_EQ(::chown(folder_.c_str(), uid_, uid_), 0);
  // bind doesn't follow the link but finds the name in use, and the link's target stays untouched.
  ASSERT_EQ(::symlink("/etc/passwd", name_.c_str()), 0);
  EXPECT_FALSE(Listen(*owner).ok()) << "a name already taken";
  ASSERT_EQ(::unlink(name_.c_str()), 0);
  // With everything restored the same call succeeds, which shows that the refusals came from the
  // changes and not from the setup.
  EXPECT_TRUE(Listen(*owner).ok());
}

}  // namespace
}  // namespace core::v2::wininstall
