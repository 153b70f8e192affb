#pragma once

// Replacements for the guard's clock, figure read and release, for tests and benchmarks.

#include <cstdint>
#include <functional>

namespace tarvex::common::conntrack::internal {

struct KillerHooks {
  // Milliseconds on any monotonic scale; null: the steady clock.
  std::function<int64_t()> now_ms;
  // Null: `HeldMemory`.
  std::function<uint64_t()> held;
  // Null: `ReleaseMemory`.
  std::function<void()> release;
  // How long the release waits.
  int64_t release_delay_ms = 1000;
};

// Installs `hooks` for the calls that start afterwards and forgets the last check, so that the
// next call reads the figures. A release already scheduled keeps the hooks it started with.
void SetKillerHooks(KillerHooks hooks);
// Back to the real clock, figures and release; also forgets the last check.
void ResetKillerHooks();

}  // namespace tarvex::common::conntrack::internal
