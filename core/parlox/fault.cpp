/*
 * Records a stack trace while a fault is being constructed and joins it, within kMaxTrace bytes,
 * to the error text callers receive.
 */
#include "core/parlox/fault.h"

#include <execinfo.h>

#include <cstdlib>
#include <utility>

namespace core::parlox {

ParseFault::ParseFault(const std::string& what)
    : std::runtime_error(what), trace_(CurrentTrace()) {}

std::string CurrentTrace() {
  void* frames[32];
  int count = backtrace(frames, 32);
  std::string out;
  char** names = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    // backtrace_symbols gives null when it cannot allocate; each frame then prints as "?".
    std::string line = names != nullptr ? names[i] : "?";
    line.push_back('\n');
    // Stops at a line boundary, so no frame is cut in half.
    if (out.size() + line.size() > kMaxTrace) break;
    out += line;
  }
  // The names share the array's single allocation, so only the array is freed.
  std::free(names);
  return out;
}

tarvex::Error FaultError(std::string_view head, std::string_view what, std::string trace) {
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  std::string out(head);
  out += what;
  out += "Stack trace:";
  out += trace;
  return tarvex::Error::New(std::move(out));
}

}  // namespace core::parlox
