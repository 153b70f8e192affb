// Kernel netlink datagrams: the parser must refuse or skip anything malformed without reading
// past the datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/netlink/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool done = false;
  auto messages =
      tarvex::common::netlink::ParseMessages(std::span<const uint8_t>(data, size), &done);
  (void)messages;
  return 0;
}
