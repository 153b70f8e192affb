#pragma once

// The process-wide debug options of the engine configuration (`experimental.debug`) and the
// debug HTTP listener. They are shared by every engine instance of the process and nothing
// undoes them when an instance closes.
//
// The listener answers below "/debug": "/gc" (204, then free memory is returned to the system
// on a thread of its own), "/memory" (the memory figures as JSON) and "/pprof" (301 to
// "/pprof/"; "/pprof/" lists the pages, "/pprof/cmdline" gives the program's arguments, the
// profiling pages answer 501: this build has no profiler). It has no authentication, so it
// listens on loopback addresses only.

#include <cstdint>
#include <optional>
#include <string>

#include "tarvex/common/error.h"
#include "tarvex/option/options.h"

namespace tarvex::box {

// What the debug options set last; the runtime knobs of a garbage-collected runtime have no
// counterpart here and are only kept.
struct DebugSettings {
  std::optional<int32_t> gc_percent;
  std::optional<int32_t> max_stack;
  std::optional<int32_t> max_threads;
  std::optional<bool> panic_on_fault;
  std::string trace_back;
  // "memory_limit" ÷ 1.5, truncated; 0 when not set.
  uint64_t soft_memory_limit = 0;
  // The address the debug listener listens on, or "" when none runs.
  std::string listen;
};

// Applies `options` (all absent when null):
//   1. closes the debug listener of an earlier instance; with a non-empty "listen", starts a new
//      one. A "listen" that is not a loopback address (127.0.0.0/8, ::1 or "localhost", with a
//      port) fails with "debug listener refused: <listen> is not a loopback address" and
//      starts none; a failure to listen is logged by the standard logger ("serve debug HTTP
//      server: ...");
//   2. keeps the runtime knobs;
//   3. "memory_limit" (when not zero) sets the memory guard's limit, and the soft limit to
//      ÷ 1.5;
//   4. "oom_killer" (when present) switches the memory guard on or off.
Status ApplyDebugOptions(const option::DebugOptions* options);

// The settings in force.
DebugSettings CurrentDebugSettings();

// Stops the debug listener, if one runs (for tests and program end).
void StopDebugServer();

// Whether `listen` ("host:port") names a loopback host.
bool IsLoopbackListen(const std::string& listen);

}  // namespace tarvex::box
