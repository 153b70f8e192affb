#pragma once

// The memory guard: a process-wide check, called at the start of every routed connection, that
// has unused memory handed back to the system once the process holds more than a limit.
//
// `KillerCheck` costs one flag test while the guard is off. While it is on, it reads the
// memory figures at most once every 3 s: of all calls in that time only the first, and of
// calls arriving together only one, reads them. When the process holds more than the limit
// (equal is not over), that call fails with `ErrOutOfMemory()` and a release of free heap
// memory to the system runs 1 s later on a thread of its own; the caller is not delayed.
//
// The enabled flag and the limit are process-wide, shared by every engine instance; they are
// set at engine construction and by the facade's memory-limit switch.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::common::conntrack {

// How often the figures are read at most, and how long the release waits.
inline constexpr int64_t kKillerCheckIntervalMs = 3000;
inline constexpr int64_t kKillerReleaseDelayMs = 1000;

using ::tarvex::ErrOutOfMemory;

// Succeeds, or fails with `ErrOutOfMemory()` and schedules a release (see above).
Status KillerCheck();

void SetKillerEnabled(bool enabled);
bool KillerEnabled();
// Bytes; 0 until set.
void SetMemoryLimit(uint64_t bytes);
uint64_t MemoryLimit();

// What the C library and the kernel tell about the process's memory, in bytes.
struct MemoryFigures {
  // Resident set (/proc/self/statm): every page the process holds from the system, its heap
  // and thread stacks among them (and also its code and mapped files). This is the figure the
  // guard compares with the limit: the allocator's own counts leave out the stacks and do not
  // shrink when free pages inside an arena are handed back, so they overstate after a release.
  uint64_t resident = 0;
  // Heap in use: allocated blocks in the arenas plus blocks mapped on their own (mallinfo2
  // uordblks + hblkhd).
  uint64_t heap_in_use = 0;
  // Heap idle: free blocks the allocator keeps in its arenas (mallinfo2 fordblks).
  uint64_t heap_idle = 0;
  // Of the idle heap, what trimming the top of the main arena would give back (keepcost).
  uint64_t heap_releasable = 0;
  // Heap already returned to the system and stack in use have no figure here: the allocator
  // does not count the free pages it has handed back inside its arenas, and thread stacks are
  // plain mappings whose touched pages only show in `resident`.
};

// Reads all figures; a figure that cannot be read is 0.
MemoryFigures ReadMemoryFigures();

// The resident set alone (the cheap read the guard makes); 0 when it cannot be read.
uint64_t HeldMemory();

// The number of threads of this process (/proc/self/status), at least 1.
uint64_t ThreadCount();

// Returns free heap memory to the system (malloc_trim); what `KillerCheck` schedules.
void ReleaseMemory();

}  // namespace tarvex::common::conntrack
