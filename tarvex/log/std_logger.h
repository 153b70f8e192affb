#pragma once

// The process-wide standard logger, for code that has no logger of its own (start-up code, the
// command tree, exported C functions). Until `SetStdLogger` replaces it, it writes to standard
// error with colours and the short time stamp counted from process start, at level trace.
//
// Note for code inside namespace tarvex::log: the `Error` below hides the type tarvex::Error;
// spell the type out in full there.

#include <memory>

#include "tarvex/log/logger.h"

namespace tarvex::log {

// The standard logger; never null.
std::shared_ptr<ContextLogger> StdLogger();
// Replaces the standard logger; null restores the initial one. Thread-safe.
void SetStdLogger(std::shared_ptr<ContextLogger> logger);

template <class... A>
void Debug(const A&... values) {
  StdLogger()->Debug(values...);
}
template <class... A>
void Info(const A&... values) {
  StdLogger()->Info(values...);
}
template <class... A>
void Warn(const A&... values) {
  StdLogger()->Warn(values...);
}
template <class... A>
void Error(const A&... values) {
  StdLogger()->Error(values...);
}
// Writes the line and ends the process with exit status 1. Not for engine code.
template <class... A>
void Fatal(const A&... values) {
  StdLogger()->Fatal(values...);
}

}  // namespace tarvex::log
