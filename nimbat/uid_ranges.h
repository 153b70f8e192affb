#pragma once

// Arithmetic on lists of user-ID ranges, shared by the exclusion helpers.

#include <vector>

#include "nimbat/options.h"

namespace nimbat::internal {

// The IDs of the merged list `from` that are not in the merged list `take`, merged.
std::vector<UIDRange> SubtractUIDRanges(const std::vector<UIDRange>& from,
                                        const std::vector<UIDRange>& take);

// Every ID from 0 to `kMaxUID` outside the merged list `ranges`, merged.
std::vector<UIDRange> ComplementUIDRanges(const std::vector<UIDRange>& ranges);

}  // namespace nimbat::internal
