#include "tarvex/common/muxcool/muxcool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarvex/outbound/socks/socks_test_support.h"

namespace tarvex::common::muxcool {
namespace {

using namespace outbound::socks::testing;
namespace asio = boost::asio;

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(MuxCoolTest, FramesOfTheSingleStream) {
  // Built outside the coroutine: g++ 12 cannot keep initializer lists in a coroutine frame.
  // new: id 1, status 1, option 1, TCP, port 666, domain "v1.mux.cool"; then keep.
  const std::string expected = B({0, 20, 0, 1, 1, 1, 1, 0x02, 0x9a, 2, 11}) + "v1.mux.cool" +
                               B({0, 2}) + "hi" + B({0, 4, 0, 1, 2, 1, 0, 2}) + "yo";
  // The server: a keep-alive, data of another session, our data, then our end.
  const std::string reply = B({0, 4, 0, 0, 4, 0}) + B({0, 4, 0, 7, 2, 1, 0, 3}) + "xxx" +
                            B({0, 4, 0, 1, 2, 1, 0, 5}) + "hello" + B({0, 4, 0, 1, 3, 0});
  const std::string end_frame = B({0, 4, 0, 1, 3, 0});
  const std::vector<uint8_t> bad_status = {0, 1, 9, 0}, short_meta = {0, 1};
  asio::io_context io;
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
    auto conn = NewClientConn(a, Destination(std::string(kMarkerDomain), kMarkerPort));
    EXPECT_TRUE((co_await conn->Write(Bytes("hi"))).ok());
    EXPECT_TRUE((co_await conn->Write(Bytes("yo"))).ok());
    EXPECT_EQ(co_await ReadN(*b, expected.size()), expected);

    (void)co_await b->Write(Bytes(reply));
    EXPECT_EQ(co_await ReadN(*conn, 5), "hello");
    std::vector<uint8_t> buf(16);
    auto end = co_await conn->ReadSome(buf);
    EXPECT_TRUE(end.error().Is(adapter::ErrEOF()));
    EXPECT_TRUE((co_await conn->CloseWrite()).ok());
    EXPECT_EQ(co_await ReadN(*b, 6), end_frame);
    conn->Close();
  }());
  EXPECT_EQ(ParseMetadata(bad_status).error().message(), "mux: unknown status 9");
  EXPECT_EQ(ParseMetadata(short_meta).error().message(), "mux: short metadata");
}

}  // namespace
}  // namespace tarvex::common::muxcool
