/*
 * Writes records to the console and a log file, and turns otherwise unhandled errors into records.
 * At start-up `PreInit`, `Init` and `PostInit` run in that order, moving the root from a bare
 * console printer to a controller and then settling the level. The controller passes a record to
 * its console printer first, then to its named printers. The Qt hook and the detached-task guard
 * feed the same path through the logger "app".
 */
#include "app/core/logger/logger_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <QtGlobal>

#include <cerrno>
#include <exception>
#include <mutex>

namespace app::core::logger {
namespace {

// Writes all of `data`; false when the descriptor refuses.
bool WriteAll(int fd, std::string_view data) {
  // `write` may take only part of the data, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::mutex& ControllerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Allocated once and never freed, so the controller is not destroyed by static destructors at
// exit.
std::shared_ptr<LoggerController>& ControllerSlot() {
  static auto* slot = new std::shared_ptr<LoggerController>();
  return *slot;
}

const Logger& AppHookLogger() {
  static const Logger logger("app");
  return logger;
}

QtMessageHandler previous_handler = nullptr;

void QtMessageHook(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    AppHookLogger().Error("Qt error: " + message.toStdString());
  }
  // A critical message ends here once logged. A fatal one is logged and also passed on, as are the
  // other types, which are not logged.
  if (type != QtCriticalMsg && previous_handler) previous_handler(type, context, message);
}

// Takes the task by value so that the coroutine frame owns it until it finishes; `co_await`
// rethrows its exception inside the `try`.
QCoro::Task<void> GuardDetached(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    AppHookLogger().Error(std::string("unhandled error: ") + e.what(), std::string(e.what()));
  } catch (...) {
    AppHookLogger().Error("unhandled error: unknown error");
  }
}

}  // namespace

void ConsolePrinter::OnLog(const Record& record) {
  std::string level = "[" + std::string(LevelName(record.level)) + "]";
  // Pads the level to ten characters so logger names line up: "[INFO]" gets four spaces,
  // "[WARNING]" one. The maximum keeps `resize` from cutting a longer text.
  level.resize(std::max<size_t>(level.size(), 10), ' ');
  std::string line = FormatLineTime(record.time) + " " + level + " [" +
                     SensitiveLog::Text(record.logger_name) + "] " +
                     SensitiveLog::Text(record.message) + "\n";
  // The record's error is not printed on the console; only the file printer writes it.
  if (record.stack_trace) line += SensitiveLog::Text(*record.stack_trace) + "\n";
  WriteAll(fd_, line);
}

FileLogPrinter::~FileLogPrinter() { Dispose(); }

void FileLogPrinter::OnLog(const Record& record) {
  if (disposed_) return;
  if (!opened_) {
    // Set before the attempt, so a failed open is not retried and the truncation happens at most
    // once per printer.
    opened_ = true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd_ < 0) return;
  std::string line = FormatLineTime(record.time) + " - [" + LevelName(record.level)[0] + "] " +
                     SensitiveLog::Text(record.logger_name) + ": " +
                     SensitiveLog::Text(record.message) + "\n";
  if (record.error) line += SensitiveLog::OfError(*record.error) + "\n";
  if (record.stack_trace) line += SensitiveLog::Text(*record.stack_trace) + "\n";
  WriteAll(fd_, line);
}

void FileLogPrinter::Dispose() {
  disposed_ = true;
  // The check lets the destructor call this again after an explicit `Dispose` without closing a
  // descriptor twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LoggerController::LoggerController(std::shared_ptr<Printer> console, NamedPrinters printers)
    : InfraLogger("LoggerController"), console_(std::move(console)),
      printers_(std::move(printers)) {}

void LoggerController::PreInit() {
  SetRootPrinter(std::make_shared<ConsolePrinter>());
  SetMinimumLevel(Level::kDebug);
}

std::shared_ptr<LoggerController> LoggerController::Init(std::string path) {
  auto controller = std::make_shared<LoggerController>(
      std::make_shared<ConsolePrinter>(),
      NamedPrinters{{"app", std::make_shared<FileLogPrinter>(std::move(path))}});
  {
    // The block ends the lock before the root is set, so the two mutexes are never held together
    // here.
    std::lock_guard lock(ControllerMutex());
    ControllerSlot() = controller;
  }
  SetRootPrinter(controller);
  SetMinimumLevel(Level::kDebug);
  return controller;
}

void LoggerController::PostInit(bool debug_mode) {
  // Without an earlier `Init` the current root stays and only the level changes.
  if (auto controller = Instance()) SetRootPrinter(controller);
  SetMinimumLevel(debug_mode ? Level::kDebug : Level::kInfo);
}

std::shared_ptr<LoggerController> LoggerController::Instance() {
  std::lock_guard lock(ControllerMutex());
  return ControllerSlot();
}

void LoggerController::OnLog(const Record& record) {
  if (console_) console_->OnLog(record);
  for (const auto& [name, printer] : printers_) printer->OnLog(record);
}

void LoggerController::RemovePrinter(std::string_view name) {
  // Logged before the search, so the line can still reach the printer being removed, and no
  // iterator is held while the record comes back through `OnLog`.
  logger().Debug("removing [" + std::string(name) + "] printer");
  for (auto it = printers_.begin(); it != printers_.end(); ++it) {
    if (it->first != name) continue;
    // Closes the file now, since another owner may keep the printer alive after it leaves the
    // list.
    if (auto* file = dynamic_cast<FileLogPrinter*>(it->second.get())) file->Dispose();
    printers_.erase(it);
    return;
  }
}

std::vector<std::string> LoggerController::PrinterNames() const {
  std::vector<std::string> names;
  for (const auto& entry : printers_) names.push_back(entry.first);
  return names;
}

bool LoggerController::WritesFile(const std::string& path) const {
  for (const auto& entry : printers_) {
    // Compares path texts exactly; a printer counts even before its first record has opened the
    // file.
    auto* file = dynamic_cast<FileLogPrinter*>(entry.second.get());
    if (file != nullptr && file->path() == path) return true;
  }
  return false;
}

void InstallQtMessageHook() {
  QtMessageHandler previous = qInstallMessageHandler(QtMessageHook);
  // On a second install the previous handler is this hook itself; storing it would make the hook
  // call itself without end.
  if (previous != QtMessageHook) previous_handler = previous;
}

// Dropping the returned task does not stop the coroutine: a QCoro task starts at once on the
// caller's thread and runs on after its handle is gone.
void RunDetached(QCoro::Task<void> task) { GuardDetached(std::move(task)); }

}  // namespace app::core::logger
