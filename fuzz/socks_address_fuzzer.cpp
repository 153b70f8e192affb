// Feeds arbitrary bytes to the SOCKS 5 form address decoder, in the SOCKS type bytes and in
// another protocol's (the first input byte picks), and checks its contract: an address never
// takes more bytes than it was given, every prefix of a decoded address asks for more, a size
// reported early is the final one, and a parsed address written back reads the same (IPv4-mapped
// addresses come back as IPv4).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvex/common/socksaddr/socksaddr.h"

namespace socksaddr = tarvex::common::socksaddr;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr socksaddr::Format kOther{.ipv4 = 0, .fqdn = 2, .ipv6 = 1, .unmap = false};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const socksaddr::Format& format = data[0] & 1 ? kOther : socksaddr::kSocks5;
  std::span<const uint8_t> in(data + 1, size - 1);

  socksaddr::Decoded whole = socksaddr::Decode(in, format);
  if (whole.status == socksaddr::Decoded::Status::kDone) {
    Check(whole.size > 0 && whole.size <= in.size());
    Check(whole.size <= socksaddr::kMaxSize);
    Check(socksaddr::SizeFromPrefix(in, format) == whole.size);
    for (size_t n = 0; n < whole.size; ++n) {
      socksaddr::Decoded part = socksaddr::Decode(in.first(n), format);
      Check(part.status == socksaddr::Decoded::Status::kNeedMore);
      Check(part.size == 0 || part.size == whole.size);
    }
  }
  if (whole.status == socksaddr::Decoded::Status::kUnknownType) {
    Check(socksaddr::SizeFromPrefix(in, format) == 0);
  }

  auto parsed = socksaddr::Parse(in, format);
  Check(parsed.ok() == (whole.status == socksaddr::Decoded::Status::kDone &&
                        !(whole.family == socksaddr::Family::kFqdn && whole.domain.empty())));
  if (parsed.ok()) {
    Check(parsed->second == whole.size);
    std::vector<uint8_t> out;
    Check(socksaddr::Append(out, parsed->first, format).ok());
    Check(out.size() == socksaddr::Size(parsed->first));
    // Writers put IPv4-mapped addresses as IPv4.
    tarvex::Destination expected = parsed->first;
    if (expected.IsIP()) expected.addr = expected.addr.Unmap();
    auto again = socksaddr::Parse(out, format);
    Check(again.ok() && again->first.port == expected.port && again->second == out.size());
    Check(again->first.fqdn == expected.fqdn && again->first.addr.Unmap() == expected.addr);
  }
  return 0;
}
