#pragma once

// The part of a profile's engine configuration the details page lets the user edit: its proxy
// outbounds and its endpoints.

#include <string>
#include <string_view>

#include "app/core/logger/logger.h"
#include "tarvex/common/error.h"

namespace app::features::profile::details {

// The compact text of {"outbounds": [...], "endpoints": [...]}: the outbounds that are objects
// with a non-null "type" other than "selector", "urltest", "dns" and "block" and a "tag" other
// than "direct", "bypass" and "direct-fragment"; the endpoints list as it is (empty when
// missing). Fails when the text is no JSON object or "endpoints" is no list. Logs the counts.
tarvex::Result<std::string> BuildProfileConfigView(std::string_view text,
                                                   const core::logger::Logger& logger);

// True when the text decodes as any JSON value.
bool IsJson(std::string_view text);

}  // namespace app::features::profile::details
