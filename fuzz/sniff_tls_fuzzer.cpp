// Feeds arbitrary bytes to the TLS ClientHello sniffer: as they come (records off the wire),
// and as one handshake message cut into records whose sizes the first byte picks, so the
// record joining and the hello parser both see hostile input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvex/common/sniff/sniff.h"

namespace sniff = tarvex::common::sniff;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Sniff(std::span<const uint8_t> data) {
  tarvex::adapter::InboundContext md;
  md.domain = "unset";
  tarvex::Status s = sniff::TLSClientHello(tarvex::Context(), md, data);
  if (s.ok()) {
    Check(md.protocol == "tls");
  } else {
    Check(md.protocol.empty() && md.domain == "unset");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Sniff(in);
  if (size < 1) return 0;
  const size_t fragment = 1 + data[0];
  std::span<const uint8_t> message = in.subspan(1);
  std::vector<uint8_t> records;
  for (size_t pos = 0; pos < message.size(); pos += fragment) {
    const size_t n = std::min(fragment, message.size() - pos);
    records.insert(records.end(),
                   {22, 3, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    records.insert(records.end(), message.begin() + pos, message.begin() + pos + n);
  }
  Sniff(records);
  return 0;
}
