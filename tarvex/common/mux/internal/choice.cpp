/*
 * Makes one pass that keeps the index of the least loaded usable session, then lets the limits
 * decide between reusing it and returning nullopt for a new one.
 */
#include "tarvex/common/mux/internal/choice.h"

namespace tarvex::common::mux::internal {

std::optional<size_t> ChooseSession(std::span<const SessionLoad> sessions,
                                    const ChoiceOptions& options) {
  if (options.brutal) {
    if (sessions.empty()) return std::nullopt;
    return 0;
  }
  std::optional<size_t> best;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i].can_take_new) continue;
    if (!best || sessions[i].num_streams < sessions[*best].num_streams) best = i;
  }
  if (!best) return std::nullopt;
  size_t streams = sessions[*best].num_streams;
  if (streams == 0) return best;
  if (options.max_connections > 0) {
    // With max_connections 4, min_streams 5 and two sessions, a lowest load of 3 is reused, while
    // 5 opens another session.
    if (sessions.size() >= static_cast<size_t>(options.max_connections) ||
        streams < static_cast<size_t>(options.min_streams < 0 ? 0 : options.min_streams)) {
      return best;
    }
    return std::nullopt;
  }
  if (options.max_streams > 0 && streams < static_cast<size_t>(options.max_streams)) return best;
  return std::nullopt;
}

}  // namespace tarvex::common::mux::internal
