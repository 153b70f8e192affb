/*
 * Joins the symbol lines of up to 64 stack frames into one string.
 */
#include "tarvex/route/internal/fault.h"

#include <execinfo.h>

#include <cstdlib>

namespace tarvex::route::internal {

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.append(symbols[i]);
    out.push_back('\n');
  }
  // One block holds all the strings, so one free suffices.
  std::free(symbols);
  return out;
}

}  // namespace tarvex::route::internal
