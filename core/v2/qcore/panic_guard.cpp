#include "core/v2/qcore/panic_guard.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "core/v2/sensitivelog/text.h"

namespace core::v2::qcore {

tarvex::Error PanicError(std::string_view guard, std::string_view what) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string stack;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += names[i];
      stack += '\n';
    }
    std::free(names);
  }
  return tarvex::Error::New(std::string(guard) + " panic: " + sensitivelog::Text(what) + "\n" +
                            stack);
}

}  // namespace core::v2::qcore
