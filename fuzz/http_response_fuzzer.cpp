// Feeds a server's answer to the HTTP client's byte-level readers: the HTTP/1.x answer reader
// (in pieces whose sizes come from the input) and the HTTP/2 codec (as frames after the
// client's request).

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/httpclient/internal/message.h"

using tarvex::common::httpclient::Request;
using namespace tarvex::common::httpclient::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool head = (data[0] & 1) != 0;
  const size_t step = 1 + data[1] % 64;
  std::span<const uint8_t> wire(data + 2, size - 2);

  ResponseReader reader(head, 4096);
  bool failed = false;
  for (size_t off = 0; off < wire.size() && !failed; off += step) {
    failed = !reader.Feed(wire.subspan(off, std::min(step, wire.size() - off))).ok();
  }
  if (!failed && !reader.done()) failed = !reader.FeedEOF().ok();
  if (!failed && reader.done()) {
    (void)reader.keep_alive();
    (void)reader.Take();
  }

  auto codec = H2Codec::New(4096, "fuzz");
  if (!codec.ok()) return 0;
  Request request;
  request.method = head ? "HEAD" : "POST";
  request.url = "https://h.test/";
  request.body = head ? "" : "body";
  auto url = ParseURL(request.url);
  if (!url.ok() || !(*codec)->Submit(request, *url).ok()) return 0;
  (void)(*codec)->Output();
  for (size_t off = 0; off < wire.size() && !(*codec)->done(); off += step) {
    if (!(*codec)->Input(wire.subspan(off, std::min(step, wire.size() - off))).ok()) break;
    (void)(*codec)->Output();
  }
  if ((*codec)->done()) (void)(*codec)->Take();
  (void)(*codec)->reusable();
  return 0;
}
