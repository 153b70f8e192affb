// Feeds arbitrary bytes to every SOCKS message parser of the server, whole and as every prefix
// a client could have sent so far, and checks the parser contract: a message never takes more
// bytes than it was given, a verdict reached on a prefix stays when more bytes follow, and a
// parsed destination can be written back (except over-long host names, which cannot occur).
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/inbound/socks_codec.h"

namespace socks = tarvex::inbound;
using tarvex::inbound::ParseStatus;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Parse>
void Exercise(Parse parse, std::span<const uint8_t> in, bool prefixes) {
  auto whole = parse(in);
  if (whole.status == ParseStatus::kDone) Check(whole.consumed > 0 && whole.consumed <= in.size());
  if (whole.status == ParseStatus::kInvalid) Check(static_cast<bool>(whole.error));
  if (!prefixes) return;
  for (size_t n = 0; n < in.size() && n < 600; ++n) {
    auto part = parse(in.first(n));
    if (part.status == ParseStatus::kNeedMore) continue;
    Check(part.status == whole.status);
    if (part.status == ParseStatus::kDone) Check(part.consumed == whole.consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Exercise(socks::ParseSocks4Request, in, true);
  Exercise(socks::ParseSocks5Greeting, in, true);
  Exercise(socks::ParseSocks5UserPass, in, true);
  Exercise(socks::ParseSocks5Request, in, true);
  Exercise(socks::ParseSocks5Datagram, in, false);

  auto request = socks::ParseSocks5Request(in);
  if (request.status == ParseStatus::kDone) {
    std::vector<uint8_t> out;
    Check(socks::AppendSocks5Address(out, request.value.destination));
  }
  auto datagram = socks::ParseSocks5Datagram(in);
  if (datagram.status == ParseStatus::kDone) {
    auto header = socks::Socks5DatagramHeader(datagram.value.destination);
    Check(!header.empty());
    auto again = socks::ParseSocks5Datagram(header);
    Check(again.status == ParseStatus::kDone &&
          again.value.destination == datagram.value.destination);
  }
  return 0;
}
