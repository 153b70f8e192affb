#pragma once

// Collecting deprecation notes. The engine facade registers a Manager in the engine's service
// registry; builders hand it the notes of the features a configuration uses.

#include "tarvex/common/context.h"
#include "tarvex/experimental/deprecated/note.h"

namespace tarvex::experimental::deprecated {

class Manager {
 public:
  virtual ~Manager() = default;
  // Called from any builder's thread; implementations guard their own state.
  virtual void ReportDeprecated(const Note& note) = 0;
};

// Hands `note` to the Manager registered in the context's service registry; without one the
// note is dropped.
void Report(const Context& ctx, const Note& note);

}  // namespace tarvex::experimental::deprecated
