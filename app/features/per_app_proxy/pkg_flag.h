#pragma once

// The marks of a package in a per-application list. A row's flags are the OR of the bits: the
// user selected it, the user deselected a package that the automatic list selects, the
// automatic list selects it. Through `Add` the user bit and the deselection bit never stand
// together (an import can set both).

#include <cstdint>
#include <optional>

namespace app::features::per_app_proxy {

enum class PkgFlag : int64_t { kUserSelection = 1, kForceDeselection = 2, kAutoSelection = 4 };

constexpr int64_t Bit(PkgFlag flag) { return static_cast<int64_t>(flag); }
constexpr bool Has(int64_t flags, PkgFlag flag) { return (flags & Bit(flag)) != 0; }
// Sets the flag's bit; the user bit first clears the deselection bit and the other way round.
int64_t Add(int64_t flags, PkgFlag flag);
constexpr int64_t Remove(int64_t flags, PkgFlag flag) { return flags & ~Bit(flag); }

// The three states of a package's box.
enum class CheckState { kUnchecked, kChecked, kMixed };

// The box of a package: unchecked without an entry or with the deselection bit; mixed when only
// the automatic list selects it; checked with the user bit; mixed for anything else.
CheckState checkboxValue(std::optional<int64_t> flags);

}  // namespace app::features::per_app_proxy
