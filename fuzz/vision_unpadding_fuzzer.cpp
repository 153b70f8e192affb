// Feeds arbitrary server bytes to the Vision frame decoder three ways (whole, byte by byte, and
// in pieces of what it asks for) and checks that they agree: the same content, the same mode,
// the same error, the same end of the padded part; a piece it asked for is always taken whole.
// The inner-traffic checks run over the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarvex/outbound/vless/vision.h"

namespace {

constexpr tarvex::outbound::vless::UUID kUser = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                                 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

struct Outcome {
  std::vector<uint8_t> content;
  tarvex::outbound::vless::VisionUnpadder::Mode mode;
  std::string error;
  size_t used = 0;
};

Outcome Run(std::span<const uint8_t> in, int split) {
  tarvex::outbound::vless::VisionUnpadder unpadder(kUser);
  Outcome out;
  while (out.used < in.size() &&
         unpadder.mode() == tarvex::outbound::vless::VisionUnpadder::Mode::kPadded) {
    size_t rest = in.size() - out.used;
    size_t len = split == 0 ? rest : split == 1 ? 1 : std::min(unpadder.Wanted(), rest);
    if (len == 0) __builtin_trap();
    size_t before = out.content.size();
    auto used = unpadder.Feed(in.subspan(out.used, len), out.content);
    if (!used.ok()) {
      out.error = used.error().message();
      out.content.resize(before);
      break;
    }
    if (*used > len) __builtin_trap();
    if (split == 2 && *used != len) __builtin_trap();
    out.used += *used;
    // Content is never more than what was taken (the bytes of a missing UUID come at once).
    if (out.content.size() > out.used) __builtin_trap();
    if (*used < len) break;
  }
  if (out.error.empty()) {
    auto finished = unpadder.Finish(out.content);
    if (!finished.ok()) out.error = finished.error().message();
  }
  out.mode = unpadder.mode();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  Outcome whole = Run(bytes, 0);
  for (int split : {1, 2}) {
    Outcome other = Run(bytes, split);
    // Content taken before a failing piece may differ by where the piece began; the rest agrees.
    if (other.error != whole.error || other.mode != whole.mode) __builtin_trap();
    if (whole.error.empty() && (other.content != whole.content || other.used != whole.used)) {
      __builtin_trap();
    }
  }
  (void)tarvex::outbound::vless::InspectServerHello(bytes);
  (void)tarvex::outbound::vless::IsClientHello(bytes);
  (void)tarvex::outbound::vless::HoldsApplicationData(bytes);
  return 0;
}
