/*
 * Writes log lines to file descriptors: the standard streams' writers and FileWriter go through
 * WriteAll, while a null writer drops them. FileWriter adds a lock, so its descriptor cannot be
 * closed during a write.
 */
#include "tarvex/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace tarvex::log {

namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override { WriteAll(fd_, line); }

 private:
  int fd_;
};

class NullWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

void WriteAll(int fd, std::string_view data) {
  // A short write of 40 bytes out of 100 leaves 60 for the next turn; an interrupted call is
  // repeated, and any other error drops the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDERR_FILENO);
  return writer;
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  return writer;
}

std::shared_ptr<Writer> DiscardWriter() {
  static const auto writer = std::make_shared<NullWriter>();
  return writer;
}

FileWriter::~FileWriter() { (void)Close(); }

void FileWriter::Write(std::string_view line) {
  std::shared_lock lock(mu_);
  if (fd_ >= 0) WriteAll(fd_, line);
}

Status FileWriter::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Marks the file closed before the lock goes, so later writes are dropped and the destructor's
  // Close does nothing.
  fd_ = -1;
  // The descriptor is released even when close reports an error, so it is never retried.
  if (::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    return Error::FromCode(ec, "close log file: " + ec.message());
  }
  return Ok();
}

}  // namespace tarvex::log
