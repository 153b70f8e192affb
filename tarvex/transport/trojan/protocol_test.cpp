/*
 * Checks the trojan wire format from both sides: encoders and parsers on plain byte vectors, then
 * the client connections over in-memory pipes. The expected sizes and byte strings are fixed
 * numbers, so a change of layout shows up even if encoder and parser change together. In the pipe
 * tests the client holds one end while the test plays the server on the other, inside a coroutine
 * that RunTask drives on the test's own io_context. The last test repeats one exchange under
 * injected pipe faults.
 */
#include "tarvex/transport/trojan/protocol.h"

#include <gtest/gtest.h>

#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/transport/trojan/client.h"

namespace tarvex::transport::trojan {
namespace {

using tarvex::testing::RunTask;

IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  return IPAddr::FromBytes(bytes, 4);
}

TEST(TrojanProtocol, KeyIsLowerHexSha224) {
  EXPECT_EQ(Key(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(Key("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
}

TEST(TrojanProtocol, RequestAndPacketSizes) {
  std::string key = Key("x");
  std::vector<uint8_t> five(5, 'a');
  // 56 key bytes, CR LF, command, 7 address bytes, CR LF and 5 payload bytes make 73. The parsed
  // size leaves out the payload, hence 68.
  auto request = EncodeRequest(key, kCommandTCP, Destination(V4(1, 2, 3, 4), 80), five);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value().size(), 73u);
  auto parsed = ParseRequest(request.value());
  ASSERT_TRUE(parsed.ok() && parsed.value());
  EXPECT_EQ(parsed.value()->key, key);
  EXPECT_EQ(parsed.value()->destination, Destination(V4(1, 2, 3, 4), 80));
  EXPECT_EQ(parsed.value()->size, 68u);

  // The remaining twelve bytes are zero-initialised. An IPv6 address takes 1 + 16 + 2 = 19 bytes
  // on the wire.
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  Destination dest6(IPAddr::FromBytes(v6, 16), 53);
  std::vector<uint8_t> ten(10, 'b');
  auto frame = EncodePacket(dest6, ten);
  ASSERT_TRUE(frame.ok());
  // The first datagram travels as the payload of the request. The frame is 19 + 4 + 10 = 33 bytes,
  // so the total is 56 + 5 + 19 + 33 = 113.
  auto first = EncodeRequest(key, kCommandUDP, dest6, frame.value());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().size(), 113u);
}

TEST(TrojanProtocol, AddressErrors) {
  std::vector<uint8_t> out;
  // One character over what the length byte can express. The second name is short enough, so it
  // gets past that check and fails on validity instead.
  EXPECT_EQ(AppendAddress(out, Destination(std::string(256, 'a'), 1)).error().message(),
            "fqdn too long");
  EXPECT_EQ(AppendAddress(out, Destination("bad name!", 1)).error().message(),
            "unsupported address");
  // Each input stops in a different part of an address, and the message must name that part. The
  // last one has the whole IPv4 host and half a port, so it must blame the port.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {{9, 1, 2}, "unknown address family: 9"},
      {{1, 1, 2}, "read ipv4 address: unexpected EOF"},
      {{4, 1}, "read ipv6 address: unexpected EOF"},
      {{3, 5, 'a'}, "read fqdn: unexpected EOF"},
      {{1, 1, 2, 3, 4, 0}, "read port: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddress(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A domain holding an IP literal reads as the address; IPv4-mapped IPv6 as IPv4.
  std::vector<uint8_t> literal = {3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 80};
  EXPECT_EQ(ParseAddress(literal).value().first, Destination(V4(1, 2, 3, 4), 80));
  std::vector<uint8_t> mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6, 0, 1};
  EXPECT_EQ(ParseAddress(mapped).value().first, Destination(V4(9, 8, 7, 6), 1));
}

TEST(TrojanClient, StreamAndPacketWireBytes) {
  asio::io_context io;
  auto pipe = adapter::MakePipe(io.get_executor());
  auto a = pipe.first;
  auto b = pipe.second;
  std::string key = Key("p");
  auto client = std::make_shared<ClientConn>(a, key, Destination(V4(10, 0, 0, 1), 443));
  EXPECT_TRUE(client->NeedHandshake());
  // Room for the longest possible request head, not for this one: 56 + 2 + 1 + 259 + 2 = 320.
  EXPECT_EQ(client->FrontHeadroom(), 320u);
  auto task = [&]() -> asio::awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    // The first write carries the request head with its payload and the second goes out bare. That
    // gives 73 + 5 = 78 bytes, the count awaited below; a head sent twice would give more, a lost
    // write less.
    co_await client->Write(hello);
    co_await client->Write(hello);
    std::vector<uint8_t> got(200);
    size_t have = 0;
    // One read may return only part of what was written, so the pieces are collected at increasing
    // offsets. A failed read leaves the loop, and the size check after the task then reports it.
    while (have < 78) {
      auto n = co_await b->ReadSome(std::span<uint8_t>(got).subspan(have));
      if (!n.ok()) break;
      have += n.value();
    }
    got.resize(have);
    co_return got;
  };
  auto got = RunTask(io, task());
  ASSERT_EQ(got.size(), 78u);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 56), key);
  EXPECT_FALSE(client->NeedHandshake());

  // Packets: Write of the stream form is not offered; frames read back with any two bytes
  // after the length, and a payload longer than the buffer fails.
  auto pipe2 = adapter::MakePipe(io.get_executor());
  auto c = pipe2.first;
  auto d = pipe2.second;
  auto packets = std::make_shared<ClientPacketConn>(c, key);
  // The first packet needs room for the request head and its own frame header: 320 + 263 = 583.
  EXPECT_EQ(packets->FrontHeadroom(), 583u);
  auto read_back = [&]() -> asio::awaitable<std::string> {
    std::vector<uint8_t> frame = {1,   1, 2, 3, 4, 0, 53, 0,  3, 'x', 'y', 'a', 'b',
                                  'c', 1, 1, 2, 3, 4, 0,  53, 0, 9,   0,   0};
    co_await d->Write(frame);
    // Four bytes hold the first payload but not the 9 announced by the second frame.
    std::vector<uint8_t> buf(4);
    auto first = co_await packets->ReadFrom(buf);
    if (!first.ok()) co_return first.error().message();
    std::string text(buf.begin(), buf.begin() + first.value().first);
    auto second = co_await packets->ReadFrom(buf);
    co_return text + "|" + first.value().second.ToString() + "|" +
        (second.ok() ? "ok" : second.error().message());
  };
  EXPECT_EQ(RunTask(io, read_back()), "abc|1.2.3.4:53|short buffer");
}

// The request with its payload and the answer, with the client's stream failing at each of its
// operations in turn.
TEST(TrojanClient, HandshakeFailsAtEveryOperation) {
  const std::string key = Key("p");
  const Destination destination(V4(10, 0, 0, 1), 443);
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  // Built by the encoder, so this test checks that the client sends what EncodeRequest produces;
  // the layout itself is pinned by the tests above.
  const std::vector<uint8_t> request = EncodeRequest(key, kCommandTCP, destination, hello).value();
  size_t failed = adapter::testing::FailAtEveryOperation(
      adapter::testing::FaultyEnd::kA, [&](const adapter::PipeFault& fault) -> Status {
        // Context, pipe and client are made anew on each call, so a fault in one run leaves
        // nothing behind for the next.
        asio::io_context io;
        auto [a, b] = adapter::MakePipe(io.get_executor(), fault);
        auto client = std::make_shared<ClientConn>(a, key, destination);
        // The coroutine uses the captures of a temporary closure. That closure lives until the end
        // of this return statement, so the task has to finish inside RunTask.
        return RunTask(io, [&, b = b]() -> asio::awaitable<Status> {
          Status status = co_await client->Write(hello);
          // A client that failed closes, so that the server reads the end.
          if (!status.ok()) client->Close();
          std::vector<uint8_t> got;
          std::vector<uint8_t> buf(256);
          while (got.size() < request.size()) {
            auto n = co_await b->ReadSome(buf);
            if (!n.ok()) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          }
          // Later checks replace `status` only while it is still ok, so the first failure is the
          // one returned.
          if (status.ok() && got != request) status = Error::New("the server read another request");
          const std::vector<uint8_t> world = {'w', 'o', 'r', 'l', 'd'};
          if (status.ok()) status = co_await b->Write(world);
          std::vector<uint8_t> answer;
          // The status in the condition ends the loop after a failed read; without it the loop
          // would keep reading a broken stream.
          while (status.ok() && answer.size() < world.size()) {
            auto n = co_await client->ReadSome(buf);
            if (!n.ok()) status = n.error();
            if (n.ok())
              answer.insert(answer.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          }
          if (status.ok() && answer != world) status = Error::New("the client read another answer");
          client->Close();
          b->Close();
          co_return status;
        }());
      });
  // Sets a floor under the helper's result, so that the test does not pass if faults were injected
  // nowhere or at a single operation.
  EXPECT_GT(failed, 1u);
}

}  // namespace
}  // namespace tarvex::transport::trojan
