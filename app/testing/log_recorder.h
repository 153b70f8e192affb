#pragma once

// The application's log lines as a test sees them: while a `ScopedLogRecorder` lives, every
// record at debug level and above is kept as "<logger> <LEVEL> <message>".

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"

namespace app::testing {

class ScopedLogRecorder {
 public:
  ScopedLogRecorder() {
    previous_level_ = core::logger::MinimumLevel();
    core::logger::SetMinimumLevel(core::logger::Level::kDebug);
    core::logger::SetRootPrinter(printer_);
  }
  ~ScopedLogRecorder() {
    core::logger::SetRootPrinter(nullptr);
    core::logger::SetMinimumLevel(previous_level_);
  }
  ScopedLogRecorder(const ScopedLogRecorder&) = delete;
  ScopedLogRecorder& operator=(const ScopedLogRecorder&) = delete;

  const std::vector<std::string>& lines() const { return printer_->lines; }
  bool Has(const std::string& line) const {
    return std::find(lines().begin(), lines().end(), line) != lines().end();
  }
  void Clear() { printer_->lines.clear(); }

 private:
  struct Printer : core::logger::Printer {
    void OnLog(const core::logger::Record& record) override {
      lines.push_back(record.logger_name + " " + std::string(LevelName(record.level)) + " " +
                      record.message);
    }
    std::vector<std::string> lines;
  };

  std::shared_ptr<Printer> printer_ = std::make_shared<Printer>();
  core::logger::Level previous_level_;
};

}  // namespace app::testing
