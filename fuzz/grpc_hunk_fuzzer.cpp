// The gRPC tunnel's message decoder on arbitrary input: the first byte picks the size of the
// pieces the input is fed in and the most payload taken per step; whatever is decoded must be
// payload bytes of the input, in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarvex/transport/v2raygrpc/hunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = (data[0] & 0x0F) + 1;
  size_t max_data = (data[0] >> 4) == 0 ? SIZE_MAX : (data[0] >> 4);
  ++data;
  --size;
  tarvex::transport::v2raygrpc::HunkDecoder decoder;
  size_t payload = 0;
  for (size_t pos = 0; pos < size;) {
    size_t len = piece < size - pos ? piece : size - pos;
    std::span<const uint8_t> in(data + pos, len);
    while (!in.empty()) {
      auto step = decoder.Next(in, max_data);
      if (!step.ok()) return 0;
      if (step->consumed == 0 || step->consumed > in.size()) abort();
      if (step->data.size() > max_data) abort();
      if (!step->data.empty() &&
          (step->data.data() < in.data() ||
           step->data.data() + step->data.size() > in.data() + step->consumed)) {
        abort();
      }
      payload += step->data.size();
      in = in.subspan(step->consumed);
    }
    pos += len;
  }
  if (payload > size) abort();
  return 0;
}
