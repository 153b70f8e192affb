// Feeds arbitrary bytes, after the client preface, as a client's connection to an HTTP/2 server
// session. Each request is answered (head, a little body, trailers) and its body read, so the
// frames reach the stream code and the writers, not only the frame parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/http2/http2.h"

namespace asio = boost::asio;
namespace adapter = tarvex::adapter;
namespace h2 = tarvex::common::http2;

namespace {

asio::awaitable<void> Feed(adapter::StreamPtr client, std::vector<uint8_t> input) {
  (void)co_await client->Write(input);
  (void)co_await client->CloseWrite();
  std::vector<uint8_t> sink(64 * 1024);
  for (;;) {
    auto n = co_await client->ReadSome(sink);
    if (!n.ok()) break;
  }
}

asio::awaitable<void> Handle(h2::StreamPtr stream) {
  h2::Response response;
  response.status = 200;
  response.headers.push_back(h2::Header{"x-path", stream->request().path});
  (void)co_await stream->Respond(std::move(response));
  static const uint8_t kBody[] = {'o', 'k'};
  (void)co_await stream->Write(kBody);
  std::vector<uint8_t> buf(4096);
  size_t total = 0;
  while (total < (256 << 10)) {
    auto n = co_await stream->ReadSome(buf);
    if (!n.ok()) break;
    total += *n;
  }
  h2::Headers trailers;
  trailers.push_back(h2::Header{"x-read", std::to_string(total)});
  (void)co_await stream->CloseWriteWithTrailers(std::move(trailers));
}

asio::awaitable<void> Serve(std::shared_ptr<h2::ServerSession> session) {
  (void)co_await session->Serve();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::vector<uint8_t> input(h2::kClientPreface.begin(), h2::kClientPreface.end());
  input.insert(input.end(), data, data + size);
  asio::io_context io;
  auto [client, server] = adapter::MakePipe(io.get_executor(), 1 << 20);
  h2::SessionOptions options;
  options.max_header_list_size = 4096;
  options.max_concurrent_streams = 16;
  options.stream_window = 1 << 16;
  options.connection_window = 1 << 18;
  auto session = h2::ServerSession::New(server, &Handle, options).value();
  asio::co_spawn(io, Serve(session), asio::detached);
  asio::co_spawn(io, Feed(client, std::move(input)), asio::detached);
  io.run();
  return 0;
}
