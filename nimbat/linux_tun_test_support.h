#pragma once

// Linux TUN devices for the stacks' end-to-end tests and benchmarks, run in a network
// namespace of their own, opened by name (no packet information); `Close` ends a blocked read.
//
// `LinuxTunDevice` moves plain packets of at most the MTU and is read by the user-space stack
// through a link endpoint of its own. `LinuxOffloadTunDevice` is a `LinuxTUN` with the
// kernel's offloads on: every packet is preceded by a virtio-net header, TCP checksums are left
// to the kernel, and TCP segments of up to 64 KiB (TSO/GSO) pass through whole.

#include <endian.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "nimbat/internal/clashtcpip/checksum.h"
#include "nimbat/internal/clashtcpip/packet.h"
#include "nimbat/stack.h"
#include "tarvex/common/errors.h"

namespace nimbat::testing {

// The descriptor of the TUN device `name` opened with the interface flags `flags` (IFF_*) and
// the file flags `open_flags`.
inline tarvex::Result<int> OpenTunDescriptor(const char* name, short flags, int open_flags) {
  int fd = ::open("/dev/net/tun", open_flags);
  if (fd < 0) return tarvex::Error::New("open /dev/net/tun: " + std::string(strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return tarvex::Error::New("TUNSETIFF: " + std::string(strerror(errno)));
  }
  return fd;
}

// The virtio-net header before each packet of a device opened with IFF_VNET_HDR (the C
// header that declares it cannot be read as C++); the 16-bit fields are little-endian.
struct VirtioNetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VirtioNetHeader) == 10);
// `flags`: the checksum from `csum_start` on is still to be completed into `csum_offset`.
inline constexpr uint8_t kNeedsChecksum = 1;
// `gso_type`: a packet of its own, not a segment to be cut.
inline constexpr uint8_t kNoSegmentation = 0;

// A TUN descriptor and the eventfd that ends waits on it, both closed with it.
class TunDescriptors {
 public:
  explicit TunDescriptors(int fd) : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC)) {}
  ~TunDescriptors() {
    ::close(fd_);
    ::close(stop_);
  }
  TunDescriptors(const TunDescriptors&) = delete;
  TunDescriptors& operator=(const TunDescriptors&) = delete;

  int fd() const { return fd_; }
  // Ends every wait, those under way and those to come.
  void Stop() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof(one));
  }
  // Waits until the device has a packet; closed once stopped.
  tarvex::Status WaitReadable() const {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return tarvex::Error::New("poll: " + std::string(strerror(errno)));
      }
      if (fds[1].revents != 0) return tarvex::ErrClosed();
      if (fds[0].revents != 0) return tarvex::Status();
    }
  }

 private:
  const int fd_;
  const int stop_;
};

class LinuxTunDevice final : public GVisorTun, public std::enable_shared_from_this<LinuxTunDevice> {
 public:
  static tarvex::Result<std::shared_ptr<LinuxTunDevice>> Open(const char* name, uint32_t mtu) {
    auto fd = OpenTunDescriptor(name, IFF_TUN | IFF_NO_PI, O_RDWR | O_CLOEXEC);
    if (!fd.ok()) return fd.error();
    return std::shared_ptr<LinuxTunDevice>(new LinuxTunDevice(*fd, mtu));
  }
  tarvex::Status Close() override {
    io_.Stop();
    return tarvex::Status();
  }
  tarvex::Result<size_t> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      if (auto s = io_.WaitReadable(); !s.ok()) return s.error();
      ssize_t n = ::read(io_.fd(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return tarvex::Error::New("read tun: " + std::string(strerror(errno)));
      return static_cast<size_t>(n);
    }
  }
  tarvex::Result<size_t> Write(std::span<const uint8_t> packet) override {
    ssize_t n = ::write(io_.fd(), packet.data(), packet.size());
    if (n < 0) return tarvex::Error::New("write tun: " + std::string(strerror(errno)));
    return static_cast<size_t>(n);
  }
  tarvex::Status WriteVectorised(PacketPieces packet) override {
    iovec iov[16];
    size_t count = std::min<size_t>(packet.size(), 16);
    for (size_t i = 0; i < count; ++i) {
      iov[i] = {const_cast<uint8_t*>(packet[i].data()), packet[i].size()};
    }
    if (::writev(io_.fd(), iov, static_cast<int>(count)) < 0) {
      return tarvex::Error::New("write tun: " + std::string(strerror(errno)));
    }
    return tarvex::Status();
  }
  tarvex::Result<std::shared_ptr<LinkEndpoint>> NewEndpoint() override {
    return NewTunEndpoint(shared_from_this(), mtu_);
  }

 private:
  LinuxTunDevice(int fd, uint32_t mtu) : io_(fd), mtu_(mtu) {}
  TunDescriptors io_;
  uint32_t mtu_;
};

// A TUN device opened with IFF_VNET_HDR and the checksum and TCP segmentation offloads
// (TUN_F_CSUM, TUN_F_TSO4, TUN_F_TSO6, TUN_F_TSO_ECN): the kernel hands over TCP segments of
// up to 64 KiB with a partial checksum (the TCP checksum field holding the pseudo-header sum,
// uncomplemented) and takes such segments back, cutting them to the MTU itself, so one read
// and one write move up to 64 KiB.
//
// The virtio-net header of each packet lives in the `FrontHeadroom` bytes before it. A read
// keeps TCP checksums partial and completes every other one, so that a UDP datagram reaches
// its reader checked; a write (`Write` and `BatchWrite` take the packet after the headroom, as
// the system stack hands them over) gives every unfragmented TCP and UDP packet to the kernel
// with its pseudo-header sum for the kernel to complete, which makes a checksum left zero
// right. `WriteVectorised` takes plain packets with complete checksums.
class LinuxOffloadTunDevice final : public LinuxTUN {
 public:
  static constexpr int kHeaderLen = sizeof(VirtioNetHeader);

  static tarvex::Result<std::shared_ptr<LinuxOffloadTunDevice>> Open(const char* name, int batch) {
    auto fd = OpenTunDescriptor(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR,
                                O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (!fd.ok()) return fd.error();
    int header_len = kHeaderLen;
    unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(*fd, TUNSETVNETHDRSZ, &header_len) != 0 ||
        ::ioctl(*fd, TUNSETOFFLOAD, offloads) != 0) {
      auto error = tarvex::Error::New("tun offload: " + std::string(strerror(errno)));
      ::close(*fd);
      return error;
    }
    return std::shared_ptr<LinuxOffloadTunDevice>(new LinuxOffloadTunDevice(*fd, batch));
  }
  tarvex::Status Close() override {
    io_.Stop();
    return tarvex::Status();
  }

  // One packet, its checksum completed; a segment longer than `buffer` is cut.
  tarvex::Result<size_t> Read(std::span<uint8_t> buffer) override {
    VirtioNetHeader header{};
    for (;;) {
      if (auto s = io_.WaitReadable(); !s.ok()) return s.error();
      iovec iov[2] = {{&header, kHeaderLen}, {buffer.data(), buffer.size()}};
      ssize_t n = ::readv(io_.fd(), iov, 2);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return tarvex::Error::New("read tun: " + std::string(strerror(errno)));
      if (n < kHeaderLen) continue;
      auto packet = buffer.first(std::min<size_t>(n - kHeaderLen, buffer.size()));
      CompleteChecksum(header, packet);
      return packet.size();
    }
  }
  tarvex::Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (packet.size() < static_cast<size_t>(kHeaderLen)) {
      return tarvex::Error::New("write tun: no room for the offload header");
    }
    // The stack's reply writers build their packets in buffers of their own, after the
    // headroom.
    std::span<uint8_t> whole(const_cast<uint8_t*>(packet.data()), packet.size());
    if (auto s = WriteOne(whole.data(), whole.subspan(kHeaderLen)); !s.ok()) return s.error();
    return packet.size() - kHeaderLen;
  }
  tarvex::Status WriteVectorised(PacketPieces packet) override {
    VirtioNetHeader header{};
    iovec iov[17];
    iov[0] = {&header, kHeaderLen};
    size_t count = std::min<size_t>(packet.size(), 16);
    for (size_t i = 0; i < count; ++i) {
      iov[i + 1] = {const_cast<uint8_t*>(packet[i].data()), packet[i].size()};
    }
    if (::writev(io_.fd(), iov, static_cast<int>(count + 1)) < 0) {
      return tarvex::Error::New("write tun: " + std::string(strerror(errno)));
    }
    return tarvex::Status();
  }

  // The first read waits for a packet; the rest take what is already queued.
  tarvex::Result<int> BatchRead(std::span<const std::span<uint8_t>> buffers, int offset,
                                std::span<int> sizes) override {
    if (offset < kHeaderLen) return tarvex::Error::New("read tun: headroom too small");
    int count = 0;
    while (count < static_cast<int>(std::min(buffers.size(), sizes.size()))) {
      if (count == 0) {
        if (auto s = io_.WaitReadable(); !s.ok()) return s.error();
      }
      uint8_t* at = buffers[count].data() + offset - kHeaderLen;
      ssize_t n = ::read(io_.fd(), at, buffers[count].size() - offset + kHeaderLen);
      if (n < 0) {
        if (count > 0) break;
        if (errno == EAGAIN || errno == EINTR) continue;
        return tarvex::Error::New("read tun: " + std::string(strerror(errno)));
      }
      if (n < kHeaderLen) continue;
      VirtioNetHeader header;
      std::memcpy(&header, at, kHeaderLen);
      std::span<uint8_t> packet(at + kHeaderLen, n - kHeaderLen);
      auto transport = TransportOf(packet);
      // A TCP checksum stays partial: the stack's rewrite leaves it to the device.
      if (!transport || transport->checksum_at != 16) {
        CompleteChecksum(header, packet);
        std::memcpy(at, &header, kHeaderLen);
      }
      sizes[count++] = static_cast<int>(packet.size());
    }
    return count;
  }
  int BatchSize() override { return batch_; }
  tarvex::Status BatchWrite(std::span<const std::span<uint8_t>> buffers, int offset) override {
    if (offset < kHeaderLen) return tarvex::Error::New("write tun: headroom too small");
    tarvex::Status status;
    for (auto buffer : buffers) {
      auto s = WriteOne(buffer.data() + offset - kHeaderLen, buffer.subspan(offset));
      if (!s.ok() && status.ok()) status = s;
    }
    return status;
  }
  int FrontHeadroom() override { return kHeaderLen; }
  bool TXChecksumOffload() override { return true; }

 private:
  struct Transport {
    size_t start;        // the transport header's offset in the packet
    size_t checksum_at;  // the checksum's offset in the transport header
    uint32_t pseudo_sum;
  };

  LinuxOffloadTunDevice(int fd, int batch) : io_(fd), batch_(std::max(batch, 2)) {}

  // The TCP or UDP header of an unfragmented packet without IPv6 extension headers, whole
  // inside `packet`.
  static std::optional<Transport> TransportOf(std::span<uint8_t> packet) {
    namespace tcpip = internal::clashtcpip;
    if (packet.empty()) return std::nullopt;
    size_t start, total;
    uint8_t protocol;
    uint32_t pseudo_sum;
    if (packet[0] >> 4 == 4 && packet.size() >= 20) {
      tcpip::IPv4Packet ip(packet);
      start = ip.HeaderLen();
      total = ip.TotalLen();
      if (start < 20 || total < start || total > packet.size()) return std::nullopt;
      if ((ip.Flags() & tcpip::kFlagMoreFragments) || ip.FragmentOffset() != 0) {
        return std::nullopt;
      }
      protocol = ip.Protocol();
      pseudo_sum = ip.PseudoSum();
    } else if (packet[0] >> 4 == 6 && packet.size() >= tcpip::IPv6Packet::kHeaderLen) {
      tcpip::IPv6Packet ip(packet);
      start = tcpip::IPv6Packet::kHeaderLen;
      total = start + ip.PayloadLength();
      if (total > packet.size()) return std::nullopt;
      protocol = ip.NextHeader();
      pseudo_sum = ip.PseudoSum();
    } else {
      return std::nullopt;
    }
    size_t checksum_at;
    if (protocol == tcpip::kProtocolTCP && total >= start + 20) {
      checksum_at = 16;
    } else if (protocol == tcpip::kProtocolUDP && total >= start + 8) {
      checksum_at = 6;
    } else {
      return std::nullopt;
    }
    return Transport{start, checksum_at, pseudo_sum};
  }

  // Completes a partial checksum of a packet that is not a segmentation-offload one.
  static void CompleteChecksum(VirtioNetHeader& header, std::span<uint8_t> packet) {
    if (!(header.flags & kNeedsChecksum) || header.gso_type != kNoSegmentation) {
      return;
    }
    size_t start = le16toh(header.csum_start);
    size_t at = start + le16toh(header.csum_offset);
    if (at + 2 > packet.size()) return;
    // The field holds the pseudo-header sum, which the sum over the segment takes in.
    auto sum = internal::clashtcpip::Checksum(0, packet.subspan(start));
    if (sum[0] == 0 && sum[1] == 0 && le16toh(header.csum_offset) == 6) sum = {0xFF, 0xFF};
    packet[at] = sum[0];
    packet[at + 1] = sum[1];
    header.flags &= ~kNeedsChecksum;
  }

  // Writes `packet` after its header at `header_at`, a TCP or UDP checksum left to the kernel.
  tarvex::Status WriteOne(uint8_t* header_at, std::span<uint8_t> packet) {
    if (auto transport = TransportOf(packet)) {
      VirtioNetHeader header;
      std::memcpy(&header, header_at, kHeaderLen);
      // The kernel adds the segment to what the field holds: the pseudo-header sum, folded
      // and not complemented.
      auto folded = internal::clashtcpip::Checksum(transport->pseudo_sum, {});
      packet[transport->start + transport->checksum_at] = static_cast<uint8_t>(~folded[0]);
      packet[transport->start + transport->checksum_at + 1] = static_cast<uint8_t>(~folded[1]);
      header.flags = kNeedsChecksum;
      header.csum_start = htole16(static_cast<uint16_t>(transport->start));
      header.csum_offset = htole16(static_cast<uint16_t>(transport->checksum_at));
      std::memcpy(header_at, &header, kHeaderLen);
    }
    if (::write(io_.fd(), header_at, kHeaderLen + packet.size()) < 0) {
      return tarvex::Error::New("write tun: " + std::string(strerror(errno)));
    }
    return tarvex::Status();
  }

  TunDescriptors io_;
  int batch_;
};

}  // namespace nimbat::testing
