#pragma once

// Outbounds of type `xray`: the link written as an outbound of the Xray configuration format,
// carried by the engine's second core.

#include <string_view>

#include "core/parlox/url.h"
#include "tarvex/common/error.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/outbound.h"

namespace core::parlox {

inline constexpr char kXrayFragmentHop[] = "xray_internal_fragment";

tarvex::Result<tarvex::option::Outbound> VlessXray(std::string_view link);
tarvex::Result<tarvex::option::Outbound> VmessXray(std::string_view link);
tarvex::Result<tarvex::option::Outbound> TrojanXray(std::string_view link);
tarvex::Result<tarvex::option::Outbound> DirectXray(std::string_view link);

// `streamSettings`; writes the transport's `alpn` into `params` first.
tarvex::Result<tarvex::option::Json> GetStreamSettingsXray(Params& params);

// Wraps one Xray outbound; a link with `fragment` dials through the internal fragment hop.
tarvex::option::Outbound MakeXrayOptions(const Params& params, tarvex::option::Json outbound);

}  // namespace core::parlox
