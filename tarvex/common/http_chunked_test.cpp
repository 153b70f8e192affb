/*
 * Feeds literal wire bytes to the chunked decoder and checks the body, the count of bytes used and
 * the error text. The table cases go through a helper that drives one decoder until it is done or
 * fails, with the same wire cut into different piece sizes, so a result that depended on where a
 * read ends would show. The later tests call the decoder directly, to see that a failure lasts and
 * how much of an endless line it takes before it refuses.
 */
#include "tarvex/common/http_chunked.h"

#include <gtest/gtest.h>

#include "tarvex/common/strings.h"

namespace tarvex {
namespace {

struct Decoded {
  std::string error;  // empty: success
  std::string body;
  size_t used = 0;  // bytes taken in all
  bool done = false;
};

// Feeds `wire` in pieces of `step` bytes (0: at once) until the decoder is done or fails.
Decoded Decode(std::string_view wire, size_t step, uint64_t limit = 1 << 20) {
  // The small trailer limit of 64 is for the "long trailer" case, whose one field has 83 bytes.
  ChunkedDecoder decoder(limit, 64);
  Decoded out;
  // One more than the wire's size makes the first piece the whole wire and ends the loop after it.
  if (step == 0) step = wire.size() + 1;
  for (size_t off = 0; off < wire.size() && !decoder.done(); off += step) {
    auto used = decoder.Decode(common::AsBytes(wire.substr(off, step)), out.body);
    if (!used.ok()) {
      out.error = used.error().message();
      return out;
    }
    // The offset moves by `step` and not by this count: a piece is used up in full unless the body
    // ends inside it, and then the loop stops.
    out.used += *used;
  }
  out.done = decoder.done();
  return out;
}

TEST(ChunkedDecoderTest, Bodies) {
  struct Case {
    const char* name;
    std::string wire;
    std::string error;  // empty: success
    std::string body;
  };
  const Case cases[] = {
      {"chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "", "abcde"},
      {"empty body", "0\r\n\r\n", "", ""},
      {"last chunk with extension", "0;a=b\r\n\r\n", "", ""},
      {"extensions and trailer",
       "A ; name=\"q\\\"v\" ;x\r\n0123456789\r\n000\r\nExpires: never\r\n\r\n", "", "0123456789"},
      {"upper and lower hex", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n", "",
       "01234567890123456789a"},
      {"no size", ";x\r\n", "malformed chunk size", ""},
      {"bad digit", "3g\r\nabc\r\n", "malformed chunk extension", ""},
      {"size overflows", "10000000000000000\r\n", "malformed chunk size", ""},
      {"bare LF", "3\nabc\r\n", "malformed chunk size", ""},
      {"CR inside the line", "3\r;x\r\nabc\r\n", "malformed chunk size", ""},
      {"extension without name", "3;=v\r\nabc\r\n", "malformed chunk extension", ""},
      {"unterminated quote", "3;a=\"v\r\nabc\r\n", "malformed chunk extension", ""},
      {"data longer than its size", "3\r\nabcd\r\n", "malformed chunk end", ""},
      {"long chunk header", "1;" + std::string(ChunkedDecoder::kMaxChunkHeader, 'x') + "\r\n",
       "chunk header too large", ""},
      {"trailer without colon", "0\r\nnot a field\r\n\r\n", "malformed trailer", ""},
      {"long trailer", "0\r\nX: " + std::string(80, 'v') + "\r\n\r\n", "trailer too large", ""},
      {"above the limit", "401\r\n", "body too large", ""},
      {"above the limit in all", "400\r\n" + std::string(0x400, 'x') + "\r\n1\r\n",
       "body too large", ""},
  };
  for (const auto& c : cases) {
    // Step 1 parts each CR from its LF; step 4 cuts inside data, as in "3\r\na" and "bc\r\n".
    for (size_t step : {size_t{0}, size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      // The limit of 1024 is hex 400, so "401" fails on its size line alone, and "400" followed by
      // "1" fails at 1025 in all.
      auto out = Decode(c.wire, step, 1024);
      EXPECT_EQ(out.error, c.error);
      // A failed case may have appended data before the error, so its body is not compared.
      if (!c.error.empty()) continue;
      EXPECT_TRUE(out.done);
      EXPECT_EQ(out.body, c.body);
      EXPECT_EQ(out.used, c.wire.size());
    }
  }
}

TEST(ChunkedDecoderTest, StopsAtTheEndOfTheBody) {
  auto out = Decode("1\r\nx\r\n0\r\n\r\nHTTP/1.1", 0);
  EXPECT_TRUE(out.done);
  // "1\r\n", "x\r\n" and "0\r\n" take 3 bytes each and the empty trailer 2; the 8 bytes of
  // "HTTP/1.1" are left to the caller.
  EXPECT_EQ(out.used, 11u);
  EXPECT_EQ(out.body, "x");

  ChunkedDecoder decoder(100);
  std::string body;
  EXPECT_FALSE(decoder.Decode(common::AsBytes("zz\r\n"), body).ok());
  // This chunk is well formed, so its refusal comes from the failure before it.
  EXPECT_FALSE(decoder.Decode(common::AsBytes("1\r\nx\r\n"), body).ok());
  EXPECT_FALSE(decoder.too_large());
}

// A chunk extension that never ends is refused once the header passes its bound, however much
// more the peer sends.
TEST(ChunkedDecoderTest, EndlessExtensionIsRefusedEarly) {
  ChunkedDecoder decoder(1 << 20);
  std::string body;
  std::string piece(4096, 'a');
  ASSERT_TRUE(decoder.Decode(common::AsBytes("1;"), body).ok());
  size_t fed = 2;
  Status status = Ok();
  while (status.ok() && fed < (size_t{100} << 20)) {
    auto used = decoder.Decode(common::AsBytes(piece), body);
    status = used.ok() ? Status(Ok()) : Status(used.error());
    fed += piece.size();
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "chunk header too large");
  // The second piece brings the total to 8194, past the bound of 8192. A third would make 12290,
  // above the 12288 allowed here, so the refusal has to come with the second.
  EXPECT_LE(fed, ChunkedDecoder::kMaxChunkHeader + piece.size());
}

}  // namespace
}  // namespace tarvex
