// Feeds arbitrary bytes to the ClientHello parser: as a record, as a bare handshake message
// and as an extension block, and compares the result with itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/ja3/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  tarvex::common::ja3::ClientHello hello;
  if (tarvex::common::ja3::Compute(bytes, &hello).ok()) {
    tarvex::common::ja3::ClientHello sorted = hello;
    sorted.extension_types = hello.SortedExtensions();
    if (!hello.Equals(hello, false) || !sorted.Equals(hello, true)) __builtin_trap();
  }
  tarvex::common::ja3::ClientHello message;
  (void)message.ParseHandshake(bytes);
  tarvex::common::ja3::ClientHello block;
  (void)block.ParseExtensions(bytes);
  return 0;
}
