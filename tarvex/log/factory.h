#pragma once

// The log factory of an engine instance: it hands out loggers bound to tags, filters by level,
// renders one line per message, writes it to its output (standard error, standard output or a
// log file), hands a second rendering to the host's platform writer, and, when observable,
// publishes every message to subscribers.

#include <memory>
#include <string>

#include "tarvex/common/channel.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/observer.h"
#include "tarvex/log/format.h"
#include "tarvex/log/level.h"
#include "tarvex/log/logger.h"
#include "tarvex/log/writer.h"

namespace tarvex::log {

// The `log` block of the engine options.
struct Options {
  bool disabled = false;
  std::string level{};   // empty: trace
  std::string output{};  // "", "stderr", "stdout" or a log file path
  bool timestamp = false;
  bool disable_color = false;  // never read from or written to JSON
};

// What subscribers receive: the level and the message rendered for them, "[ID elapsed] " (when
// the message is about a connection), the tag and ": ", and the message, without colours, time
// stamp or added line break.
struct Entry {
  log::Level level = kLevelTrace;
  std::string message{};
};

// A subscription to an observable factory: `queue` receives copies of the entries (up to 64
// waiting; later ones are lost while it is full) and is closed by `UnSubscribe` and when the
// factory closes; `done` becomes done once the factory has closed.
using Subscription = common::Observer<Entry>::Subscription;

class Factory {
 public:
  virtual ~Factory() = default;

  // Closes the log file and the subscriber queue, which ends every subscription. The errors of
  // both are joined.
  virtual Status Close() = 0;
  // The level in force.
  virtual log::Level Level() const = 0;
  // A logger without a tag.
  virtual std::shared_ptr<ContextLogger> Logger() = 0;
  // A logger whose lines carry `tag` and ": " before the message.
  virtual std::shared_ptr<ContextLogger> NewLogger(std::string tag) = 0;
  // Changes the level; loggers see it at their next call.
  virtual void SetLevel(log::Level level) = 0;
  // Opens the log file, if the factory writes to one; otherwise does nothing. A failure to open
  // is returned as it is.
  virtual Status Start() = 0;
};

class ObservableFactory : public Factory {
 public:
  // A new subscription. Fails with "invalid argument" on a factory built without the
  // observable flag, and on the factory of disabled logging.
  virtual Result<Subscription> Subscribe() = 0;
  // Stops the subscription and closes its queue; an unknown subscription is ignored.
  virtual void UnSubscribe(const Subscription& subscription) = 0;
};

// Builds the factory of an engine instance from the `log` block.
//
// `default_writer` (may be null: standard error) takes the lines when `output` is empty;
// "stderr" and "stdout" select those streams, any other text is a log file that `Start` opens.
// A relative log file path resolves against the base folder of the `FileService` registered in
// `ctx` (else the working directory) and must not contain "..". The file is created owner-only
// (0600) and written without colours, and without a time stamp unless `timestamp` is set.
// `base_time` is the origin of the short time stamp. Fails with "parse log level: ..." for a
// level that names none.
Result<std::shared_ptr<ObservableFactory>> New(const Context& ctx, const Options& options,
                                               bool observable,
                                               std::shared_ptr<Writer> default_writer,
                                               Time base_time,
                                               std::shared_ptr<PlatformWriter> platform_writer);

// The factory with the given formatter and output: `file_path` empty writes to `writer`,
// otherwise to the file that `Start` opens. The level starts at trace. The platform writer, when
// given, gets every message rendered with the short time stamp, no line break, and colours as it
// asks. When `observable`, every message is also published to subscribers through a queue of
// 128 entries that never makes a logging call wait: an entry that finds it full is lost for
// subscribers (the line is still written).
std::shared_ptr<ObservableFactory> NewDefaultFactory(
    const Context& ctx, const Formatter& formatter, std::shared_ptr<Writer> writer,
    std::string file_path, std::shared_ptr<PlatformWriter> platform_writer, bool observable);

// The factory of disabled logging: it is its own logger and discards everything, `Fatal` and
// `Panic` included; `Level` reports trace and `SetLevel` does nothing.
std::shared_ptr<ObservableFactory> NewNOPFactory();

}  // namespace tarvex::log
