// Feeds arbitrary bytes to the dns outbound's readers: as a client's stream (length-prefixed
// queries, ended by the client) and as a client's datagrams (the input cut by 2-byte length
// prefixes, then the whole input as one more datagram). The router echoes each query back as
// its answer, so odd messages also go through the packer and the truncation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/outbound/dns/dns.h"

namespace asio = boost::asio;
namespace adapter = tarvex::adapter;

namespace {

class EchoRouter final : public tarvex::common::dialer::testing::FakeRouter {
 public:
  asio::awaitable<tarvex::Result<adapter::DNSMessagePtr>> Exchange(
      tarvex::Context, adapter::DNSMessagePtr query) override {
    auto answer = std::make_shared<tarvex::dns::message::Message>(*query);
    answer->qr = true;
    co_return answer;
  }
};

// Hands out the queued datagrams, then fails as a closed connection would.
class QueuePacketConn final : public adapter::PacketConn {
 public:
  QueuePacketConn(asio::io_context& ioc, std::deque<std::vector<uint8_t>> datagrams)
      : executor_(ioc.get_executor()), datagrams_(std::move(datagrams)) {}

  adapter::Executor GetExecutor() override { return executor_; }
  asio::awaitable<tarvex::Result<std::pair<size_t, tarvex::Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    if (datagrams_.empty()) co_return adapter::ErrEOF();
    std::vector<uint8_t> next = std::move(datagrams_.front());
    datagrams_.pop_front();
    const size_t n = std::min(next.size(), buf.size());
    std::copy_n(next.begin(), n, buf.begin());
    co_return std::pair<size_t, tarvex::Destination>(n, tarvex::Destination("client.test", 1));
  }
  asio::awaitable<tarvex::Status> WriteTo(std::span<const uint8_t> packet,
                                          const tarvex::Destination&) override {
    // An answer datagram never exceeds what a client could have announced.
    if (packet.size() > 0xffff) __builtin_trap();
    co_return tarvex::Ok();
  }
  void Close() override {}

 private:
  adapter::Executor executor_;
  std::deque<std::vector<uint8_t>> datagrams_;
};

void ServeStream(std::span<const uint8_t> in) {
  asio::io_context ioc;
  EchoRouter router;
  tarvex::outbound::dns::DNS outbound(&router, "dns-out");
  auto [client, server] = adapter::MakePipe(ioc.get_executor());
  std::vector<uint8_t> input(in.begin(), in.end());
  asio::co_spawn(ioc, outbound.NewConnection(tarvex::Context(), server, {}), asio::detached);
  auto feed = [](adapter::StreamPtr c, std::vector<uint8_t> bytes) -> asio::awaitable<void> {
    if (!bytes.empty()) (void)co_await c->Write(bytes);
    (void)co_await c->CloseWrite();
  };
  asio::co_spawn(ioc, feed(client, std::move(input)), asio::detached);
  // Answers are drained so that the outbound's writers never wait on a full pipe.
  auto drain = [](adapter::StreamPtr c) -> asio::awaitable<void> {
    uint8_t buf[4096];
    size_t frame_left = 0;
    std::vector<uint8_t> header;
    for (;;) {
      auto n = co_await c->ReadSome(buf);
      if (!n.ok()) co_return;
      for (size_t i = 0; i < *n; ++i) {
        if (frame_left > 0) {
          --frame_left;
          continue;
        }
        header.push_back(buf[i]);
        if (header.size() == 2) {
          frame_left = (size_t{header[0]} << 8) | header[1];
          // Every frame holds a message within the 16 KiB answer buffer.
          if (frame_left == 0 || frame_left > tarvex::outbound::dns::DNS::kMaxStreamMessage) {
            __builtin_trap();
          }
          header.clear();
        }
      }
    }
  };
  asio::co_spawn(ioc, drain(client), asio::detached);
  ioc.run_for(std::chrono::seconds(5));
  client->Close();
  ioc.restart();
  ioc.run_for(std::chrono::seconds(1));
}

void ServeDatagrams(std::span<const uint8_t> in) {
  std::deque<std::vector<uint8_t>> datagrams;
  size_t at = 0;
  while (at + 2 <= in.size()) {
    const size_t len = (size_t{in[at]} << 8) | in[at + 1];
    at += 2;
    const size_t take = std::min(len, in.size() - at);
    datagrams.emplace_back(in.begin() + at, in.begin() + at + take);
    at += take;
  }
  datagrams.emplace_back(in.begin(), in.end());
  asio::io_context ioc;
  EchoRouter router;
  tarvex::outbound::dns::DNS outbound(&router, "dns-out");
  auto conn = std::make_shared<QueuePacketConn>(ioc, std::move(datagrams));
  asio::co_spawn(ioc, outbound.NewPacketConnection(tarvex::Context(), conn, {}), asio::detached);
  ioc.run_for(std::chrono::seconds(5));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 17) return 0;
  std::span<const uint8_t> in(data, size);
  ServeStream(in);
  ServeDatagrams(in);
  return 0;
}
