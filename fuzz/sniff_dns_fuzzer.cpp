// Feeds arbitrary bytes to the DNS sniffers: as a datagram, as a stream (length prefix
// included) and as one message behind a correct length prefix.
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

using Sniffer = tarvex::Status (*)(const tarvex::Context&, tarvex::adapter::InboundContext&,
                                   std::span<const uint8_t>);

bool Sniff(Sniffer sniffer, std::span<const uint8_t> data) {
  tarvex::adapter::InboundContext md;
  md.domain = "unset";
  tarvex::Status s = sniffer(tarvex::Context(), md, data);
  // The query name is never taken into the record.
  Check(md.domain == "unset");
  Check(s.ok() ? md.protocol == "dns" : md.protocol.empty());
  return s.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const bool as_datagram = Sniff(sniff::DomainNameQuery, in);
  Sniff(sniff::StreamDomainNameQuery, in);
  if (size > 0xffff) return 0;
  std::vector<uint8_t> framed = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  framed.insert(framed.end(), in.begin(), in.end());
  // Behind a correct prefix a stream query is recognised exactly when the datagram is.
  Check(Sniff(sniff::StreamDomainNameQuery, framed) == (as_datagram && size > 0));
  return 0;
}
