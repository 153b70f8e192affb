/*
 * Implements the two flag rules that need more than one bit operation: adding a mark and deriving
 * the state of the box.
 */
#include "app/features/per_app_proxy/pkg_flag.h"

namespace app::features::per_app_proxy {

int64_t Add(int64_t flags, PkgFlag flag) {
  if (flag == PkgFlag::kUserSelection) flags = Remove(flags, PkgFlag::kForceDeselection);
  if (flag == PkgFlag::kForceDeselection) flags = Remove(flags, PkgFlag::kUserSelection);
  return flags | Bit(flag);
}

CheckState checkboxValue(std::optional<int64_t> flags) {
  // Tested first so that a deselection outweighs the other bits: 3 and 7 are unchecked despite the
  // user bit.
  if (!flags || Has(*flags, PkgFlag::kForceDeselection)) return CheckState::kUnchecked;
  if (Has(*flags, PkgFlag::kAutoSelection) && !Has(*flags, PkgFlag::kUserSelection)) {
    return CheckState::kMixed;
  }
  if (Has(*flags, PkgFlag::kUserSelection)) return CheckState::kChecked;
  return CheckState::kMixed;
}

}  // namespace app::features::per_app_proxy
