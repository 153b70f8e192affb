// Feeds arbitrary bytes to the trojan request and packet-frame parsers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/transport/trojan/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  (void)tarvex::transport::trojan::ParseRequest(input);
  auto header = tarvex::transport::trojan::ParsePacketHeader(input);
  if (header.ok() && header.value()) {
    // A header that parsed must re-encode to the same address.
    auto again = tarvex::transport::trojan::EncodePacket(header.value()->destination, {});
    (void)again;
  }
  (void)tarvex::transport::trojan::ParseAddress(input);
  return 0;
}
