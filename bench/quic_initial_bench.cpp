// Cost of sniffing one QUIC client Initial: key derivation, unprotection, frame parsing and
// the ClientHello parse, alone and together.
#include <benchmark/benchmark.h>

#include "tarvex/common/ja3/client_hello.h"
#include "tarvex/common/ja3/hello_builder.h"
#include "tarvex/common/sniff/quicinitial/quic_initial.h"

namespace q = tarvex::common::sniff::quicinitial;

namespace {

// Returns the bare handshake message; callers add the framing they need, a CRYPTO frame or a TLS
// record. Extension 16 shows the nested lengths: a two-byte list length of 3, then a one-byte
// length of 2 and "h3".
std::vector<uint8_t> Hello() {
  tarvex::common::ja3::HelloBuilder b;
  b.ServerName("www.example.com")
      .SupportedGroups({0x4a4a, 29, 23, 24, 25})
      .SignatureAlgorithms({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601})
      .SupportedVersions({0x3a3a, 0x0304})
      .Extension(16, {0, 3, 2, 'h', '3'})
      .Extension(51, std::vector<uint8_t>(38, 1))
      .Extension(57, std::vector<uint8_t>(60, 2));
  return b.Handshake();
}

// A 1200-byte version 1 Initial: one CRYPTO frame, then PADDING.
std::vector<uint8_t> Packet() {
  std::vector<uint8_t> hello = Hello();
  // Frame type, offset 0, then the length as a two-byte QUIC integer, marked by the 0x40 bit. A
  // hello of 300 bytes (0x012c) would give 0x41 0x2c.
  std::vector<uint8_t> payload = {q::kFrameCrypto, 0,
                                  static_cast<uint8_t>(0x40 | hello.size() >> 8),
                                  static_cast<uint8_t>(hello.size())};
  payload.insert(payload.end(), hello.begin(), hello.end());
  // Leaves 1162 bytes once header, packet number and tag are taken off 1200. The header's share
  // depends on the connection ID's length, so a different `dcid` needs a new sum. A hello over
  // 1158 bytes would be cut here.
  payload.resize(1200 - 18 - 4 - 16, q::kFramePadding);
  q::InitialSpec spec;
  spec.dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  spec.payload = payload;
  return *q::SealInitial(spec);
}

void BM_SniffInitial(benchmark::State& state) {
  const std::vector<uint8_t> packet = Packet();
  for (auto _ : state) {
    // Fresh in each pass, so no result carries over from the pass before.
    q::Metadata md;
    auto s = q::QUICClientHello(packet, md);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * packet.size());
}
BENCHMARK(BM_SniffInitial);

void BM_DeriveClientInitialKeys(benchmark::State& state) {
  const std::vector<uint8_t> dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  for (auto _ : state) benchmark::DoNotOptimize(q::DeriveClientInitialKeys(q::kVersion1, dcid));
}
BENCHMARK(BM_DeriveClientInitialKeys);

void BM_OpenInitial(benchmark::State& state) {
  const std::vector<uint8_t> packet = Packet();
  for (auto _ : state) benchmark::DoNotOptimize(q::OpenInitial(packet));
}
BENCHMARK(BM_OpenInitial);

void BM_ParseClientHello(benchmark::State& state) {
  std::vector<uint8_t> hs = Hello();
  // The parser is handed a whole TLS record, so the handshake gets its five-byte header: type 22,
  // version 3.3 and a big-endian length.
  std::vector<uint8_t> record = {22, 3, 3, static_cast<uint8_t>(hs.size() >> 8),
                                 static_cast<uint8_t>(hs.size())};
  record.insert(record.end(), hs.begin(), hs.end());
  for (auto _ : state) {
    tarvex::common::ja3::ClientHello hello;
    benchmark::DoNotOptimize(tarvex::common::ja3::Compute(record, &hello));
  }
}
BENCHMARK(BM_ParseClientHello);

}  // namespace
