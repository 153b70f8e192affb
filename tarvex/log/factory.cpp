/*
 * Turns the `log` options into a factory and carries each message from a logger to its outputs.
 * Factory and loggers share one state object, which holds the level gate, the formatters, the
 * current writer and the subscriber queue. A message is rendered once for the output, then goes to
 * the writer, the subscribers and the host's platform writer in that order; panic and fatal
 * messages leave this path early. With a log file, `Start` must run before lines have anywhere to
 * go. Disabled logging uses a separate factory that discards everything.
 */
#include "tarvex/log/factory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "tarvex/common/errors.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/log/context.h"
#include "tarvex/log/file_service.h"

namespace tarvex::log {

namespace {

// Two queues in a row: logging calls push into the first, and the observer's thread hands entries
// on to one queue of the second size per subscription.
constexpr std::size_t kSubscriberQueueSize = 128;
constexpr std::size_t kSubscriptionQueueSize = 64;

// Without O_TRUNC, earlier log content survives a restart. O_APPEND puts each write at the current
// end of the file, and O_CLOEXEC keeps the descriptor out of programs the process executes.
constexpr int kLogFileFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
// Log lines name the hosts a user visits: keep the file to its owner.
constexpr mode_t kLogFileMode = 0600;

// A relative log path must stay inside the folder it is resolved against.
Status CheckLogPath(std::string_view path) {
  // open(2) would stop at a NUL, past the part that was checked.
  if (path.find('\0') != std::string_view::npos) {
    return tarvex::Error::New("log file path must not contain a NUL character");
  }
  // Absolute paths are accepted here without a look at their parts; the ".." rule is for relative
  // ones.
  if (!path.empty() && path.front() == '/') return Ok();
  std::size_t start = 0;
  // Walks the parts between slashes. For "a/../b" the first part is "a" (0 to 1), the second
  // starts at 2, ends at 4 and is "..", so the path is refused. The `<=` allows a last empty part,
  // as in "a/", and the step past the end then stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Compares the whole part, so names that merely contain dots, such as "..x" or "a..b", pass.
    if (path.substr(start, end - start) == "..") {
      return tarvex::Error::New("log file path must not contain \"..\": " + std::string(path));
    }
    start = end + 1;
  }
  return Ok();
}

Result<int> OpenLogFile(const Context& ctx, const std::string& path) {
  // Checked ahead of both branches, so the rule holds with and without a file service.
  TVX_RETURN_IF_ERROR(CheckLogPath(path));
  if (auto service = ServiceFromContext<FileService>(ctx)) {
    return service->OpenFile(path, kLogFileFlags, kLogFileMode);
  }
  int fd = ::open(path.c_str(), kLogFileFlags, kLogFileMode);
  if (fd < 0) {
    // Reads `errno` before the message is built, since building strings may allocate and change
    // it.
    std::error_code ec(errno, std::generic_category());
    return tarvex::Error::FromCode(ec, "open " + path + ": " + ec.message());
  }
  return fd;
}

// The state that the factory shares with its loggers, which may outlive the factory object.
class FactoryState {
 public:
  FactoryState(const Context& ctx, const Formatter& formatter, std::shared_ptr<Writer> writer,
               std::string file_path, std::shared_ptr<PlatformWriter> platform_writer,
               bool observable)
      : ctx_(ctx),
        formatter_(formatter),
        stream_(std::move(writer)),
        file_path_(std::move(file_path)),
        platform_writer_(std::move(platform_writer)),
        observable_(observable) {
    if (observable_) {
      observer_ = std::make_unique<common::Observer<Entry>>(
          std::make_shared<common::Channel<Entry>>(kSubscriberQueueSize), kSubscriptionQueueSize);
    }
    platform_formatter_.base_time = formatter_.base_time;
    platform_formatter_.disable_line_break = true;
    // Without a platform writer the value does not matter, because `Write` then never uses this
    // formatter.
    platform_formatter_.disable_colors =
        platform_writer_ != nullptr && platform_writer_->DisableColors();
    platform_formatter_.timestamp_format.clear();
    // A stream is usable at once; for a file the pointer stays null until `Start`.
    if (file_path_.empty()) writer_.store(stream_.get(), std::memory_order_release);
  }

  // Loggers keep this pointer, so one store in `SetLevel` reaches all of them without a list of
  // loggers.
  const std::atomic<int>* gate() const { return &gate_; }
  log::Level level() const { return static_cast<log::Level>(gate_.load()); }
  void SetLevel(log::Level level) { gate_.store(level, std::memory_order_relaxed); }

  Status Start() {
    // A second call after success does nothing. After a failed open `file_` is still null, so
    // `Start` can be tried again.
    if (file_path_.empty() || file_ != nullptr) return Ok();
    TVX_ASSIGN_OR_RETURN(int fd, OpenLogFile(ctx_, file_path_));
    file_ = std::make_unique<FileWriter>(fd);
    // Published last, with release order: a logging thread that loads the pointer with acquire
    // also sees the finished `FileWriter`.
    writer_.store(file_.get(), std::memory_order_release);
    return Ok();
  }

  // Closing the observer's source ends its thread, which closes every subscription queue and
  // marks their `done`; waiting for it makes that visible when Close returns.
  Status Close() {
    tarvex::Error file_error;
    if (file_ != nullptr) file_error = file_->Close().error();
    if (observer_ != nullptr) observer_->Close();
    return tarvex::Error::Join(file_error);
  }

  Result<Subscription> Subscribe() {
    if (observer_ == nullptr) return ErrInvalidArgument();
    return observer_->Subscribe();
  }

  void UnSubscribe(const Subscription& subscription) {
    if (observer_ != nullptr) observer_->UnSubscribe(subscription.queue);
  }

  void Write(const Context* ctx, log::Level level, std::string_view tag, std::string message) {
    // Taken once, so the output line and the platform rendering show the same moment.
    Time now = Clock::now();
    const ID* id = ctx != nullptr ? IDFromContext(*ctx) : nullptr;
    std::string line;
    std::string simple;
    // The plain second text is rendered only when there can be subscribers to read it.
    if (observable_) {
      Formatter::Rendering r = formatter_.FormatWithSimple(level, tag, message, id, now);
      line = std::move(r.line);
      simple = std::move(r.simple);
    } else {
      line = formatter_.Format(level, tag, message, id, now);
    }
    // Leaves by exception with the rendered line inside it; the writer, the subscribers and the
    // platform writer do not get this message.
    if (level == kLevelPanic) throw PanicFault(line);
    // Before `Start` has opened the log file there is nowhere to write the line.
    if (Writer* writer = writer_.load(std::memory_order_acquire)) writer->Write(line);
    // Must follow the write, or the fatal line would be lost. `_Exit` runs no destructors or exit
    // handlers, and nothing below is reached.
    if (level == kLevelFatal) std::_Exit(1);
    // Never waits: a full or closed queue loses the entry for subscribers only.
    if (observer_ != nullptr) observer_->source()->TryPush(Entry{level, std::move(simple)});
    if (platform_writer_ != nullptr) {
      platform_writer_->WriteMessage(level,
                                     platform_formatter_.Format(level, tag, message, id, now));
    }
  }

 private:
  const Context ctx_;
  const Formatter formatter_;
  Formatter platform_formatter_;
  // Keeps the stream alive while `writer_` points to it; `New` leaves it null when the output is a
  // file.
  const std::shared_ptr<Writer> stream_;
  const std::string file_path_;
  const std::shared_ptr<PlatformWriter> platform_writer_;
  const bool observable_;
  std::atomic<int> gate_{kLevelTrace};
  std::unique_ptr<common::Observer<Entry>> observer_;  // only when observable
  std::unique_ptr<FileWriter> file_;                   // set once by Start
  // Not an owner: points into `stream_` or `file_`, or is null before the log file is open.
  std::atomic<Writer*> writer_{nullptr};
};

class ObservableLogger final : public ContextLogger {
 public:
  ObservableLogger(std::shared_ptr<FactoryState> state, std::string tag)
      : ContextLogger(state->gate()), state_(std::move(state)), tag_(std::move(tag)) {}

 protected:
  void Write(const Context* ctx, log::Level level, std::string message) override {
    state_->Write(ctx, level, tag_, std::move(message));
  }

 private:
  const std::shared_ptr<FactoryState> state_;
  const std::string tag_;
};

class DefaultFactory final : public ObservableFactory {
 public:
  explicit DefaultFactory(std::shared_ptr<FactoryState> state) : state_(std::move(state)) {}

  // Factory implementation.
  Status Close() override { return state_->Close(); }
  log::Level Level() const override { return state_->level(); }
  std::shared_ptr<ContextLogger> Logger() override { return NewLogger(""); }
  std::shared_ptr<ContextLogger> NewLogger(std::string tag) override {
    return std::make_shared<ObservableLogger>(state_, std::move(tag));
  }
  void SetLevel(log::Level level) override { state_->SetLevel(level); }
  Status Start() override { return state_->Start(); }

  // ObservableFactory implementation.
  Result<Subscription> Subscribe() override { return state_->Subscribe(); }
  void UnSubscribe(const Subscription& subscription) override { state_->UnSubscribe(subscription); }

 private:
  const std::shared_ptr<FactoryState> state_;
};

// Writes nothing: its gate lets no level through.
const std::atomic<int> kClosedGate{-1};

// Being its own logger, it must be owned by a `shared_ptr`, as `NewNOPFactory` does; otherwise
// `shared_from_this` throws.
class NopFactory final : public ObservableFactory,
                         public ContextLogger,
                         public std::enable_shared_from_this<NopFactory> {
 public:
  NopFactory() : ContextLogger(&kClosedGate) {}

  // Factory implementation.
  Status Close() override { return Ok(); }
  log::Level Level() const override { return kLevelTrace; }
  std::shared_ptr<ContextLogger> Logger() override { return shared_from_this(); }
  std::shared_ptr<ContextLogger> NewLogger(std::string) override { return shared_from_this(); }
  void SetLevel(log::Level) override {}
  Status Start() override { return Ok(); }

  // ObservableFactory implementation.
  Result<Subscription> Subscribe() override { return ErrInvalidArgument(); }
  void UnSubscribe(const Subscription&) override {}

 protected:
  void Write(const Context*, log::Level, std::string) override {}
};

}  // namespace

std::shared_ptr<ObservableFactory> NewDefaultFactory(
    const Context& ctx, const Formatter& formatter, std::shared_ptr<Writer> writer,
    std::string file_path, std::shared_ptr<PlatformWriter> platform_writer, bool observable) {
  return std::make_shared<DefaultFactory>(
      std::make_shared<FactoryState>(ctx, formatter, std::move(writer), std::move(file_path),
                                     std::move(platform_writer), observable));
}

std::shared_ptr<ObservableFactory> NewNOPFactory() { return std::make_shared<NopFactory>(); }

Result<std::shared_ptr<ObservableFactory>> New(const Context& ctx, const Options& options,
                                               bool observable,
                                               std::shared_ptr<Writer> default_writer,
                                               Time base_time,
                                               std::shared_ptr<PlatformWriter> platform_writer) {
  // Tested first, so a bad level name or path in a disabled block is not reported.
  if (options.disabled) return NewNOPFactory();
  std::shared_ptr<Writer> writer;
  std::string file_path;
  if (options.output.empty()) {
    writer = default_writer != nullptr ? std::move(default_writer) : StderrWriter();
  } else if (options.output == "stderr") {
    writer = StderrWriter();
  } else if (options.output == "stdout") {
    writer = StdoutWriter();
  } else {
    // The stream names match exactly, so "Stderr" would be a file of that name. The path is not
    // checked until `Start`.
    file_path = options.output;
  }
  bool to_file = !file_path.empty();
  Formatter formatter;
  formatter.base_time = base_time;
  // Example: output "a.log" with `timestamp` false gives lines without colours or time stamp; with
  // `timestamp` true they get the full one. On a stream with `timestamp` false the short stamp is
  // used.
  formatter.disable_colors = options.disable_color || to_file;
  formatter.disable_timestamp = to_file && !options.timestamp;
  formatter.full_timestamp = options.timestamp;
  formatter.disable_line_break = false;

  log::Level level = kLevelTrace;
  if (!options.level.empty()) {
    Result<log::Level> parsed = ParseLevel(options.level);
    // Returns before a factory exists, so a bad level leaves nothing to close.
    if (!parsed.ok()) return tarvex::Error::Wrap("parse log level", parsed.error());
    level = *parsed;
  }
  auto factory = NewDefaultFactory(ctx, formatter, std::move(writer), std::move(file_path),
                                   std::move(platform_writer), observable);
  // Set before the factory is handed out, so no logger works at the initial trace level by
  // mistake.
  factory->SetLevel(level);
  return factory;
}

}  // namespace tarvex::log
