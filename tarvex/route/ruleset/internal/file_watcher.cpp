/*
 * Turns inotify events on a folder into one debounced callback for a single file in it. New opens
 * the inotify descriptor and an eventfd and puts them in a State that the watcher and its thread
 * share. Start hands that State to Run, which polls both descriptors and pushes a deadline forward
 * on each matching event. Close sets a flag and writes the eventfd, so a poll without a timeout
 * wakes too.
 */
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
  // For "/etc/r/a.json" the folder is "/etc/r" and the name "a.json"; "/a.json" gives "/" and a
  // bare "a.json" gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::New(std::string("inotify: ") + std::strerror(errno));
  if (inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY) <
      0) {
    // close may overwrite errno, so it is kept first.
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
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->name = std::move(name);
  state->callback = std::move(callback);
  state->quiet = quiet;
  state->inotify_fd = fd;
  state->stop_fd = stop;
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

FileWatcher::State::~State() {
  ::close(inotify_fd);
  ::close(stop_fd);
}

FileWatcher::~FileWatcher() { (void)Close(); }

Status FileWatcher::Start() {
  if (state_->closed.load() || thread_.joinable()) return Ok();
  thread_ = std::thread([state = state_] { Run(state); });
  return Ok();
}

Status FileWatcher::Close() {
  if (state_->closed.exchange(true)) return Ok();
  uint64_t one = 1;
  (void)!::write(state_->stop_fd, &one, sizeof(one));
  if (thread_.joinable()) {
    // Closed from its own callback (the set released there): the thread ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Joining itself would deadlock, and destroying a joinable thread terminates the process.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  return Ok();
}

void FileWatcher::Run(const std::shared_ptr<State>& state) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> due;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    int timeout = -1;
    if (due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now());
      // Cut to whole milliseconds: with 0.4 ms left it polls with 0 and comes round again until
      // the deadline has passed.
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd fds[2] = {{state->inotify_fd, POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || state->closed.load()) return;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      for (;;) {
        ssize_t len = ::read(state->inotify_fd, buf, sizeof(buf));
        if (len <= 0) break;
        for (ssize_t off = 0; off < len;) {
          auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
          // Each match restarts the quiet period: with 100 ms, writes at 0 and 60 ms call back at
          // about 160 ms.
          if (ev->len > 0 && state->name == ev->name) due = Clock::now() + state->quiet;
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      continue;
    }
    if (due && Clock::now() >= *due) {
      // Cleared first, since changes made during the callback stay queued in inotify and set a new
      // deadline.
      due.reset();
      state->callback(state->path);
    }
  }
}

}  // namespace tarvex::route::ruleset::internal
