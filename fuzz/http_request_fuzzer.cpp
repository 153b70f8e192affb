// Feeds arbitrary bytes to the HTTP proxy server's parsers: request and response heads (whole
// and as every prefix so far), chunk lines and trailers, and the request target, authority and
// Basic credential readers on whatever a parsed head holds. Checks that nothing takes more bytes
// than it was given, that a verdict on a prefix stays, and that a parsed head formats into a
// head that parses to the same request.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tarvex/inbound/http_codec.h"

namespace http = tarvex::inbound;
using tarvex::inbound::ParseStatus;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Parse>
void Exercise(Parse parse, std::span<const uint8_t> in, size_t step) {
  auto whole = parse(in);
  if (whole.status == ParseStatus::kDone) Check(whole.consumed <= in.size());
  for (size_t n = 0; n < in.size(); n += step) {
    auto part = parse(in.first(n));
    if (part.status == ParseStatus::kNeedMore) continue;
    Check(part.status == whole.status);
    if (part.status == ParseStatus::kDone) Check(part.consumed == whole.consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t step = size > 2000 ? size / 200 : 1;
  Exercise(http::ParseRequestHead, in, step);
  Exercise(http::ParseResponseHead, in, step);
  Exercise(http::ParseChunkSize, in, step);
  Exercise(http::ParseChunkEnd, in, 1);
  Exercise(http::ParseTrailers, in, step);

  auto request = http::ParseRequestHead(in);
  if (request.status == ParseStatus::kDone) {
    const auto& r = request.value;
    (void)http::RequestFraming(r);
    (void)http::ParseAuthority(r.target, 0);
    if (auto url = http::ParseAbsoluteURL(r.target); url.ok()) {
      Check(!url->request_uri.empty() && url->request_uri[0] == '/');
      Check(url->destination.port != 0);
    }
    if (const std::string* auth = http::FindHeader(r.headers, "Proxy-Authorization")) {
      (void)http::ParseBasicAuth(*auth);
    }
    std::string again = http::FormatRequestHead(r);
    auto reparsed = http::ParseRequestHead(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    Check(reparsed.status == ParseStatus::kDone && reparsed.consumed == again.size());
    Check(reparsed.value.method == r.method && reparsed.value.target == r.target &&
          reparsed.value.headers.size() == r.headers.size());
    http::Headers headers = r.headers;
    http::RemoveHopByHopHeaders(headers);
    Check(http::FindHeader(headers, "Connection") == nullptr);
  }
  auto response = http::ParseResponseHead(in);
  if (response.status == ParseStatus::kDone) {
    (void)http::ResponseFraming(response.value, "GET");
  }
  return 0;
}
