// Feeds arbitrary bytes to the PROXY protocol header parser, whole and as every prefix a
// connection could have delivered so far, and checks its contract: a header never claims more
// bytes than it was given, a verdict reached on a prefix stays the same when more bytes follow,
// and a parsed proxied header formats back into a header that parses to the same addresses.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/proxyproto/header.h"

namespace proxyproto = tarvex::common::proxyproto;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto whole = proxyproto::Parse(in);
  if (whole.status == proxyproto::ParseStatus::kHeader) {
    Check(whole.header.length <= size && whole.header.length > 0);
    Check(whole.header.version == 1 || whole.header.version == 2);
    if (!whole.header.local) {
      Check(whole.header.source.addr.IsValid() && whole.header.destination.addr.IsValid());
      Check(!whole.header.source.addr.Is4In6() && !whole.header.destination.addr.Is4In6());
      auto bytes = proxyproto::Format(whole.header);
      Check(bytes.ok());
      auto again = proxyproto::Parse(*bytes);
      Check(again.status == proxyproto::ParseStatus::kHeader);
      Check(again.header.source == whole.header.source);
      Check(again.header.destination == whole.header.destination);
    }
  }
  if (whole.status == proxyproto::ParseStatus::kInvalid) Check(static_cast<bool>(whole.error));
  for (size_t n = 0; n < size && n < 300; ++n) {
    auto part = proxyproto::Parse(in.first(n));
    if (part.status == proxyproto::ParseStatus::kNeedMore) continue;
    // Decided early: more bytes cannot change the verdict.
    Check(part.status == whole.status);
    if (part.status == proxyproto::ParseStatus::kHeader) {
      Check(part.header.length == whole.header.length);
    }
  }
  return 0;
}
