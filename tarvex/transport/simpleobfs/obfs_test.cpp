/*
 * Checks both camouflage layers at two levels. The message builders get fixed "random" fields, so
 * their output can be compared exactly. The stream layers run over an in-memory pipe whose other
 * end the test plays as the server, reading what was sent and writing answers that are split,
 * empty or larger than the read buffer.
 */
#include "tarvex/transport/simpleobfs/obfs.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarvex/outbound/socks/socks_test_support.h"

namespace tarvex::transport::simpleobfs {
namespace {

using namespace outbound::socks::testing;
namespace asio = boost::asio;

// Reads a big-endian 16-bit value; `at` + 1 must lie inside the vector.
uint16_t At16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] << 8 | v[at + 1]); }

TEST(SimpleObfsTest, ClientHelloLayout) {
  HelloRandom random;
  // Four different bytes make a wrong byte order in the time field visible.
  random.unix_time = 0x01020304;
  for (int i = 0; i < 28; ++i) random.random[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 32; ++i) random.session_id[i] = static_cast<uint8_t>(0x50 + i);
  const std::string payload = "PAYLOAD!";
  const std::string server = "cdn.example";
  const size_t d = payload.size(), s = server.size();
  auto hello = MakeClientHelloMsg(Bytes(payload), server, random);
  // ASSERT stops the test here, because the offset checks below index into the hello. The total is
  // 217 + 8 + 11 = 236.
  ASSERT_EQ(hello.size(), 217 + d + s);

  std::vector<uint8_t> expected = {0x16, 0x03, 0x01};
  auto put16 = [&](size_t v) {
    expected.push_back(static_cast<uint8_t>(v >> 8));
    expected.push_back(static_cast<uint8_t>(v));
  };
  // 231 here, the 236 bytes less the 5-byte record header.
  put16(212 + d + s);
  expected.insert(expected.end(), {0x01, 0x00});
  put16(208 + d + s);
  expected.insert(expected.end(), {0x03, 0x03, 0x01, 0x02, 0x03, 0x04});
  expected.insert(expected.end(), random.random, random.random + 28);
  expected.push_back(32);
  expected.insert(expected.end(), random.session_id, random.session_id + 32);
  // 0x38 is 56, two bytes for each of the 28 suites.
  expected.insert(expected.end(), {0x00, 0x38});
  for (uint16_t suite :
       {0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b, 0xc02f, 0x009e, 0xc024,
        0xc028, 0x006b, 0xc023, 0xc027, 0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013,
        0x0033, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff}) {
    put16(suite);
  }
  expected.insert(expected.end(), {0x01, 0x00});
  put16(79 + d + s);
  expected.insert(expected.end(), {0x00, 0x23});
  put16(d);
  expected.insert(expected.end(), payload.begin(), payload.end());
  expected.insert(expected.end(), {0x00, 0x00});
  put16(s + 5);
  put16(s + 3);
  expected.push_back(0);
  put16(s);
  expected.insert(expected.end(), server.begin(), server.end());
  expected.insert(expected.end(), {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0a,
                                   0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19,
                                   0x00, 0x18, 0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e});
  for (uint16_t sig : {0x0601, 0x0602, 0x0603, 0x0501, 0x0502, 0x0503, 0x0401, 0x0402, 0x0403,
                       0x0301, 0x0302, 0x0303, 0x0201, 0x0202, 0x0203}) {
    put16(sig);
  }
  expected.insert(expected.end(), {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  EXPECT_EQ(hello, expected);

  // The offsets of the layout table.
  EXPECT_EQ(At16(hello, 140), d);
  // The ticket payload ends at 142 + d. The name extension then spends 7 bytes on its type, two
  // lengths and name type before this length.
  EXPECT_EQ(At16(hello, 149 + d), s);
  // Past the name, which ends at 151 + d + s, come extensions of 8, 14 and 36 bytes, so the next
  // type stands at 209 + d + s. A wrong size in between would move it.
  EXPECT_EQ(At16(hello, 209 + d + s), 0x0016);

  // An empty server name still writes the extension, with S = 0.
  auto unnamed = MakeClientHelloMsg(Bytes(payload), "", random);
  ASSERT_EQ(unnamed.size(), 217 + d);
  EXPECT_EQ(At16(unnamed, 144 + d), 5);
  EXPECT_EQ(At16(unnamed, 146 + d), 3);
  EXPECT_EQ(At16(unnamed, 149 + d), 0);
}

TEST(SimpleObfsTest, HttpRequestHead) {
  RequestRandom random;
  random.major = 53;
  random.minor = 1;
  // The high key bytes bring both "-" and "_" into the encoded key, the two characters where this
  // alphabet differs from plain Base64.
  for (int i = 0; i < 16; ++i) random.key[i] = static_cast<uint8_t>(0xf0 + i);
  const std::string tail =
      "User-Agent: curl/7.53.1\r\nContent-Length: 12\r\nConnection: Upgrade\r\n"
      "Sec-Websocket-Key: 8PHy8_T19vf4-fr7_P3-_w==\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_EQ(*MakeHTTPRequestHead("www.bing.com", "80", 12, random),
            "GET / HTTP/1.1\r\nHost: www.bing.com\r\n" + tail);
  EXPECT_EQ(*MakeHTTPRequestHead("www.bing.com", "8388", 12, random),
            "GET / HTTP/1.1\r\nHost: www.bing.com:8388\r\n" + tail);
  // An empty host passes the character check, since there is no character to reject.
  EXPECT_EQ(*MakeHTTPRequestHead("", "8388", 12, random),
            "GET / HTTP/1.1\r\nHost: :8388\r\n" + tail);
  EXPECT_EQ(MakeHTTPRequestHead("bad host", "80", 1, random).error().message(),
            "http obfs: invalid host \"bad host\"");
  // Line breaks in the host must fail, or "X: y" would become a header of its own.
  EXPECT_FALSE(MakeHTTPRequestHead("a\r\nX: y", "80", 1, random).ok());
  for (int i = 0; i < 200; ++i) {
    auto r = DrawRequestRandom();
    EXPECT_GE(r.major, 0);
    EXPECT_LE(r.major, 53);
    EXPECT_TRUE(r.minor == 0 || r.minor == 1);
  }
}

struct Piped {
  adapter::StreamPtr client, server;
};

// The tests finish a write on one end before they read the other in the same coroutine, so the
// pipe has to take whole messages with no reader running. The largest is the 40227 bytes of the
// TLS test.
asio::awaitable<Piped> Pipe() {
  auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
  co_return Piped{a, b};
}

TEST(SimpleObfsTest, HttpModeOverAPipe) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto p = co_await Pipe();
    auto conn = NewHTTPObfs(p.client, "h.test", "80");
    EXPECT_TRUE((co_await conn->Write(Bytes("first"))).ok());
    EXPECT_TRUE((co_await conn->Write(Bytes("second"))).ok());
    std::vector<uint8_t> buf(4096);
    std::string all;
    // The bytes may arrive in several reads; the break on failure keeps a closed pipe from looping
    // forever.
    while (all.find("firstsecond") == std::string::npos) {
      auto n = co_await p.server->ReadSome(buf);
      if (!n.ok()) break;
      all.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    // rfind at position 0 tests for a prefix. It stops at "curl/7." because the numbers after it
    // are random.
    EXPECT_EQ(all.rfind("GET / HTTP/1.1\r\nHost: h.test\r\nUser-Agent: curl/7.", 0), 0u);
    // The length covers "first" alone, as "second" is sent later without a head.
    EXPECT_NE(all.find("Content-Length: 5\r\n"), std::string::npos);
    // 15 is the 4-byte terminator plus 5 and 6 payload bytes, which shows that nothing was put
    // between the two writes.
    EXPECT_EQ(all.substr(all.size() - 15), "\r\n\r\nfirstsecond");

    // The response head comes split; 10 payload bytes follow it and are read 4 at a time.
    (void)co_await p.server->Write(Bytes("HTTP/1.1 101 Switching Protocols\r\nUpg"));
    (void)co_await p.server->Write(Bytes("rade: websocket\r\n\r\n0123456789"));
    // Smaller than the payload, so the bytes left after the head must survive across calls.
    std::vector<uint8_t> small(4);
    std::string got;
    while (got.size() < 10) {
      auto n = co_await conn->ReadSome(small);
      EXPECT_TRUE(n.ok());
      // ASSERT macros use a plain `return`, which a coroutine cannot contain, so a failure leaves
      // the loop by hand.
      if (!n.ok()) break;
      got.append(reinterpret_cast<char*>(small.data()), *n);
    }
    EXPECT_EQ(got, "0123456789");
    (void)co_await p.server->Write(Bytes("raw"));
    // The kept bytes are used up by now, so this read comes straight from the connection.
    EXPECT_EQ(co_await ReadN(*conn, 3), "raw");
    conn->Close();
  }());
}

TEST(SimpleObfsTest, HttpModeHeadAloneThenConnection) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto p = co_await Pipe();
    auto conn = NewHTTPObfs(p.client, "h.test", "8080");
    (void)co_await p.server->Write(Bytes("HTTP/1.1 101 OK\r\n\r\n"));
    (void)co_await p.server->Write(Bytes("later"));
    // Nothing follows the head in its own write, yet the read must go on to "later" rather than
    // report 0 bytes. It also works though the client has written nothing.
    EXPECT_EQ(co_await ReadN(*conn, 5), "later");
    // A head that never ends within the block is the end of the stream.
    auto q = co_await Pipe();
    auto other = NewHTTPObfs(q.client, "h.test", "80");
    (void)co_await q.server->Write(Bytes(std::string(kHTTPResponseBlock, 'x')));
    std::vector<uint8_t> buf(100);
    auto n = co_await other->ReadSome(buf);
    // The pipe is still open; the end of stream comes from the layer, whose block is full without
    // a terminator.
    EXPECT_TRUE(n.error().Is(adapter::ErrEOF()));
    conn->Close();
    other->Close();
  }());
}

TEST(SimpleObfsTest, TlsModeChunksAndRecords) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto p = co_await Pipe();
    auto conn = NewTLSObfs(p.client, "");
    // An empty write sends nothing; the hello goes with the first bytes.
    EXPECT_TRUE((co_await conn->Write({})).ok());
    // 40000 bytes split into 16384 + 16384 + 7232, the hello and two records.
    std::string big = RandomBytes(40000, 1);
    EXPECT_TRUE((co_await conn->Write(Bytes(big))).ok());
    // The server name is empty, so the hello is 217 bytes plus the chunk.
    std::string hello = co_await ReadN(*p.server, 217 + 16384);
    EXPECT_EQ(static_cast<uint8_t>(hello[0]), 0x16);
    // The ticket payload starts at 142, right after its two length bytes at 140.
    EXPECT_EQ(hello.substr(142, 16384), big.substr(0, 16384));
    for (size_t expect : {size_t{16384}, size_t{7232}}) {
      std::string head = co_await ReadN(*p.server, 5);
      EXPECT_EQ(head.substr(0, 3), "\x17\x03\x03");
      // The casts to uint8_t matter where char is signed: a length byte from 0x80 up would
      // otherwise widen to a negative value.
      EXPECT_EQ(size_t(uint8_t(head[3])) << 8 | uint8_t(head[4]), expect);
      std::string body = co_await ReadN(*p.server, expect);
      EXPECT_EQ(body.size(), expect);
    }

    // The server: 102 bytes of fake hello and change-cipher-spec, then records of 10 and 3.
    std::string reply(102, 'h');
    // The explicit 5 keeps the zero byte, where a plain literal would end. The digits sit in a
    // literal of their own because \x0a would otherwise absorb them as hex digits.
    reply += std::string("\x17\x03\x03\x00\x0a", 5) + "0123456789";
    reply += std::string("\x17\x03\x03\x00\x00", 5);  // empty record: skipped
    reply += std::string("\x17\x03\x03\x00\x03", 5) + "abc";
    (void)co_await p.server->Write(Bytes(reply));
    // With 4-byte reads the record of 10 has to be carried over several calls, while the record of
    // 3 fits into one.
    std::vector<uint8_t> small(4);
    std::string got;
    while (got.size() < 13) {
      auto n = co_await conn->ReadSome(small);
      EXPECT_TRUE(n.ok());
      if (!n.ok()) break;
      EXPECT_LE(*n, 4u);
      got.append(reinterpret_cast<char*>(small.data()), *n);
    }
    EXPECT_EQ(got, "0123456789abc");
    conn->Close();
  }());
}

}  // namespace
}  // namespace tarvex::transport::simpleobfs
