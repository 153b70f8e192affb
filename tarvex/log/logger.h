#pragma once

// Loggers. The logging calls are templates that test the level before anything else, so a
// filtered call costs one load and one comparison; only a message that passes is joined into
// text (see values.h) and handed to the implementation.
//
// Every call takes any number of values, joined without separators. The context forms take the
// connection's context first: its log ID is shown on the line and its override level can make
// the message less severe (see context.h). The plain forms use no context.
//
// `Fatal` and `Panic` exist for programs built on the engine. Engine code does not call them:
// on a real logger `Fatal` writes the line and ends the process with exit status 1, and `Panic`
// throws `PanicFault` carrying the line instead of writing it.
//
// Thread safety: every call may be made from any thread at any time.

#include <atomic>
#include <stdexcept>
#include <string>

#include "tarvex/common/context.h"
#include "tarvex/log/context.h"
#include "tarvex/log/level.h"
#include "tarvex/log/values.h"

namespace tarvex::log {

// What `Panic` throws: the rendered line as `what()`.
class PanicFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Debug(const A&... values) {
    Log(nullptr, kLevelDebug, values...);
  }
  template <class... A>
  void Error(const A&... values) {
    Log(nullptr, kLevelError, values...);
  }
  template <class... A>
  void Fatal(const A&... values) {
    Log(nullptr, kLevelFatal, values...);
  }
  template <class... A>
  void Info(const A&... values) {
    Log(nullptr, kLevelInfo, values...);
  }
  template <class... A>
  void Panic(const A&... values) {
    Log(nullptr, kLevelPanic, values...);
  }
  template <class... A>
  void Trace(const A&... values) {
    Log(nullptr, kLevelTrace, values...);
  }
  template <class... A>
  void Warn(const A&... values) {
    Log(nullptr, kLevelWarn, values...);
  }

  // Whether a message at `level` without an override would be written now.
  bool Enabled(log::Level level) const {
    return static_cast<int>(level) <= gate_->load(std::memory_order_relaxed);
  }

 protected:
  // `gate` is the level in force, read at every call; -1 writes nothing. It must outlive the
  // logger.
  explicit Logger(const std::atomic<int>* gate) : gate_(gate) {}

  // Writes one message that passed the level test; `ctx` is null for the plain forms.
  virtual void Write(const Context* ctx, log::Level level, std::string message) = 0;

  template <class... A>
  void Log(const Context* ctx, log::Level level, const A&... values) {
    int gate = gate_->load(std::memory_order_relaxed);
    if (static_cast<int>(level) > gate) return;
    if (ctx != nullptr) {
      // An override only makes a message less severe, so the test above already dropped
      // everything it could not let through.
      level = OverrideLevelFromContext(level, *ctx);
      if (static_cast<int>(level) > gate) return;
    }
    Write(ctx, level, JoinValues(values...));
  }

 private:
  const std::atomic<int>* gate_;
};

class ContextLogger : public Logger {
 public:
  template <class... A>
  void DebugContext(const Context& ctx, const A&... values) {
    Log(&ctx, kLevelDebug, values...);
  }
  template <class... A>
  void ErrorContext(const Context& ctx, const A&... values) {
    Log(&ctx, kLevelError, values...);
  }
  template <class... A>
  void FatalContext(const Context& ctx, const A&... values) {
    Log(&ctx, kLevelFatal, values...);
  }
  template <class... A>
  void InfoContext(const Context& ctx, const A&... values) {
    Log(&ctx, kLevelInfo, values...);
  }
  template <class... A>
  void PanicContext(const Context& ctx, const A&... values) {
    Log(&ctx, kLevelPanic, values...);
  }
  template <class... A>
  void TraceContext(const Context& ctx, const A&... values) {
    Log(&ctx, kLevelTrace, values...);
  }
  template <class... A>
  void WarnContext(const Context& ctx, const A&... values) {
    Log(&ctx, kLevelWarn, values...);
  }

 protected:
  using Logger::Logger;
};

}  // namespace tarvex::log
