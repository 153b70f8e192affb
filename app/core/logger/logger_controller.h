#pragma once

// The application's printers and the controller that fans records out to them, with the
// start-up switches between its forms (console only, console and `app.log`, final level), and
// the two global hooks that log errors nobody else handled.
//
// Every text a printer writes (logger name, message, error, stack trace) passes
// `SensitiveLog::Text`. Printing happens on the caller's thread, synchronously.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/logger/logger.h"

class QQmlEngine;

namespace app::core::logger {

// Lines "<time> [LEVEL]    [<logger>] <message>" and, with a stack trace, the trace on a line
// of its own, on a file descriptor (standard output unless told).
class ConsolePrinter : public Printer {
 public:
  explicit ConsolePrinter(int fd = 1) : fd_(fd) {}
  void OnLog(const Record& record) override;

 private:
  int fd_;
};

// Lines "<time> - [L] <logger>: <message>", then the error and the stack trace on lines of their
// own, in one file. The file is opened, emptied and made owner-only at the first record; it is
// written in append mode one record at a time, so each record is on disk when `OnLog` returns
// and emptying the file from elsewhere leaves no hole. A failure to open or write is kept
// inside: the record is dropped.
class FileLogPrinter : public Printer {
 public:
  explicit FileLogPrinter(std::string path) : path_(std::move(path)) {}
  ~FileLogPrinter() override;
  FileLogPrinter(const FileLogPrinter&) = delete;
  FileLogPrinter& operator=(const FileLogPrinter&) = delete;

  const std::string& path() const { return path_; }
  void OnLog(const Record& record) override;
  // Closes the file; later records are dropped.
  void Dispose();

 private:
  std::string path_;
  int fd_ = -1;
  bool opened_ = false;
  bool disposed_ = false;
};

// The root printer after start-up: the console printer, then each named printer in the order
// they were added.
class LoggerController : public Printer, public InfraLogger {
 public:
  using NamedPrinters = std::vector<std::pair<std::string, std::shared_ptr<Printer>>>;

  LoggerController(std::shared_ptr<Printer> console, NamedPrinters printers);

  // Console only, every level.
  static void PreInit();
  // Console and the file printer of `path` under "app", every level; the new controller becomes
  // the process-wide one and the root printer.
  static std::shared_ptr<LoggerController> Init(std::string path);
  // The final minimum level: debug and up in debug mode, info and up otherwise.
  static void PostInit(bool debug_mode);
  // The process-wide controller (null before `Init`).
  static std::shared_ptr<LoggerController> Instance();

  void OnLog(const Record& record) override;
  // Logs "removing [<name>] printer" at debug level, closes a file printer's file and drops the
  // printer under `name` (only the line for an unknown name).
  void RemovePrinter(std::string_view name);
  std::vector<std::string> PrinterNames() const;
  // Whether one of the printers writes the file `path` (it emptied it at its first record).
  bool WritesFile(const std::string& path) const;

 private:
  std::shared_ptr<Printer> console_;
  NamedPrinters printers_;
};

// The global hooks, logging at error level on the logger "app":
// Qt's critical and fatal messages, with the prefix "Qt error: ".
void InstallQtMessageHook();
// The warnings of a QML engine, with the prefix "QML error: " (they then go nowhere else).
void InstallQmlEngineHook(QQmlEngine& engine);
// Runs `task` detached; an exception that escapes it is logged with the prefix
// "unhandled error: " and goes no further, so the process goes on.
void RunDetached(QCoro::Task<void> task);

}  // namespace app::core::logger
