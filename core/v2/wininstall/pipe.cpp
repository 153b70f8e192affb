/*
 * Creates, checks and serves a Unix stream socket that one owner process may use. `ListenPipe`
 * validates the name and account, binds the socket inside a verified folder, hands it to the owner
 * and records the identity of both. `Accept` then compares the paths with that record for each
 * connection before it looks at the peer's credentials. An eventfd written once by `Close` is the
 * shared stop signal: it wakes a waiting `Accept` and cuts its pause short. Separately,
 * `WaitOwner` polls the owner and runs a callback when it has died.
 */
#include "core/v2/wininstall/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "core/v2/sensitivelog/stdlog.h"
#include "core/v2/wininstall/errors.h"

namespace core::v2::wininstall {

namespace {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

constexpr std::string_view kRuntimeRoot = "/run/user/";
constexpr std::string_view kPrefix = "QuarnVPN-helper-";
constexpr std::string_view kSuffix = ".sock";
// With a 50 ms pause after each rejection, about 100 rejections can fall into one 5 s interval and
// yield a single log line.
constexpr auto kLogInterval = std::chrono::seconds(5);
constexpr auto kRejectPause = std::chrono::milliseconds(50);
constexpr auto kOwnerTick = std::chrono::milliseconds(250);

// Consumes one or more decimal digits at the front of `text`.
bool TakeDigits(std::string_view* text) {
  // The digits are counted, not converted, so a long number cannot overflow here; the length limit
  // in `ValidEndpoint` is what bounds it.
  size_t n = 0;
  while (n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9') ++n;
  if (n == 0) return false;
  text->remove_prefix(n);
  return true;
}

bool TakeLiteral(std::string_view* text, std::string_view literal) {
  // `substr` clamps at the end of a shorter text, which then compares unequal; on a mismatch
  // `text` is left as it was.
  if (text->substr(0, literal.size()) != literal) return false;
  text->remove_prefix(literal.size());
  return true;
}

// Kept apart from `ErrHelperOperation()` so that a caller can tell a socket file that could not be
// examined from one that was examined and refused.
const Error& ErrPipeDescriptorRead() {
  static const Error kError = Error::New("pipe descriptor read failed");
  return kError;
}

// Lets calls that take a path act on an open descriptor. The path means something only in this
// process and while `fd` stays open.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The owner's runtime folder: below root-owned folders, itself the owner's with mode 0700 and
// no extended access list, reached under exactly its name.
Result<UniqueFd> OpenRuntimeFolder(const std::string& folder, uid_t owner_uid, FileInfo* info) {
  for (const char* ancestor : {"/", "/run", "/run/user"}) {
    auto fd = OpenVerifiedLinks(ancestor, true, std::strcmp(ancestor, "/") == 0, false, nullptr);
    if (!fd.ok()) return ErrHelperOperation();
  }
  // The checks below query this descriptor, not the path, so they describe the very folder that is
  // returned to the caller.
  UniqueFd fd(OpenBeneathRoot(folder, O_PATH | O_DIRECTORY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != owner_uid || (st.st_mode & 07777) != 0700 || !OnLocalFileSystem(fd.get())) {
    return ErrHelperOperation();
  }
  auto acl = HasExtendedAcl(fd.get());
  auto final_path = FinalPath(fd.get());
  if (!acl.ok() || *acl || !final_path.ok() || *final_path != folder) return ErrHelperOperation();
  // Filled in only after all checks have passed; a caller that doesn't need the record passes
  // null.
  if (info != nullptr) {
    *info = FileInfo{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_nlink, 0};
  }
  return fd;
}

// The socket file: a socket with one link, the owner's, mode 0600, no extended access list.
Status CheckSocketFile(int fd, uid_t owner_uid, FileInfo* info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrPipeDescriptorRead();
  // A link count of 0 means the file was already removed, and 2 or more that it has another name;
  // both are refused. The mask 07777 also covers the setuid, setgid and sticky bits.
  if (!S_ISSOCK(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner_uid ||
      (st.st_mode & 07777) != 0600) {
    return ErrHelperOperation();
  }
  auto acl = HasExtendedAcl(fd);
  if (!acl.ok()) return ErrPipeDescriptorRead();
  if (*acl) return ErrHelperOperation();
  if (info != nullptr)
    *info = FileInfo{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_nlink, 0};
  return tarvex::Ok();
}

}  // namespace

bool ValidEndpoint(std::string_view name) {
  // `>=` leaves room for the terminating NUL: with the 108-byte `sun_path` of Linux the longest
  // accepted name has 107 characters.
  if (name.size() >= sizeof(sockaddr_un{}.sun_path) || name.size() >= 160) return false;
  std::string_view rest = name;
  // Each step eats its part from the front of `rest`, so the order is the grammar, and
  // `rest.empty()` refuses anything after the suffix.
  return TakeLiteral(&rest, kRuntimeRoot) && TakeDigits(&rest) && TakeLiteral(&rest, "/") &&
         TakeLiteral(&rest, kPrefix) && TakeDigits(&rest) && TakeLiteral(&rest, "-") &&
         TakeDigits(&rest) && TakeLiteral(&rest, kSuffix) && rest.empty();
}

namespace {

// Splits an endpoint name into the owner's runtime folder and the socket's file name.
Result<PipeIdentity> SplitEndpoint(std::string_view name, uid_t owner_uid) {
  if (!ValidEndpoint(name)) return ErrHelperOperation();
  const std::string path(name);
  const size_t slash = path.rfind('/');
  PipeIdentity identity;
  identity.folder = path.substr(0, slash);
  identity.name = path.substr(slash + 1);
  identity.owner_uid = owner_uid;
  // Compares text, not numbers: "/run/user/01000/..." passes `ValidEndpoint` but is refused for
  // uid 1000, whose folder is "/run/user/1000".
  if (identity.folder != std::string(kRuntimeRoot) + std::to_string(owner_uid)) {
    return ErrHelperOperation();
  }
  return identity;
}

}  // namespace

Result<PipeIdentity> InspectPipe(std::string_view name, uid_t owner_uid) {
  TVX_ASSIGN_OR_RETURN(PipeIdentity pipe, SplitEndpoint(name, owner_uid));
  auto folder_fd = OpenRuntimeFolder(pipe.folder, pipe.owner_uid, &pipe.folder_info);
  if (!folder_fd.ok()) return ErrHelperOperation();
  UniqueFd fd(OpenBeneathRoot(pipe.folder + "/" + pipe.name, O_PATH));
  if (!fd.valid()) return ErrPipeDescriptorRead();
  TVX_RETURN_IF_ERROR(CheckSocketFile(fd.get(), pipe.owner_uid, &pipe.socket_info));
  return pipe;
}

Status VerifyPipe(const PipeIdentity& pipe) {
  // Looks both paths up afresh. A removed or altered file fails in `InspectPipe`; a replacement
  // with the right owner and mode passes there and is caught by the comparison with the record.
  TVX_ASSIGN_OR_RETURN(PipeIdentity now,
                       InspectPipe(pipe.folder + "/" + pipe.name, pipe.owner_uid));
  if (!now.folder_info.SameObject(pipe.folder_info) ||
      !now.socket_info.SameObject(pipe.socket_info)) {
    return ErrHelperOperation();
  }
  return tarvex::Ok();
}

Status VerifyClient(int connection, const OwnerProcess& owner, uid_t owner_uid) {
  if (connection < 0 || !ProcessAlive(owner)) return ErrHelperOperation();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return ErrHelperOperation();
  }
  // The kernel stored these credentials when the peer connected, and the pid alone could since
  // have passed to a new process. The second liveness check rules that out for the owner's pid.
  if (cred.pid != owner.pid() || cred.uid != owner_uid) return ErrHelperOperation();
  if (!ProcessAlive(owner)) return ErrHelperOperation();
  return tarvex::Ok();
}

Result<std::unique_ptr<VerifiedListener>> ListenPipe(std::string_view name, uid_t owner_uid,
                                                     const OwnerProcess& owner) {
  TVX_ASSIGN_OR_RETURN(PipeIdentity identity, SplitEndpoint(name, owner_uid));
  TVX_RETURN_IF_ERROR(VerifyOwnerAccount(owner_uid));
  const std::string path(name);
  auto folder_fd = OpenRuntimeFolder(identity.folder, owner_uid, &identity.folder_info);
  if (!folder_fd.ok()) return ErrHelperOperation();

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return ErrHelperOperation();
  // Bound through the verified folder descriptor, so a folder swapped after the check is not
  // the one used; the socket is born 0600 and root's.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string bind_path = ProcFdPath(folder_fd->get()) + "/" + identity.name;
  // The path differs in length from the checked name: for uid 1000 and descriptor 7 the folder
  // part grows from 15 to 16 characters, so it is measured again.
  if (bind_path.size() >= sizeof addr.sun_path) return ErrHelperOperation();
  std::memcpy(addr.sun_path, bind_path.c_str(), bind_path.size() + 1);
  // bind creates the node with 0777 less the mask, and 0777 & ~0177 is 0600. The mask belongs to
  // the whole process, so it is put back before the result is examined.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  // bind fails when the name exists, even as a symbolic link. Nothing is unlinked here, since that
  // entry was not made by this call.
  if (bound != 0) return ErrHelperOperation();

  // Hand exactly the node examined to the owner's uid.
  UniqueFd node(::openat(folder_fd->get(), identity.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The order matters: the node must still be root's before it is given away, and
  // `CheckSocketFile` comes last to confirm the final state and record it. The mode is set through
  // /proc because fchmod refuses an `O_PATH` descriptor.
  bool ok = node.valid() && ::fstat(node.get(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == 0 &&
            ::fchownat(node.get(), "", owner_uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 &&
            ::chmod(ProcFdPath(node.get()).c_str(), 0600) == 0 &&
            CheckSocketFile(node.get(), owner_uid, &identity.socket_info).ok();
  // Listening starts only after the handover, so a connect before this point is refused.
  if (!ok || ::listen(sock.get(), SOMAXCONN) != 0) {
    if (node.valid()) ::unlinkat(folder_fd->get(), identity.name.c_str(), 0);
    return ErrHelperOperation();
  }
  UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done.valid()) return ErrHelperOperation();
  return std::unique_ptr<VerifiedListener>(new VerifiedListener(
      path, std::move(sock), std::move(*folder_fd), std::move(done), std::move(identity), owner));
}

// `owner` is kept by reference, so the caller must keep it alive as long as the listener.
VerifiedListener::VerifiedListener(std::string name, UniqueFd listen_fd, UniqueFd folder_fd,
                                   UniqueFd done_fd, PipeIdentity identity,
                                   const OwnerProcess& owner)
    : name_(std::move(name)),
      listen_fd_(std::move(listen_fd)),
      folder_fd_(std::move(folder_fd)),
      done_fd_(std::move(done_fd)),
      identity_(std::move(identity)),
      owner_(owner) {}

VerifiedListener::~VerifiedListener() { (void)Close(); }

bool VerifiedListener::IsDone() const { return WaitDone(std::chrono::milliseconds(0)); }

bool VerifiedListener::WaitDone(std::chrono::milliseconds d) const {
  pollfd p{done_fd_.get(), POLLIN, 0};
  // A fixed deadline keeps signals from stretching the wait: after an interrupted poll only the
  // remainder is waited for. The eventfd is never read, so once written it stays readable for all
  // later waits.
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    // An unexpected poll failure counts as closed, so callers stop instead of spinning.
    if (errno != EINTR) return true;
  }
}

// Doesn't take `accept_mu_`, which `Accept` holds while it waits and when it calls this itself.
// The descriptors are shut down but not closed here; they last until destruction, so a waiting
// `Accept` never polls a reused number.
Status VerifiedListener::Close() {
  bool first = false;
  std::call_once(close_once_, [&] {
    first = true;
    uint64_t one = 1;
    (void)::write(done_fd_.get(), &one, sizeof one);
    ::shutdown(listen_fd_.get(), SHUT_RDWR);
    // The socket file goes with the listener, when it is still the one made here.
    struct stat st {};
    // Looked up through the held folder descriptor, so a renamed folder is still found, and a
    // different file now under this name is left alone.
    if (::fstatat(folder_fd_.get(), identity_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == identity_.socket_info.device && st.st_ino == identity_.socket_info.inode) {
      ::unlinkat(folder_fd_.get(), identity_.name.c_str(), 0);
    }
  });
  return first ? close_result_ : tarvex::Ok();
}

Result<UniqueFd> VerifiedListener::Accept() {
  // Also guards `last_log_` and `logged_`, which are touched nowhere else.
  std::lock_guard<std::mutex> lock(accept_mu_);
  for (;;) {
    if (IsDone()) return ErrHelperOperation();
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {done_fd_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The stop signal wins over a connection that became ready at the same time.
    if (r < 0 || (fds[1].revents & POLLIN) != 0) {
      (void)Close();
      return ErrHelperOperation();
    }
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // The client may have gone between poll and accept; the non-blocking listener then reports
      // EAGAIN instead of hanging, and the wait starts over.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      (void)Close();
      return ErrHelperOperation();
    }
    // A pipe that no longer passes its check, or an owner gone, ends the listener.
    if (!VerifyPipe(identity_).ok() || !ProcessAlive(owner_)) {
      conn.Reset();
      (void)Close();
      return ErrHelperOperation();
    }
    if (VerifyClient(conn.get(), owner_, identity_.owner_uid).ok()) return conn;
    conn.Reset();
    const auto now = std::chrono::steady_clock::now();
    if (!logged_ || now - last_log_ >= kLogInterval) {
      core::v2::sensitivelog::StdLog("Windows helper: rejected client identity");
      last_log_ = now;
      logged_ = true;
    }
    // The pause slows a client that keeps reconnecting, yet ends at once on `Close`.
    if (WaitDone(std::chrono::duration_cast<std::chrono::milliseconds>(kRejectPause))) {
      return ErrHelperOperation();
    }
  }
}

bool SleepOrDone(const tarvex::Context& ctx, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The callback refers to the locals above, so the registration must be gone before they are. It
  // is released after `mu` is unlocked, as the callback itself takes that lock.
  tarvex::DoneRegistration registration = ctx.OnDone([&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers both spurious wakeups and a context that ended before the wait began.
  cv.wait_for(lock, d, [&] { return done; });
  bool result = done;
  lock.unlock();
  registration.Reset();
  return result;
}

void WaitOwner(const tarvex::Context& ctx, const OwnerProcess& owner,
               const std::function<void()>& exit) {
  for (;;) {
    // Sleeping comes first, so a dead owner is noticed after roughly one tick even if it died
    // before the call. A context that ends meanwhile returns without calling `exit`.
    if (SleepOrDone(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kOwnerTick))) return;
    if (!ProcessAlive(owner)) {
      exit();
      return;
    }
  }
}

}  // namespace core::v2::wininstall
