#pragma once

// Watches one file through inotify on its folder (so that a file replaced by a rename is still
// seen) and calls back with the file's path once it was created, written or moved into place
// and no further change has come for the quiet period. The callback runs on the watcher's own
// thread, one call at a time.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tarvex/common/error.h"

namespace tarvex::route::ruleset::internal {

class FileWatcher {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // Sets up the watch; fails when the folder cannot be watched.
  static Result<std::unique_ptr<FileWatcher>> New(
      std::string path, Callback callback,
      std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
  ~FileWatcher();

  // Starts the thread. Idempotent.
  Status Start();
  // Stops and joins the thread (never from the callback). Idempotent.
  Status Close();

 private:
  FileWatcher(std::string path, std::string name, Callback callback,
              std::chrono::milliseconds quiet, int inotify_fd, int stop_fd);
  void Run();

  const std::string path_;
  const std::string name_;
  const Callback callback_;
  const std::chrono::milliseconds quiet_;
  int inotify_fd_;
  int stop_fd_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

}  // namespace tarvex::route::ruleset::internal
