// Plays an arbitrary proxy server against the SOCKS 4/4a/5 client (CONNECT and UDP ASSOCIATE)
// and the HTTP CONNECT client: the first byte picks the client and its settings, the rest is
// what the server sends before it closes. Also parses the rest as a SOCKS 5 UDP datagram.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvex/adapter/pipe.h"
#include "tarvex/outbound/http/client.h"
#include "tarvex/outbound/socks/client.h"

namespace asio = boost::asio;
using namespace tarvex;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every dial gets a pipe whose far end sends `reply` and then ends.
class ScriptDialer final : public adapter::Dialer {
 public:
  explicit ScriptDialer(std::vector<uint8_t> reply) : reply_(std::move(reply)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination) override {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
    auto serve = [](adapter::StreamPtr s, std::vector<uint8_t> reply) -> asio::awaitable<void> {
      (void)co_await s->Write(reply);
      (void)co_await s->CloseWrite();
      std::vector<uint8_t> buf(512);
      while ((co_await s->ReadSome(buf)).ok()) {
      }
      s->Close();
    };
    asio::co_spawn(b->GetExecutor(), serve(b, reply_), asio::detached);
    co_return a;
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("none");
  }

 private:
  std::vector<uint8_t> reply_;
};

asio::awaitable<void> Drive(adapter::Dialer& client, std::string network) {
  auto conn = co_await client.DialContext(Context(), network, Destination("target.test", 443));
  if (!conn.ok()) {
    Check(!conn.error().message().empty());
    co_return;
  }
  // Whatever came after the reply must read without fault.
  std::vector<uint8_t> buf(64);
  for (int i = 0; i < 64; ++i) {
    auto n = co_await (*conn)->ReadSome(buf);
    if (!n.ok()) break;
    Check(*n > 0 && *n <= buf.size());
  }
  (*conn)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> reply(data + 1, data + size);
  (void)outbound::socks::ParseSocks5UDPPacket(reply);

  auto dialer = std::make_shared<ScriptDialer>(reply);
  std::shared_ptr<adapter::Dialer> client;
  std::string network = "tcp";
  switch (mode % 5) {
    case 0:
      client = std::make_shared<outbound::socks::Client>(dialer, Destination("proxy.test", 1080),
                                                         outbound::socks::Version::kV4, "id", "");
      break;
    case 1:
      client = std::make_shared<outbound::socks::Client>(dialer, Destination("proxy.test", 1080),
                                                         outbound::socks::Version::kV4A, "", "");
      break;
    case 2:
    case 3:
      client = std::make_shared<outbound::socks::Client>(dialer, Destination("proxy.test", 1080),
                                                         outbound::socks::Version::kV5,
                                                         (mode & 8) ? "user" : "", "pass");
      if (mode % 5 == 3) network = "udp";
      break;
    default:
      client = std::make_shared<outbound::http::Client>(
          dialer, Destination("proxy.test", 3128), "u", "p", "",
          std::map<std::string, std::vector<std::string>>{});
      break;
  }
  asio::io_context io;
  auto done = asio::co_spawn(io, Drive(*client, network), asio::use_future);
  io.run();
  done.get();
  return 0;
}
