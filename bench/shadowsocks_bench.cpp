// Throughput of the Shadowsocks cipher work: sealing and opening one largest legacy chunk
// (0x3FFF bytes, plus its 2-byte length record) per iteration, and the whole client stream
// over an in-memory pipe (write on the client side, the server's sealed chunks read back).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "tarvex/adapter/pipe.h"
#include "tarvex/outbound/shadowsocks/cipher.h"
#include "tarvex/outbound/shadowsocks/method.h"

namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::outbound::shadowsocks;

namespace {

// Measures the cipher objects alone, sealing or opening one record per iteration with a constant
// key and nonce, and then a complete client stream. The cipher benchmarks take the algorithm from
// their argument and size key and nonce to match it. The stream benchmark runs its timed loop
// inside a coroutine, while a second coroutine on the same io_context empties the far end of the
// pipe.
constexpr size_t kChunk = 0x3FFF;

void BM_SealChunk(benchmark::State& state) {
  auto kind = static_cast<AEADKind>(state.range(0));
  std::vector<uint8_t> key(AEADKeySize(kind), 1);
  auto cipher = NewAEAD(kind, key);
  std::vector<uint8_t> nonce(AEADNonceSize(kind), 0);
  // The output needs kTagSize bytes beyond the plaintext for the authentication tag.
  std::vector<uint8_t> plain(kChunk, 7), out(kChunk + kTagSize);
  uint8_t len[2 + kTagSize];
  for (auto _ : state) {
    // Sealed in place: the two length bytes are the input, and the output starts at the same
    // address.
    cipher->Seal(nonce.data(), std::span(len, 2), len);
    cipher->Seal(nonce.data(), plain, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Only payload bytes are counted; the length record and both tags add time but no throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_OpenChunk(benchmark::State& state) {
  auto kind = static_cast<AEADKind>(state.range(0));
  std::vector<uint8_t> key(AEADKeySize(kind), 1);
  auto cipher = NewAEAD(kind, key);
  std::vector<uint8_t> nonce(AEADNonceSize(kind), 0);
  std::vector<uint8_t> plain(kChunk, 7), sealed(kChunk + kTagSize), out(kChunk);
  // Sealed once, before timing starts. Opening must use the same key and nonce, or authentication
  // fails.
  cipher->Seal(nonce.data(), plain, sealed.data());
  for (auto _ : state) {
    bool ok = cipher->Open(nonce.data(), sealed, out.data());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// One length record: the fixed cost of a record, which every chunk pays once more.
void BM_OpenLengthRecord(benchmark::State& state) {
  auto kind = static_cast<AEADKind>(state.range(0));
  std::vector<uint8_t> key(AEADKeySize(kind), 1);
  auto cipher = NewAEAD(kind, key);
  std::vector<uint8_t> nonce(AEADNonceSize(kind), 0);
  // The two bytes spell 0x3FFF, the 16,383-byte chunk size, with the high byte first.
  uint8_t plain[2] = {0x3F, 0xFF}, sealed[2 + kTagSize], out[2];
  cipher->Seal(nonce.data(), plain, sealed);
  for (auto _ : state) {
    bool ok = cipher->Open(nonce.data(), sealed, out);
    benchmark::DoNotOptimize(ok);
  }
  // Reported as records per second, since a rate in bytes would say little for a two-byte payload.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Expands to a chain of Arg calls that starts without an arrow, so it has to follow "->". The
// benchmarks cast each integer back to AEADKind.
#define KINDS                                              \
  Arg(static_cast<int>(AEADKind::kAES128GCM))              \
      ->Arg(static_cast<int>(AEADKind::kAES256GCM))        \
      ->Arg(static_cast<int>(AEADKind::kChaCha20Poly1305)) \
      ->Arg(static_cast<int>(AEADKind::kXChaCha20Poly1305))
BENCHMARK(BM_SealChunk)->KINDS;
BENCHMARK(BM_OpenChunk)->KINDS;
BENCHMARK(BM_OpenLengthRecord)->KINDS;

// The client stream writing 1 MiB per iteration through a pipe that a reader drains.
void BM_ClientStreamWrite(benchmark::State& state) {
  const char* names[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                         "2022-blake3-aes-128-gcm"};
  // Only the last name starts with '2', and that character selects the other password string when
  // the method is created.
  std::string name = names[state.range(0)];
  auto method =
      CreateMethod(Context(), name, name[0] == '2' ? "AAECAwQFBgcICQoLDA0ODw==" : "bench").value();
  state.SetLabel(name);
  asio::io_context io;
  std::vector<uint8_t> payload(1 << 20, 3);
  // Captures locals by reference, which works because io.run finishes the coroutine before this
  // function returns.
  auto run = [&]() -> asio::awaitable<void> {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
    auto conn = method->DialEarlyConn(a, Destination("bench.test", 80));
    // Takes the stream by value, so the coroutine's own frame keeps the pointer; it discards data
    // until a read fails.
    auto drain = [](adapter::StreamPtr s) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(1 << 16);
      while ((co_await s->ReadSome(buf)).ok()) {
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, drain(b), asio::detached);
    for (auto _ : state) {
      (void)co_await conn->Write(payload);
    }
    // Closing both ends makes the drain's pending read fail and its coroutine finish; otherwise
    // io.run could keep waiting for it.
    conn->Close();
    b->Close();
  };
  // This only queues the coroutine. io.run executes it on this thread, so get must come
  // afterwards; it also rethrows any exception from the coroutine.
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  done.get();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
// The range includes both ends, giving 0 to 3, one index for each of the four names.
BENCHMARK(BM_ClientStreamWrite)->DenseRange(0, 3);

}  // namespace
