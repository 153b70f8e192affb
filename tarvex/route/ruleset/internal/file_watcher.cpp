#include "tarvex/route/ruleset/internal/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tarvex::route::ruleset::internal {

Result<std::unique_ptr<FileWatcher>> FileWatcher::New(std::string path, Callback callback,
                                                      std::chrono::milliseconds quiet) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::New(std::string("inotify: ") + std::strerror(errno));
  if (inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY) <
      0) {
    int err = errno;
    ::close(fd);
    return Error::New("watch " + dir + ": " + std::strerror(err));
  }
  int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    int err = errno;
    ::close(fd);
    return Error::New(std::string("eventfd: ") + std::strerror(err));
  }
  return std::unique_ptr<FileWatcher>(
      new FileWatcher(std::move(path), std::move(name), std::move(callback), quiet, fd, stop));
}

FileWatcher::FileWatcher(std::string path, std::string name, Callback callback,
                         std::chrono::milliseconds quiet, int inotify_fd, int stop_fd)
    : path_(std::move(path)),
      name_(std::move(name)),
      callback_(std::move(callback)),
      quiet_(quiet),
      inotify_fd_(inotify_fd),
      stop_fd_(stop_fd) {}

FileWatcher::~FileWatcher() {
  (void)Close();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

Status FileWatcher::Start() {
  if (closed_.load() || thread_.joinable()) return Ok();
  thread_ = std::thread([this] { Run(); });
  return Ok();
}

Status FileWatcher::Close() {
  if (closed_.exchange(true)) return Ok();
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  return Ok();
}

void FileWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> due;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    int timeout = -1;
    if (due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || closed_.load()) return;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      for (;;) {
        ssize_t len = ::read(inotify_fd_, buf, sizeof(buf));
        if (len <= 0) break;
        for (ssize_t off = 0; off < len;) {
          auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
          if (ev->len > 0 && name_ == ev->name) due = Clock::now() + quiet_;
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      continue;
    }
    if (due && Clock::now() >= *due) {
      due.reset();
      callback_(path_);
    }
  }
}

}  // namespace tarvex::route::ruleset::internal
