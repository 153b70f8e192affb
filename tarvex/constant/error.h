#pragma once

// Failures shared by several engine components.

#include "tarvex/common/error.h"

namespace tarvex::constant {

// "TLS required": returned by components that cannot run without TLS when none is configured.
// One value for the whole engine, so callers test for it with Error::Is.
const Error& ErrTLSRequired();

}  // namespace tarvex::constant
