#pragma once

// An internal fault of the converter: an unexpected condition that aborts the conversion of a
// link (or of the whole text). It is thrown only inside this package and caught at its entry
// points, where it becomes an error value; it never leaves the package.

#include <stdexcept>
#include <string>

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

}  // namespace core::parlox
