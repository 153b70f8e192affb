// The Internet checksum of the TUN package: its two partial-sum routines beside a plain loop of
// 16-bit words, from a bare header (20 bytes) to the largest IP packet (65535), in bytes per
// second; and the checksum reset of a rewritten 1500-byte IPv4 TCP packet (IP header, then the
// TCP segment from its pseudo-header sum), as the system stack does for every packet it
// rewrites.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "nimbat/internal/clashtcpip/checksum.h"
#include "nimbat/internal/clashtcpip/packet.h"

namespace clashtcpip = nimbat::internal::clashtcpip;

namespace {

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

uint32_t PlainLoop(std::span<const uint8_t> b) {
  uint32_t s = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) s += (uint32_t{b[i]} << 8) | b[i + 1];
  if (i < b.size()) s += uint32_t{b[i]} << 8;
  return s;
}

template <uint32_t (*kSum)(std::span<const uint8_t>)>
void BM_Sum(benchmark::State& state) {
  const std::vector<uint8_t> bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    uint32_t s = kSum(bytes);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void SumSizes(benchmark::internal::Benchmark* b) {
  for (int n : {20, 40, 1500, 9000, 65535}) b->Arg(n);
}

BENCHMARK(BM_Sum<PlainLoop>)->Name("PlainLoop")->Apply(SumSizes);
BENCHMARK(BM_Sum<clashtcpip::SumCompat>)->Name("SumCompat")->Apply(SumSizes);
BENCHMARK(BM_Sum<clashtcpip::SumAVX2>)->Name("SumAVX2")->Apply(SumSizes);

void BM_ResetChecksumTCP1500(benchmark::State& state) {
  std::vector<uint8_t> packet = RandomBytes(1500);
  packet[0] = 0x45;
  packet[9] = clashtcpip::kProtocolTCP;
  clashtcpip::IPv4Packet ip(packet);
  ip.SetTotalLength(1500);
  clashtcpip::TCPPacket tcp(ip.Payload());
  uint16_t port = 10000;
  for (auto _ : state) {
    // The rewrite of a NAT step: new destination and port, then both checksums.
    ip.SetDestinationIP(tarvex::IPAddr::V4(172, 19, 0, 1));
    tcp.SetDestinationPort(port++);
    ip.ResetChecksum();
    tcp.ResetChecksum(ip.PseudoSum());
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_ResetChecksumTCP1500);

}  // namespace
