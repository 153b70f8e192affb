#pragma once

// The tunnel helper's three failures. Each is one fixed value without a cause; callers compare
// by identity (`Error::Is`), never by text.

#include "tarvex/common/error.h"

namespace core::v2::wininstall {

// "Windows TUN helper operation failed": every start-up, owner and pipe check of the helper.
const tarvex::Error& ErrHelperOperation();
// "Windows TUN driver identity or signature rejected".
const tarvex::Error& ErrDriverIdentity();
// "protected Windows installation validation failed": every check of the release folder.
const tarvex::Error& ErrReleaseValidation();

}  // namespace core::v2::wininstall
