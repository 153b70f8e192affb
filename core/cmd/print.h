#pragma once

// Texts the commands write to standard output, flushed at once (the process may end with
// `_exit`, which flushes nothing).

#include <cstdio>
#include <string_view>

namespace core::cmd {

inline void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace core::cmd
