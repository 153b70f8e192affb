#pragma once

// Where log lines go: an output stream that takes each line in one write, and the platform
// writer a host may add to receive a second rendering of every message.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"
#include "tarvex/log/level.h"

namespace tarvex::log {

// An output stream for whole lines. `Write` is called from any thread, once per line; failures
// are ignored by the loggers, so an implementation reports none.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writers over the process's standard error and standard output. Each line is one write(2)
// call (repeated only for a short write), so lines of different threads do not interleave.
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();
// A writer that discards everything.
std::shared_ptr<Writer> DiscardWriter();

// Implemented by a host that takes every message into its own log.
class PlatformWriter {
 public:
  virtual ~PlatformWriter() = default;
  // Whether the texts passed to `WriteMessage` must be free of colour sequences.
  virtual bool DisableColors() = 0;
  // One rendered message, without a trailing line feed. Called from any thread.
  virtual void WriteMessage(Level level, std::string message) = 0;
};

// A log file opened for appending. `Close` may race with `Write` from other threads: a write
// either lands before the close or is dropped, and never reaches a descriptor reused by someone
// else.
class FileWriter final : public Writer {
 public:
  // Takes ownership of the open descriptor `fd`.
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(std::string_view line) override;
  // Closes the file; a second call does nothing.
  Status Close();

 private:
  std::shared_mutex mu_;  // shared by writes, exclusive for Close
  int fd_;
};

// Writes `data` to `fd` in as few write(2) calls as the kernel allows; errors are dropped.
void WriteAll(int fd, std::string_view data);

}  // namespace tarvex::log
