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
  // Shared with the thread, which may outlive the watcher when closed from its own callback.
  struct State {
    std::string path;
    std::string name;
    Callback callback;
    std::chrono::milliseconds quiet;
    int inotify_fd = -1;
    int stop_fd = -1;
    std::atomic<bool> closed{false};
    ~State();
  };
  explicit FileWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarvex::route::ruleset::internal
