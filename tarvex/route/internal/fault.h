#pragma once

#include <string>

namespace tarvex::route::internal {

// The calling thread's stack, one frame a line.
std::string StackTrace();

}  // namespace tarvex::route::internal
