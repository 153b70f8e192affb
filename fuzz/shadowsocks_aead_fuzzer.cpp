// Plays an arbitrary Shadowsocks server against the client streams and packet connections.
// The first byte picks the method; with its top bit set the rest is made into a well-sealed
// legacy AEAD server stream (salt, then chunks whose lengths and contents the input gives), so
// the chunk reader is reached past authentication; otherwise the rest is sent raw. The rest is
// also read back as one datagram from the server.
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
#include "tarvex/outbound/shadowsocks/cipher.h"
#include "tarvex/outbound/shadowsocks/method.h"

namespace asio = boost::asio;
using namespace tarvex;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const char* const kMethods[] = {
    "aes-128-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-chacha20-poly1305",
    "aes-256-cfb",
    "rc4-md5",
    "none",
};
const char* const kPSK16 = "AAECAwQFBgcICQoLDA0ODw==";
const char* const kPSK32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A legacy aes-128-gcm server stream for the password "pw": salt, then for each input record
// (two length bytes, then up to that many bytes) a sealed length and a sealed payload.
std::vector<uint8_t> SealedStream(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(16, 7);
  auto cipher = outbound::shadowsocks::NewAEAD(
      outbound::shadowsocks::AEADKind::kAES128GCM,
      outbound::shadowsocks::HKDFSubkey(outbound::shadowsocks::PasswordToKey("pw", 16), out));
  uint8_t nonce[12] = {};
  auto seal = [&](std::span<const uint8_t> plain) {
    size_t at = out.size();
    out.resize(at + plain.size() + outbound::shadowsocks::kTagSize);
    cipher->Seal(nonce, plain, out.data() + at);
    for (auto& b : nonce) {
      if (++b != 0) break;
    }
  };
  while (in.size() >= 2) {
    size_t claimed = size_t{in[0]} << 8 | in[1];
    in = in.subspan(2);
    size_t n = std::min(claimed & 0x3FFF, in.size());
    uint8_t len[2] = {static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed)};
    seal(len);
    seal(in.first(n));
    in = in.subspan(n);
  }
  return out;
}

// One datagram, then the end.
class OneDatagram final : public adapter::Stream {
 public:
  OneDatagram(adapter::Executor ex, std::vector<uint8_t> d) : ex_(ex), d_(std::move(d)) {}
  adapter::Executor GetExecutor() override { return ex_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (done_) co_return adapter::ErrEOF();
    done_ = true;
    size_t n = std::min(buf.size(), d_.size());
    std::copy_n(d_.begin(), n, buf.begin());
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t>) override { co_return Ok(); }
  void Close() override {}

 private:
  adapter::Executor ex_;
  std::vector<uint8_t> d_;
  bool done_ = false;
};

asio::awaitable<void> Drive(outbound::shadowsocks::MethodPtr method, std::vector<uint8_t> server) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = adapter::MakePipe(ex, 1 << 20);
  auto conn = method->DialEarlyConn(a, Destination("target.test", 80));
  Check((co_await conn->Write(std::span<const uint8_t>())).ok());
  auto serve = [](adapter::StreamPtr s, std::vector<uint8_t> bytes) -> asio::awaitable<void> {
    (void)co_await s->Write(bytes);
    (void)co_await s->CloseWrite();
    std::vector<uint8_t> buf(4096);
    while ((co_await s->ReadSome(buf)).ok()) {
    }
    s->Close();
  };
  asio::co_spawn(ex, serve(b, server), asio::detached);
  std::vector<uint8_t> buf(100);
  for (;;) {
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) break;
    Check(*n > 0 && *n <= buf.size());
  }
  conn->Close();

  auto packets = method->DialPacketConn(std::make_shared<OneDatagram>(ex, server));
  auto got = co_await packets->ReadFrom(buf);
  Check(!got.ok() || got->first <= buf.size());
  packets->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string name = kMethods[(mode & 0x7f) % std::size(kMethods)];
  std::string password = name == "2022-blake3-aes-128-gcm"         ? kPSK16
                         : name.compare(0, 11, "2022-blake3") == 0 ? kPSK32
                                                                   : "pw";
  std::vector<uint8_t> server(rest.begin(), rest.end());
  if (mode & 0x80) {
    name = "aes-128-gcm";
    password = "pw";
    server = SealedStream(rest);
  }
  auto method = outbound::shadowsocks::CreateMethod(Context(), name, password);
  Check(method.ok());
  asio::io_context io;
  auto done = asio::co_spawn(io, Drive(*method, std::move(server)), asio::use_future);
  io.run();
  done.get();
  return 0;
}
