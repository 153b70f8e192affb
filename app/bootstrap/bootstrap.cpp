#include "app/bootstrap/bootstrap.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>

#include <exception>
#include <limits>
#include <memory>

#include "app/core/logger/logger_controller.h"
#include "app/features/common/common_singletons.h"
#include "app/utils/async_event.h"

namespace app::bootstrap {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSafeStepLimit{1000};

QCoro::Task<tarvex::Status> RunGuarded(Step step) {
  if (!step) co_return tarvex::Ok();
  try {
    co_return co_await step();
  } catch (const std::exception& e) {
    co_return tarvex::Error::New(e.what());
  } catch (...) {
    co_return tarvex::Error::New("unknown error");
  }
}

struct Race {
  utils::AsyncEvent done;
  std::optional<tarvex::Status> outcome;
};

// Runs the step on its own, so that it may go on after a time-out.
QCoro::Task<void> RunInto(Step step, std::shared_ptr<Race> race) {
  tarvex::Status status = co_await RunGuarded(std::move(step));
  if (race->done.is_set()) co_return;
  race->outcome = std::move(status);
  race->done.Set();
}

struct StartUpOutcome {
  std::optional<tarvex::Status> status;
  QEventLoop* loop = nullptr;
};

// The code start-up's own end gives its loop; a quit from outside gives any other.
constexpr int kStartUpOver = std::numeric_limits<int>::min();

QCoro::Task<void> FinishInto(QCoro::Task<tarvex::Status> start_up,
                             std::shared_ptr<StartUpOutcome> outcome) {
  outcome->status = co_await std::move(start_up);
  // Queued, not at once: a quit from outside asked for in this same turn (the last steps can run
  // within the event that ended the window) has told the loop to end already, and ending it here
  // would overwrite that quit's code and lose it. The loop ends first with the quit's code and
  // the call is dropped with it; otherwise the call ends the loop with start-up's own code.
  if (QEventLoop* loop = outcome->loop) {
    QMetaObject::invokeMethod(
        loop, [loop] { loop->exit(kStartUpOver); }, Qt::QueuedConnection);
  }
}

Step Immediate(std::function<tarvex::Status()> work) {
  return [work = std::move(work)]() -> QCoro::Task<tarvex::Status> { co_return work(); };
}

}  // namespace

Bootstrap::Bootstrap(AppContainer& container, StartUpSteps steps)
    : container_(container), steps_(std::move(steps)) {}

int64_t Bootstrap::MillisSince(std::chrono::microseconds start) const {
  return std::chrono::duration_cast<milliseconds>(container_.clock().Now() - start).count();
}

QCoro::Task<tarvex::Status> Bootstrap::Init(std::string name, Step step,
                                            std::optional<milliseconds> timeout) {
  const auto started = container_.clock().Now();
  log_.Info("initializing [" + name + "]");
  tarvex::Status status;
  if (!timeout) {
    status = co_await RunGuarded(std::move(step));
  } else {
    auto race = std::make_shared<Race>();
    auto running = RunInto(std::move(step), race);
    auto timer = container_.clock().Start(*timeout, [race] { race->done.Set(); });
    co_await race->done.Wait();
    status = race->outcome ? *race->outcome
                           : tarvex::Status(tarvex::Error::New(
                                 "timed out after " + std::to_string(timeout->count()) + "ms"));
  }
  if (status.ok()) {
    log_.Debug("[" + name + "] initialized in " + std::to_string(MillisSince(started)) + "ms");
  } else {
    log_.Error("[" + name + "] error initializing", status.error());
  }
  co_return status;
}

QCoro::Task<void> Bootstrap::SafeInit(std::string name, Step step) {
  (void)co_await Init(std::move(name), std::move(step), kSafeStepLimit);
}

QCoro::Task<tarvex::Status> Bootstrap::LazyBootstrap() {
  // Steps are named locals rather than temporaries of the co_await expressions: g++ 12 destroys
  // some temporaries of a co_await expression twice.
  core::logger::LoggerController::PreInit();
  core::logger::InstallQtMessageHook();
  const auto started = container_.clock().Now();

  Step directories = Immediate([this] {
    return container_.appDirectories().ok() ? tarvex::Ok()
                                            : tarvex::Status(container_.appDirectories().error());
  });
  tarvex::Status status = co_await Init("directories", std::move(directories));
  if (!status.ok()) co_return status;
  const core::directories::AppDirectories dirs = *container_.appDirectories();
  core::logger::LoggerController::Init(QDir(dirs.working_dir).filePath("app.log").toStdString());

  Step app_info = Immediate([this] {
    return container_.appInfo().ok() ? tarvex::Ok()
                                     : tarvex::Status(container_.appInfo().error());
  });
  status = co_await Init("app info", std::move(app_info));
  if (!status.ok()) co_return status;
  features::common::AppInfo::Publish(*container_.appInfo());

  status = co_await Init("preferences", steps_.preferences);
  if (!status.ok()) co_return status;

  if (container_.analyticsController().enabled()) {
    status = co_await Init("analytics", Step());
    if (!status.ok()) co_return status;
  }

  Step migration = [this]() -> QCoro::Task<tarvex::Status> {
    tarvex::Status result = co_await RunGuarded(steps_.preferences_migration);
    if (!result.ok()) log_.Error("preferences migration failed", result.error());
    co_return result;
  };
  status = co_await Init("preferences migration", std::move(migration));
  if (!status.ok()) co_return status;

  const bool debug_mode = steps_.debug_mode ? steps_.debug_mode() : false;

  status = co_await Init("window controller", steps_.window_controller);
  if (!status.ok()) co_return status;

  const bool silent = steps_.silent_start ? steps_.silent_start() : false;
  log_.Debug(std::string("silent start [") + (silent ? "Enabled" : "Disabled") + "]");
  if (silent) {
    log_.Debug("silent start, remain hidden accessible via tray");
  } else if (steps_.show_window_inactive) {
    status = steps_.show_window_inactive();
    if (!status.ok()) co_return status;
  }

  status = co_await Init("auto start service", steps_.auto_start_service);
  if (!status.ok()) co_return status;
  status = co_await Init("logs repository", steps_.logs_repository);
  if (!status.ok()) co_return status;
  Step post_init = Immediate([debug_mode] {
    core::logger::LoggerController::PostInit(debug_mode);
    return tarvex::Ok();
  });
  status = co_await Init("logger controller", std::move(post_init));
  if (!status.ok()) co_return status;

  log_.Info(container_.appInfo()->Format());

  Step profiles = steps_.profile_repository;
  if (!profiles) {
    profiles = Immediate([dirs] {
      return core::directories::MakeOwnerOnlyFolder(QDir(dirs.working_dir).filePath("configs"));
    });
  }
  status = co_await Init("profile repository", std::move(profiles));
  if (!status.ok()) co_return status;
  status = co_await Init("translations", steps_.translations);
  if (!status.ok()) co_return status;
  co_await SafeInit("active profile", steps_.active_profile);
  // The core service reports its own failures and never fails this step.
  (void)co_await Init("quarnvpn-core", steps_.quarnvpn_core);
  co_await SafeInit("system tray", steps_.system_tray);

  log_.Info("bootstrap took [" + std::to_string(MillisSince(started)) + "ms]");
  co_return tarvex::Ok();
}

tarvex::Status RunToEnd(QCoro::Task<tarvex::Status> start_up) {
  auto outcome = std::make_shared<StartUpOutcome>();
  auto running = FinishInto(std::move(start_up), outcome);
  if (outcome->status) return *std::move(outcome->status);
  QEventLoop loop;
  outcome->loop = &loop;
  const int code = loop.exec();
  outcome->loop = nullptr;
  if (code == kStartUpOver) return *std::move(outcome->status);
  // A quit came first, or in the turn start-up ended. Every new loop ends at once now: the events
  // are taken here until start-up is over, then the quit goes to the caller's next loop.
  while (!outcome->status) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [code] { QCoreApplication::exit(code); },
      Qt::QueuedConnection);
  return *std::move(outcome->status);
}

}  // namespace app::bootstrap
