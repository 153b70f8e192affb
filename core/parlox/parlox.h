#pragma once

// Parlox, the share-link converter: a profile text of share links (one server per line,
// possibly base64-encoded as a whole) becomes an engine configuration that holds only its
// outbounds.
//
//   auto json = core::parlox::Ray2Tarvex(text, /*use_xray=*/false);
//
// Links that fail are reported on standard error (through the sensitive-text filter) and
// skipped; every converted outbound's tag ends in " § " and its running number.

#include <string>
#include <string_view>

#include "tarvex/common/error.h"
#include "tarvex/option/options.h"
#include "tarvex/option/outbound.h"

namespace core::parlox {

// The whole conversion; never fails by a fault (a fault becomes the error "Error in Parsing…").
tarvex::Result<std::string> Ray2Tarvex(std::string_view text, bool use_xray);

// Ray2Tarvex before its writing: the engine options themselves, for callers that go on with
// the record (its JSON text is Ray2Tarvex's result).
tarvex::Result<tarvex::option::Options> Ray2TarvexOptions(std::string_view text, bool use_xray);

// The line loop, after any whole-text base64 decoding.
tarvex::Result<std::string> GenerateConfigLite(std::string_view text, bool use_xray);

// One link: the xray form when wanted, else (or when that fails) the engine's own form.
tarvex::Result<tarvex::option::Outbound> ProcessSingleConfig(std::string_view link, bool use_xray);

}  // namespace core::parlox
