#pragma once

// The option blocks that many schemes carry alike in their query: TLS, transport,
// multiplexing and TLS fragmentation, read from the normalised parameters of one link (or the
// text map of a base64 JSON vmess link, whose keys keep their case).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/parlox/url.h"
#include "tarvex/common/error.h"
#include "tarvex/option/dialer.h"
#include "tarvex/option/shared_blocks.h"
#include "tarvex/option/tls.h"
#include "tarvex/option/v2ray_transport.h"

namespace core::parlox {

// The parameter's value, or "" when absent.
const std::string& Param(const Params& params, std::string_view key);
bool Has(const Params& params, std::string_view key);

// The value of the first key present (even when empty); "not found" when none is.
tarvex::Result<std::string> GetOneOf(const Params& params,
                                     std::initializer_list<std::string_view> keys);

// An IPv4 or IPv6 address literal without brackets, zone or port.
bool IsIPOnly(std::string_view text);

// A decimal integer; anything else gives nothing.
std::optional<int64_t> ParseDecimal(std::string_view text);
// A decimal integer, 0 when the text is not one.
int32_t IntOrZero(std::string_view text);

std::optional<tarvex::option::OutboundTLSOptions> GetTLSOptions(const Params& params);

// Writes `alpn` into `params` for the transports that fix it; nothing means plain TCP.
tarvex::Result<std::optional<tarvex::option::V2RayTransportOptions>> GetTransportOptions(
    Params& params);

std::optional<tarvex::option::OutboundMultiplexOptions> GetMuxOptions(const Params& params);

tarvex::option::TLSFragmentOptions GetFragmentOptions(const Params& params);

// `text` split at every `sep` (one empty item for an empty text).
std::vector<std::string> Split(std::string_view text, char sep);

}  // namespace core::parlox
