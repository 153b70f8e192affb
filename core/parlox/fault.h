#pragma once

// An internal fault of the converter: an unexpected condition that aborts the conversion of a
// link (or of the whole text). It is thrown only inside this package and caught by the entry
// points (Ray2Tarvex, ProcessSingleConfig), where it becomes an error value; it never leaves
// the package. A parser that meets such a condition itself returns the same error instead.

#include <stdexcept>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace core::parlox {

// The most bytes of a diagnostic trace in a fault message.
inline constexpr size_t kMaxTrace = 1024;

class ParseFault : public std::runtime_error {
 public:
  explicit ParseFault(const std::string& what);
  // The trace taken where the fault was raised.
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

// A diagnostic trace of the calling thread, at most kMaxTrace bytes.
std::string CurrentTrace();

// The error of a fault: `head`, the fault's text, "Stack trace:" and the trace (cut to
// kMaxTrace bytes), joined with nothing between them.
tarvex::Error FaultError(std::string_view head, std::string_view what, std::string trace);

}  // namespace core::parlox
