// Feeds arbitrary bytes to the VLESS response-header parser; a size it reports must lie
// within the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarvex/outbound/vless/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto header = tarvex::outbound::vless::ParseResponseHeader(std::span<const uint8_t>(data, size));
  if (header.ok() && header.value() && *header.value() > size) std::abort();
  return 0;
}
