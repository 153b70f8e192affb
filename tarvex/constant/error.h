#pragma once

// Failures shared by several engine components.

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::constant {

// "TLS required": returned by components that cannot run without TLS when none is configured.
// One value for the whole engine (tarvex/common/errors.h), so callers test for it with Error::Is.
using ::tarvex::ErrTLSRequired;

}  // namespace tarvex::constant
