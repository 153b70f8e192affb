/*
 * Watches files through inotify on their folders and reports a changed one by callback, on a
 * thread of its own, once it has been quiet for the settle time. Start fills the tables and then
 * launches Run, which polls, turns events into report times and fires those that are due. Close
 * wakes that thread through an eventfd and joins it before closing the descriptors. The tables do
 * not change once the thread runs, so Run reads them without a lock.
 */
#include "tarvex/common/tls/internal/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

namespace tarvex::common::tls::internal {

namespace {

using Clock = std::chrono::steady_clock;

// Works on the text alone: "a/./b" and "a/b" become equal, but symbolic links are not resolved.
std::string Normal(const std::filesystem::path& p) { return p.lexically_normal().string(); }

Error SysError(const std::string& what) {
  // Saved first, since building the message may change errno.
  int err = errno;
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         what + ": " + std::generic_category().message(err));
}

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> paths,
                                                        Callback callback,
                                                        std::chrono::milliseconds settle) {
  std::unique_ptr<FileWatcher> w(new FileWatcher());
  w->callback_ = std::move(callback);
  w->settle_ = settle;
  w->inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_fd_ < 0) return SysError("inotify_init1");
  w->stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->stop_fd_ < 0) return SysError("eventfd");
  for (const auto& path : paths) {
    std::filesystem::path p(path);
    std::filesystem::path folder = p.parent_path();
    // A bare "a.pem" has no parent path. It is watched through ".", and both sides of the later
    // comparison normalize to "a.pem".
    if (folder.empty()) folder = ".";
    std::string normal_folder = Normal(folder);
    std::string normal_path = Normal(folder / p.filename());
    bool same = std::any_of(w->targets_.begin(), w->targets_.end(),
                            [&](const Target& t) { return t.normalized == normal_path; });
    if (same) continue;
    w->targets_.push_back({path, normal_path});
    bool known = std::any_of(w->folders_.begin(), w->folders_.end(),
                             [&](const auto& f) { return f.second == normal_folder; });
    if (known) continue;
    // The folder is watched, not the file, so a new file renamed over the old one is still
    // noticed.
    int wd = inotify_add_watch(w->inotify_fd_, normal_folder.c_str(),
                               IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    if (wd < 0) return SysError("watch " + normal_folder);
    w->folders_.emplace_back(wd, normal_folder);
  }
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

FileWatcher::~FileWatcher() { (void)Close(); }

Status FileWatcher::Close() {
  // The callback must not call Close: it runs on this very thread, which cannot join itself.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    thread_.join();
  }
  Status status;
  if (inotify_fd_ >= 0) {
    if (close(inotify_fd_) != 0) status = SysError("close inotify");
    inotify_fd_ = -1;
  }
  if (stop_fd_ >= 0) {
    close(stop_fd_);
    stop_fd_ = -1;
  }
  return status;
}

void FileWatcher::Run() {
  std::map<size_t, Clock::time_point> due;  // target index -> report time
  alignas(inotify_event) char buf[8192];
  for (;;) {
    int timeout = -1;
    if (!due.empty()) {
      auto next = std::min_element(due.begin(), due.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                  })->second;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      // The cast drops fractions, so 1 ms is added to avoid waking just too early: 4.6 ms left
      // gives 5. Overdue reports give 0.
      timeout = static_cast<int>(std::max<int64_t>(0, wait.count() + 1));
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // Stopping drops reports that are still waiting to settle.
    if (fds[1].revents != 0) return;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      for (;;) {
        ssize_t n = read(inotify_fd_, buf, sizeof(buf));
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          // Advances before the skips below, as records vary in length with the name.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->len == 0) continue;
          auto folder = std::find_if(folders_.begin(), folders_.end(),
                                     [&](const auto& f) { return f.first == ev->wd; });
          if (folder == folders_.end()) continue;
          std::string full = Normal(std::filesystem::path(folder->second) / ev->name);
          for (size_t i = 0; i < targets_.size(); ++i) {
            // Each new event moves the report back: with a settle time of 100 ms, events at 0 and
            // 60 ms give one report at about 160 ms.
            if (targets_[i].normalized == full) due[i] = Clock::now() + settle_;
          }
        }
      }
    }
    auto now = Clock::now();
    for (auto it = due.begin(); it != due.end();) {
      if (it->second <= now) {
        callback_(targets_[it->first].path);
        it = due.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace tarvex::common::tls::internal
