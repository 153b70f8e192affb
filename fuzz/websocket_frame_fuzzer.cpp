// Frame headers come from the peer: parsing must never crash or read past its input, a parsed
// header must encode back to the same bytes, and early-data text must decode safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "tarvex/transport/v2raywebsocket/frame.h"

namespace ws = tarvex::transport::v2raywebsocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto parsed = ws::ParseFrameHeader(input);
  if (parsed.ok() && parsed->has_value()) {
    const ws::ParsedHeader& p = **parsed;
    if (p.size > size || p.size > ws::kMaxFrameHeaderSize) std::abort();
    if (p.header.IsControl() && p.header.length > ws::kMaxControlPayload) std::abort();
    uint8_t out[ws::kMaxFrameHeaderSize];
    size_t n = ws::EncodeFrameHeader(p.header, out);
    auto again = ws::ParseFrameHeader(std::span<const uint8_t>(out, n));
    if (!again.ok() || !again->has_value()) std::abort();
    const ws::FrameHeader& h = (*again)->header;
    if (h.length != p.header.length || h.opcode != p.header.opcode || h.masked != p.header.masked ||
        h.fin != p.header.fin || (h.masked && h.mask != p.header.mask)) {
      std::abort();
    }
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = ws::DecodeRawURLBase64(text);
  if (decoded.ok() && ws::EncodeRawURLBase64(*decoded) != text) std::abort();
  return 0;
}
