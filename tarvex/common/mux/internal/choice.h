#pragma once

// Which session carries a new stream of a multiplex client.

#include <cstddef>
#include <optional>
#include <span>

namespace tarvex::common::mux::internal {

struct SessionLoad {
  bool can_take_new = true;
  size_t num_streams = 0;
};

struct ChoiceOptions {
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool brutal = false;
};

// `sessions` are the open sessions in the order they were opened. Returns the index of the one
// to use, or nothing to open a new session:
// - with brutal, the first session, or a new one when there is none;
// - else the least loaded session that can take a stream (the first of equals) when it carries
//   no stream; otherwise, with `max_connections` above 0, that session when the sessions have
//   reached `max_connections` or it carries fewer than `min_streams`; with `max_connections`
//   0, that session when `max_streams` is above 0 and it carries fewer than that; else new.
std::optional<size_t> ChooseSession(std::span<const SessionLoad> sessions,
                                    const ChoiceOptions& options);

}  // namespace tarvex::common::mux::internal
