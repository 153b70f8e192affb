#pragma once

// A watch on a few files: reports writes and creations (a rename into place included) of each,
// once the file has been quiet for a settling time, so that a burst of writes is one report.
// Built on inotify watches of the folders that hold the files; runs one thread of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/error.h"

namespace tarvex::common::tls::internal {

class FileWatcher {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // Starts watching `paths`; `callback` runs on the watcher's thread with the path as given,
  // `settle` after the last event of that file. Fails when a folder cannot be watched.
  static Result<std::unique_ptr<FileWatcher>> Start(std::vector<std::string> paths,
                                                    Callback callback,
                                                    std::chrono::milliseconds settle);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Closes.
  ~FileWatcher();

  // Stops the thread (waiting for a running callback) and releases the watch; idempotent; not
  // from the callback.
  Status Close();

 private:
  FileWatcher() = default;
  void Run();

  struct Target {
    std::string path;        // as given
    std::string normalized;  // folder + "/" + name, lexically normal
  };
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::vector<std::pair<int, std::string>> folders_;  // watch descriptor, normalized folder
  std::vector<Target> targets_;
  Callback callback_;
  std::chrono::milliseconds settle_{};
  std::thread thread_;
};

}  // namespace tarvex::common::tls::internal
