#pragma once

// The collector of deprecation notes that the facade registers in every engine's context.
//
// Thread safety: every operation may be called from any thread.

#include <mutex>
#include <vector>

#include "tarvex/experimental/deprecated/manager.h"
#include "tarvex/experimental/deprecated/note.h"

namespace tarvex::experimental::facade {

class DeprecatedManager final : public deprecated::Manager {
 public:
  // deprecated::Manager implementation.
  // Keeps one copy of each distinct note (all six texts equal), in the order first reported.
  void ReportDeprecated(const deprecated::Note& note) override;

  // The notes collected so far; the list is empty afterwards.
  std::vector<deprecated::Note> Get();

 private:
  std::mutex access_;
  std::vector<deprecated::Note> notes_;
};

}  // namespace tarvex::experimental::facade
