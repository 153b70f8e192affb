// Feeds arbitrary bytes as a client's connection to the trojan server service: the key, the
// request, datagram frames, the multiplexed session's frames and its stream headers. The user
// is "a" (the seeds carry its key); streams and datagrams are echoed, and what is not a request
// goes to a fallback that drains it, so answers go through the writers too.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/transport/trojan/service.h"

namespace asio = boost::asio;
namespace adapter = tarvex::adapter;
namespace trojan = tarvex::transport::trojan;
using tarvex::Status;

namespace {

asio::awaitable<void> Drain(adapter::StreamPtr conn, bool echo) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) break;
    if (echo && !(co_await conn->Write(std::span(buf.data(), n.value()))).ok()) break;
  }
  conn->Close();
}

class Echo final : public adapter::UpstreamHandlerAdapter {
 public:
  asio::awaitable<Status> NewConnection(tarvex::Context, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata) override {
    co_await Drain(conn, true);
    co_return tarvex::Ok();
  }
  asio::awaitable<Status> NewPacketConnection(tarvex::Context, adapter::PacketConnPtr conn,
                                              adapter::ConnectionMetadata) override {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto got = co_await conn->ReadFrom(buf);
      if (!got.ok()) break;
      auto packet = std::span<const uint8_t>(buf.data(), got.value().first);
      if (!(co_await conn->WriteTo(packet, got.value().second)).ok()) break;
    }
    conn->Close();
    co_return tarvex::Ok();
  }
  void NewError(const tarvex::Context&, const tarvex::Error&) override {}
};

class Sink final : public trojan::FallbackHandler {
 public:
  asio::awaitable<Status> NewConnection(tarvex::Context, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata) override {
    co_await Drain(conn, false);
    co_return tarvex::Ok();
  }
};

asio::awaitable<void> Feed(adapter::StreamPtr client, std::vector<uint8_t> input) {
  (void)co_await client->Write(input);
  (void)co_await client->CloseWrite();
  std::vector<uint8_t> sink(64 * 1024);
  for (;;) {
    auto n = co_await client->ReadSome(sink);
    if (!n.ok()) break;
  }
}

asio::awaitable<void> Serve(std::shared_ptr<trojan::Service<int>> service,
                            adapter::StreamPtr conn) {
  adapter::ConnectionMetadata metadata;
  (void)co_await service->NewConnection(tarvex::Context(), conn, std::move(metadata));
  conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  std::vector<uint8_t> input(data, data + size);
  // Without a fallback on odd first bytes, so that both refusal paths are reached.
  std::shared_ptr<trojan::FallbackHandler> fallback;
  if (data[0] % 2 == 0) fallback = std::make_shared<Sink>();
  auto service = std::make_shared<trojan::Service<int>>(std::make_shared<Echo>(), fallback);
  (void)service->UpdateUsers({0}, {"a"});

  asio::io_context io;
  auto [client, server] = adapter::MakePipe(io.get_executor(), 1 << 20);
  asio::co_spawn(io, Feed(client, std::move(input)), asio::detached);
  asio::co_spawn(io, Serve(service, server), asio::detached);
  // Every path ends once the input is used up; the bound only keeps a fault from hanging.
  io.run_for(std::chrono::seconds(10));
  client->Close();
  server->Close();
  io.restart();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
