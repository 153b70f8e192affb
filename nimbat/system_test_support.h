#pragma once

// Packets and devices for the system and mixed stack tests: ICMP echo messages, header
// edits, the three device kinds in memory, and a checksum check of written packets by tshark.

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nimbat/internal/lwip/packet_test_support.h"
#include "nimbat/internal/stack_test_support.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace nimbat::testing {

using internal::lwip::testing::Fold;
using internal::lwip::testing::Put16;
using internal::lwip::testing::SumBytes;
using internal::lwip::testing::WrapIp;

// A context whose connections run on `pool`.
inline tarvex::Context ContextWith(std::shared_ptr<tarvex::common::IoPool> pool) {
  auto registry = std::make_shared<tarvex::ServiceRegistry>();
  registry->Register<tarvex::common::IoPool>(std::move(pool));
  return tarvex::WithRegistry(tarvex::Context::Background(), registry);
}

// Recomputes the IPv4 header checksum after a test changed the header.
inline void FixIPv4Checksum(std::vector<uint8_t>& p) {
  size_t ihl = std::min(size_t(p[0] & 15) * 4, p.size());
  Put16(&p[10], 0);
  Put16(&p[10], static_cast<uint16_t>(~Fold(SumBytes({p.data(), ihl}))));
}

// An ICMP (IPv4) or ICMPv6 message of `type` and `code` with 8 bytes of body.
inline std::vector<uint8_t> Icmp(const tarvex::IPAddr& src, const tarvex::IPAddr& dst,
                                 uint8_t type, uint8_t code) {
  std::vector<uint8_t> l4 = {type, code, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  if (src.Is6()) return WrapIp(src, dst, 58, std::move(l4), 2);
  Put16(&l4[2], static_cast<uint16_t>(~Fold(SumBytes(l4))));
  return WrapIp(src, dst, 1, std::move(l4), 2, /*no_checksum=*/true);
}

// Whether the ICMP message of an IPv4 packet has a valid checksum.
inline bool IcmpChecksumOk(std::span<const uint8_t> p) {
  size_t ihl = size_t(p[0] & 15) * 4;
  return Fold(SumBytes(p.subspan(ihl))) == 0xFFFF;
}

// A plain device whose `Read` fails with the closed-connection error once closed, and whose
// first reads can be made to fail (`fail_reads`) or whose writes fail (`fail_writes`).
class ClosingTun : public MemoryTun {
 public:
  tarvex::Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (fail_reads > 0) {
      --fail_reads;
      return tarvex::Error::New("flaky device");
    }
    auto n = MemoryTun::Read(buffer);
    if (!n.ok()) return tarvex::ErrClosed();
    return n;
  }
  tarvex::Result<size_t> Write(std::span<const uint8_t> packet) override {
    ++writes_tried;
    if (fail_writes) return tarvex::Error::New("device full");
    return MemoryTun::Write(packet);
  }
  std::atomic<int> fail_reads{0};
  std::atomic<bool> fail_writes{false};
  std::atomic<int> writes_tried{0};
};

// A batching device: `BatchRead` takes up to `BatchSize` queued packets (at least one, waiting
// for it) into the buffers after the headroom; `BatchWrite` records each buffer whole and
// queues its packet (after the headroom) as written.
class BatchTun final : public ClosingTun, public LinuxTUN {
 public:
  BatchTun(int batch, int headroom, bool offload)
      : batch_(batch), headroom_(headroom), offload_(offload) {}

  tarvex::Result<int> BatchRead(std::span<const std::span<uint8_t>> buffers, int offset,
                                std::span<int> sizes) override {
    int count = 0;
    std::vector<uint8_t> packet(65535);
    while (count < static_cast<int>(buffers.size())) {
      if (count > 0 && !HasInput()) break;
      auto n = Read(packet);
      if (!n.ok()) {
        if (count > 0) break;
        return n.error();
      }
      std::memcpy(buffers[count].data() + offset, packet.data(), *n);
      sizes[count++] = static_cast<int>(*n);
    }
    return count;
  }
  int BatchSize() override { return batch_; }
  tarvex::Status BatchWrite(std::span<const std::span<uint8_t>> buffers, int offset) override {
    std::lock_guard lock(mu_);
    ++batch_writes_;
    for (auto b : buffers) {
      whole_.emplace_back(b.begin(), b.end());
      (void)MemoryTun::Write(b.subspan(offset));
    }
    return tarvex::Status();
  }
  int FrontHeadroom() override { return headroom_; }
  bool TXChecksumOffload() override { return offload_; }

  // Feeds every packet before the loop reads any, so that one batch takes them.
  void FeedAll(const std::vector<std::vector<uint8_t>>& packets) {
    std::lock_guard lock(input_mu_);
    for (const auto& p : packets) {
      ++queued_;
      Feed(p);
    }
  }
  tarvex::Result<size_t> Read(std::span<uint8_t> buffer) override {
    auto n = ClosingTun::Read(buffer);
    std::lock_guard lock(input_mu_);
    if (n.ok()) --queued_;
    return n;
  }
  bool HasInput() {
    std::lock_guard lock(input_mu_);
    return queued_ > 0;
  }
  int batch_writes() {
    std::lock_guard lock(mu_);
    return batch_writes_;
  }
  std::vector<std::vector<uint8_t>> whole() {
    std::lock_guard lock(mu_);
    return whole_;
  }

 private:
  const int batch_, headroom_;
  const bool offload_;
  std::mutex mu_;
  int batch_writes_ = 0;
  std::vector<std::vector<uint8_t>> whole_;
  std::mutex input_mu_;
  int queued_ = 0;
};

// A device that lends its packets; counts the releases.
class LendingTun final : public ClosingTun, public WinTun {
 public:
  tarvex::Result<LentPacket> ReadPacket() override {
    auto lent = std::make_shared<std::vector<uint8_t>>(65535);
    auto n = ClosingTun::Read(*lent);
    if (!n.ok()) return n.error();
    lent->resize(*n);
    LentPacket packet;
    packet.bytes = *lent;
    packet.release = [this, lent] { ++releases; };
    return packet;
  }
  std::atomic<int> releases{0};
};

// The packets as a pcap file of raw IP packets.
inline void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  for (const auto& p : packets) {
    u32(0);
    u32(0);
    u32(static_cast<uint32_t>(p.size()));
    u32(static_cast<uint32_t>(p.size()));
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }
}

// What tshark says of the packets' checksums: per packet, how many of its checksums it found
// good and how many bad; nothing when tshark could not be run.
struct ChecksumVerdict {
  int good = 0;
  int bad = 0;
};
inline std::vector<ChecksumVerdict> TsharkChecksums(const std::vector<std::vector<uint8_t>>& packets,
                                                const std::string& dir) {
  std::string pcap = dir + "/packets.pcap";
  WritePcap(pcap, packets);
  std::string command =
      "tshark -n -r " + pcap +
      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
      " -T fields -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status"
      " -e icmp.checksum.status -e icmpv6.checksum.status 2>/dev/null";
  std::vector<ChecksumVerdict> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string s(line);
    ChecksumVerdict verdict;
    // Status 1 is good, 0 bad, 2 not verified.
    size_t at = 0;
    while (at <= s.size()) {
      size_t end = s.find_first_of("\t\n,", at);
      if (end == std::string::npos) end = s.size();
      std::string field = s.substr(at, end - at);
      if (field == "1") ++verdict.good;
      if (field == "0") ++verdict.bad;
      at = end + 1;
    }
    lines.push_back(verdict);
  }
  if (pclose(pipe) != 0) lines.clear();
  return lines;
}

}  // namespace nimbat::testing
