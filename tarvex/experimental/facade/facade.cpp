/*
 * Keeps the process-wide settings, builds engines from them and wraps each engine with a reset
 * timer and a time-limited close. Setup writes the settings under a mutex; the other functions
 * work on copies. NewQService prepares a cancellable context with its services before it builds
 * the engine, since the engine receives that context through its options. Closing cancels the
 * context, then ends the history and the timer, and closes the engine last. CheckConfig takes the
 * same build step but closes the result without starting it.
 */
#include "tarvex/experimental/facade/facade.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/cachefile/cache_file.h"
#include "tarvex/experimental/deprecated/manager.h"
#include "tarvex/experimental/facade/deprecated_manager.h"
#include "tarvex/experimental/facade/file_manager.h"
#include "tarvex/experimental/facade/platform_stub.h"
#include "tarvex/log/file_service.h"
#include "tarvex/option/options.h"

namespace tarvex::experimental::facade {

namespace {

constexpr uint64_t kMemoryLimit = uint64_t{1} << 30;
// Folders the engine's files live in hold user data: owner-only.
constexpr mode_t kFolderMode = 0700;

// Created on first use and never deleted, so it stays usable while other static objects are
// destroyed at exit.
std::mutex& SettingsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
Settings& StoredSettings() {
  static auto* settings = new Settings();
  return *settings;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

Result<Account> LookupUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16 KiB is the starting guess then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it has reached 1 MiB; from then
    // on ERANGE is returned as an error.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      std::error_code ec(rc, std::generic_category());
      return Error::FromCode(ec, "user: lookup username " + name + ": " + ec.message());
    }
    // A missing account is no error code: the call returns 0 and leaves the pointer null.
    if (found == nullptr) return Error::New("user: unknown user " + name);
    // The strings in `pw` point into `buffer`, which ends here; only the ids are copied out.
    return Account{pw.pw_uid, pw.pw_gid};
  }
}

}  // namespace

Status Setup(const SetupSettings& settings) {
  std::lock_guard lock(SettingsMutex());
  Settings& s = StoredSettings();
  s.base_folder = settings.base_folder;
  s.working_folder = settings.working_folder;
  s.temp_folder = settings.temp_folder;
  if (!settings.user_name.empty()) {
    TVX_ASSIGN_OR_RETURN(Account account, LookupUser(settings.user_name));
    s.user_id = account.uid;
    s.group_id = account.gid;
  } else {
    // chown leaves an id unchanged when it is given -1.
    s.user_id = static_cast<uid_t>(-1);
    s.group_id = static_cast<gid_t>(-1);
  }
  s.command_over_tcp = settings.command_over_tcp;
  s.start_on_own_task = settings.start_on_own_task;
  s.allow_cache_path_outside_working_folder = settings.allow_cache_path_outside_working_folder;

  FileManager files("", "", s.user_id, s.group_id);
  for (const std::string& folder : {s.working_folder, s.temp_folder}) {
    if (folder.empty()) continue;
    // Failures show later, in the engine's own file operations.
    (void)files.MkdirAll(folder, kFolderMode);
    if (files.changes_owner()) (void)::chown(folder.c_str(), s.user_id, s.group_id);
  }
  return Ok();
}

Settings CurrentSettings() {
  std::lock_guard lock(SettingsMutex());
  return StoredSettings();
}

void SetMemoryLimit(bool enabled) {
  if (enabled) {
    // The limit is set before the guard is switched on, so the guard never starts with an older
    // limit.
    common::conntrack::SetMemoryLimit(kMemoryLimit);
    common::conntrack::SetKillerEnabled(true);
  } else {
    common::conntrack::SetKillerEnabled(false);
  }
}

// ---- PauseTimer ----

PauseTimer::PauseTimer(std::function<void()> fire) : fire_(std::move(fire)) {
  // Started in the constructor body, when all members that Run uses exist.
  thread_ = std::thread([this] { Run(); });
}

PauseTimer::~PauseTimer() { Stop(); }

void PauseTimer::Arm(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  due_ = std::chrono::steady_clock::now() + delay;
  // Wakes the thread so that it takes up the new deadline; otherwise a 3 s delay set during a 180
  // s wait would fire far too late.
  cv_.notify_one();
}

// The lock is released before the join because Run needs it to see `stopping_`. A callback in
// progress is waited for, so Stop must not be called from the callback itself: a thread cannot
// join itself. A second call finds nothing to join.
void PauseTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    due_.reset();
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

// Every wakeup goes back to the top and checks the state anew, so a stop, a replaced deadline and
// a spurious wakeup need no separate handling.
void PauseTimer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (!due_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *due_) {
      cv_.wait_until(lock, *due_);
      continue;
    }
    // Cleared before the callback, so that it fires once and an Arm made meanwhile is not wiped
    // out.
    due_.reset();
    // The callback runs without the lock; Arm neither waits for it nor deadlocks when called from
    // it.
    lock.unlock();
    fire_();
    lock.lock();
  }
}

// ---- BoxService ----

BoxService::~BoxService() = default;

Status BoxService::Start() {
  if (!CurrentSettings().start_on_own_task) return instance_->Start();
  Status result;
  // The caller still waits for the result; the join also keeps the captured references valid.
  std::thread task([&] { result = instance_->Start(); });
  task.join();
  return result;
}

Status BoxService::Close() {
  cancel_();
  if (history_) history_->Close();
  // Nothing of this engine runs after its close: a pending network reset would reach a closed
  // router.
  if (pause_timer_) pause_timer_->Stop();

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
  };
  // Shared with the closing thread, which also holds its own reference to the engine, so neither
  // depends on this function's stack.
  auto outcome = std::make_shared<Outcome>();
  std::thread task([outcome, instance = instance_] {
    Status result = instance->Close();
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(result);
    outcome->done = true;
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  // The predicate covers a close that finished before this wait began, whose notification would
  // otherwise be missed.
  if (!outcome->cv.wait_for(lock, kCloseLimit, [&] { return outcome->done; })) {
    // A close that hangs would keep the core from ever starting an engine again; ending the
    // process (and the application with it) is the way out. Nothing is cleaned up.
    static constexpr char kMessage[] = "engine close did not finish in 10 s, exiting\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    std::_Exit(1);
  }
  lock.unlock();
  // The result is already there, so this is short; destroying a thread that is still joinable
  // would terminate the process.
  task.join();
  return outcome->result;
}

// Shares one timer with Wake: Pause at 0 s and Wake at 2 s lead to a single reset at 182 s.
void BoxService::Pause() { pause_timer_->Arm(kPauseResetDelay); }

void BoxService::Wake() { pause_timer_->Arm(kWakeResetDelay); }

void BoxService::ResetNetwork() {
  // Does nothing without a router. The error is dropped because the timer thread has no caller to
  // give it to.
  if (auto router = instance_->Router()) (void)router->ResetNetwork();
}

bool BoxService::NeedWIFIState() {
  auto router = instance_->Router();
  return router && router->NeedWIFIState();
}

Result<std::unique_ptr<BoxService>> NewQService(box::BoxOptions options) {
  common::conntrack::ReleaseMemory();
  // One copy serves the whole build; a later Setup does not change this engine's file manager or
  // path policy.
  const Settings settings = CurrentSettings();

  auto [ctx, cancel] = WithCancel(options.context);
  auto registry = RegistryFromContext(ctx);
  // A registry already in the caller's context is reused, and the services below are then
  // registered in that one.
  if (!registry) {
    registry = std::make_shared<ServiceRegistry>();
    ctx = WithRegistry(ctx, registry);
  }
  registry->Register<log::FileService>(std::make_shared<FileManager>(
      settings.working_folder, settings.temp_folder, settings.user_id, settings.group_id));
  auto history = std::make_shared<common::urltest::HistoryStorage>();
  registry->Register<common::urltest::HistoryStorage>(history);
  registry->Register<deprecated::Manager>(std::make_shared<DeprecatedManager>());
  ctx = WithValue(ctx, cachefile::PathPolicy{settings.allow_cache_path_outside_working_folder});
  cachefile::RegisterConstructor();

  options.context = ctx;
  auto instance = box::New(std::move(options));
  if (!instance.ok()) {
    // Ends the child context, since no BoxService will exist to cancel it.
    cancel();
    return Error::Wrap("create service", instance.error());
  }
  common::conntrack::ReleaseMemory();

  // The constructor is private and open to this function as a friend; make_unique could not call
  // it.
  std::unique_ptr<BoxService> service(new BoxService());
  service->ctx_ = ctx;
  service->cancel_ = cancel;
  service->instance_ = std::shared_ptr<box::Box>(std::move(*instance));
  // Looked up after the build, because the engine registers it while it is being built.
  service->pause_manager_ = registry->Get<common::PauseManager>();
  service->history_ = std::move(history);
  // The callback holds a plain pointer to the service. That works because the timer is the last
  // member declared and so the first destroyed: its thread has ended before the engine pointer
  // goes away.
  service->pause_timer_ =
      std::make_unique<PauseTimer>([box = service.get()] { box->ResetNetwork(); });
  return service;
}

Status CheckConfig(std::string_view config) {
  auto options = option::ParseOptions(config);
  if (!options.ok()) return Error::Wrap("decode config", options.error());
  return CheckConfig(std::move(*options));
}

Status CheckConfig(option::Options options) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cachefile::RegisterConstructor();
  box::BoxOptions build;
  build.options = std::move(options);
  build.context = ctx;
  build.platform_interface = NewPlatformInterfaceStub();
  auto instance = box::New(std::move(build));
  // Closed while its context is still live; the cancel follows.
  if (instance.ok()) (void)(*instance)->Close();
  cancel();
  // Returned as it is, without the "create service" prefix that NewQService adds.
  if (!instance.ok()) return instance.error();
  return Ok();
}

}  // namespace tarvex::experimental::facade
