#pragma once

// The engine facade: the one door through which the core enters the engine.
//
//   facade::Setup(settings);                        // once per process
//   facade::SetMemoryLimit(!disable_memory_limit);  // at each start
//   auto service = facade::NewQService(options);    // builds the engine; starts nothing
//   Status s = (*service)->Start();
//   ...
//   (*service)->Close();                            // at stop; at most 10 s, else exit(1)
//
// `CheckConfig` validates an engine configuration by building an engine and closing it again.
//
// Every engine that `NewQService` builds gets in its context's service registry a file manager
// (relative paths resolve against the working folder given to `Setup`; new files and folders get
// the owner of the user named there), a fresh URL-test history and a collector of deprecation
// notes.
//
// Thread safety: `Setup` is meant to run before any engine exists; the other functions may be
// called from any thread. One `BoxService` is started and closed by one caller at a time.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tarvex/box/box.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/pause.h"
#include "tarvex/common/urltest/urltest.h"

namespace tarvex::experimental::facade {

struct SetupSettings {
  // Folder of the local command socket.
  std::string base_folder;
  // Relative file names of the engine resolve against it.
  std::string working_folder;
  // The engine's temporary files; empty: the system's temporary folder.
  std::string temp_folder;
  // The account whose owner ids new engine files get; empty: no owner change.
  std::string user_name;
  // The command client uses TCP on 127.0.0.1 instead of the socket file.
  bool command_over_tcp = false;
  // `Start` runs the engine's start on a thread of its own.
  bool start_on_own_task = false;
  // The user's own settings let configurations place the engine's cache file outside the
  // working folder (an absolute path, or one with ".."). Off: such a path is refused.
  bool allow_cache_path_outside_working_folder = false;
};

// The process-wide state that `Setup` writes: ids are -1 when no owner change applies.
struct Settings {
  std::string base_folder;
  std::string working_folder;
  std::string temp_folder;
  uid_t user_id = static_cast<uid_t>(-1);
  gid_t group_id = static_cast<gid_t>(-1);
  bool command_over_tcp = false;
  bool start_on_own_task = false;
  bool allow_cache_path_outside_working_folder = false;
};

// Stores the settings and creates the working and temporary folders (owner-only, 0700, with
// their parents; failures ignored; the base folder is not created). With a user name, looks the
// account up (failure: that error, with the folders stored and the ids and flags unchanged) and
// hands both folders to it (failures ignored).
Status Setup(const SetupSettings& settings);
// A copy of the state `Setup` wrote.
Settings CurrentSettings();

// On: the memory guard refuses new connections while the process holds more than 1 GiB.
// Off: the guard is off (its limit stays). The allocator has no reclamation target or soft heap
// ceiling to set; free memory is returned to the system around every engine build instead.
void SetMemoryLimit(bool enabled);

// The timer of `Pause` and `Wake`: each call replaces the pending one, which then never fires.
// Stopped by `Stop` and by its destruction.
class PauseTimer {
 public:
  explicit PauseTimer(std::function<void()> fire);
  ~PauseTimer();
  PauseTimer(const PauseTimer&) = delete;
  PauseTimer& operator=(const PauseTimer&) = delete;

  void Arm(std::chrono::milliseconds delay);
  void Stop();

 private:
  void Run();

  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  std::thread thread_;
};

inline constexpr std::chrono::seconds kPauseResetDelay{3};
inline constexpr std::chrono::seconds kWakeResetDelay{180};
inline constexpr std::chrono::seconds kCloseLimit{10};

// One engine instance and its companions.
class BoxService {
 public:
  ~BoxService();
  BoxService(const BoxService&) = delete;
  BoxService& operator=(const BoxService&) = delete;

  // The engine's start (on a thread of its own with the start-on-own-task setting). A failed
  // start has closed the engine.
  Status Start();
  // Cancels the engine's context, closes the URL-test history and the pause timer, and closes
  // the engine on a thread of its own. When that close has not returned after 10 s, the process
  // ends at once with exit status 1. A second call returns the engine's "file already closed".
  Status Close();

  // Network reset 3 s after `Pause`, 180 s after `Wake`; each call replaces the pending one.
  void Pause();
  void Wake();
  void ResetNetwork();
  bool NeedWIFIState();

  std::shared_ptr<common::urltest::HistoryStorage> UrlTestHistory() const { return history_; }
  const Context& GetContext() const { return ctx_; }
  box::Box* GetInstance() const { return instance_.get(); }
  // The engine's pause manager; null when it registered none.
  std::shared_ptr<common::PauseManager> GetPauseManager() const { return pause_manager_; }

 private:
  friend Result<std::unique_ptr<BoxService>> NewQService(box::BoxOptions options);
  BoxService() = default;

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<box::Box> instance_;
  std::shared_ptr<common::PauseManager> pause_manager_;
  std::shared_ptr<common::urltest::HistoryStorage> history_;
  std::unique_ptr<PauseTimer> pause_timer_;
};

// Builds the engine from `options` on a cancellable child of its context (the background
// context when it has none), with the services above registered. Failure: "create service: "
// and the build error.
Result<std::unique_ptr<BoxService>> NewQService(box::BoxOptions options);

// Parses `config` as engine options (failure: "decode config: " and the parse error), builds an
// engine with the do-nothing platform interface and no log writer, closes it at once, and
// returns the build error (none on success). Nothing is started: no listener opens.
Status CheckConfig(std::string_view config);
// The same for options already read.
Status CheckConfig(option::Options options);

}  // namespace tarvex::experimental::facade
