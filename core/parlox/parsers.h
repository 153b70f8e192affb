#pragma once

// The per-scheme parsers that build the engine's own outbound types. Each takes the whole link
// and returns one outbound, or the error that makes the converter skip the link.

#include <optional>
#include <string>
#include <string_view>

#include "core/parlox/url.h"
#include "tarvex/common/error.h"
#include "tarvex/option/outbound.h"
#include "tarvex/option/shared_blocks.h"

namespace core::parlox {

using ParserFunc = tarvex::Result<tarvex::option::Outbound> (*)(std::string_view link);

tarvex::Result<tarvex::option::Outbound> VlessTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> VmessTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> TrojanTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> ShadowsocksTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> TuicTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> HysteriaTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> Hysteria2Tarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> SSHTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> WireguardTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> WarpTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> DirectTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> SocksTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> HttpTarvex(std::string_view link);
tarvex::Result<tarvex::option::Outbound> HttpsTarvex(std::string_view link);
// ssconf: fetches the server's settings over HTTPS (see ssconf.h).
tarvex::Result<tarvex::option::Outbound> BeepassTarvex(std::string_view link);

// The text map of a base64 JSON vmess link: strings as they are, numbers by their integer part,
// booleans as "true"/"false", other values as their compact JSON text.
tarvex::Result<Params> DecodeVmess(std::string_view link);

// The ss outbound that an ssconf answer describes: its JSON settings, or an ss link.
tarvex::Result<tarvex::option::Outbound> ParseSSConfAnswer(std::string_view body,
                                                           std::string_view fallback_name);

// The `relay` parameter of the QUIC-based schemes: nothing for an empty text.
tarvex::Result<std::optional<tarvex::option::TurnRelayOptions>> ParseTurnURL(std::string_view text);

// A decimal port from 0 to 65535 in `text`, else `fallback`.
uint16_t PortOr(std::string_view text, uint16_t fallback);

}  // namespace core::parlox
