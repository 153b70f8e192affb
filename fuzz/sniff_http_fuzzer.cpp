// Feeds arbitrary bytes to the HTTP request-head sniffer, whole and cut at every tenth
// position, as the stream driver would after each read, and checks the sniffer contract: a
// recognised head sets "http", a failure leaves the record alone, and a head that is
// recognised stays recognised when more bytes follow.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/sniff/sniff.h"

namespace sniff = tarvex::common::sniff;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Sniff(std::span<const uint8_t> data, std::string* domain) {
  tarvex::adapter::InboundContext md;
  md.domain = "unset";
  tarvex::Status s = sniff::HTTPHost(tarvex::Context(), md, data);
  if (!s.ok()) {
    Check(md.protocol.empty() && md.domain == "unset");
    Check(s.error().Is(sniff::ErrSniffEOF()) ||
          s.error().Is(std::make_error_code(std::errc::invalid_argument)));
    return false;
  }
  Check(md.protocol == "http");
  *domain = md.domain;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::string whole;
  const bool recognised = Sniff(in, &whole);
  for (size_t n = 0; n < size; n += 10) {
    std::string part;
    if (Sniff(in.first(n), &part)) {
      // The head ended within the first n bytes; the rest cannot change what it says.
      Check(recognised && part == whole);
    }
  }
  return 0;
}
