#pragma once

// A Linux TUN device for the stack's end-to-end tests and benchmarks, run in a network
// namespace of their own: opened by name (no packet information), read by the user-space
// stack through a link endpoint of its own; `Close` ends a blocked `Read`.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "nimbat/stack.h"
#include "tarvex/common/errors.h"

namespace nimbat::testing {

class LinuxTunDevice final : public GVisorTun, public std::enable_shared_from_this<LinuxTunDevice> {
 public:
  static tarvex::Result<std::shared_ptr<LinuxTunDevice>> Open(const char* name, uint32_t mtu) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return tarvex::Error::New("open /dev/net/tun: " + std::string(strerror(errno)));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      return tarvex::Error::New("TUNSETIFF: " + std::string(strerror(errno)));
    }
    return std::shared_ptr<LinuxTunDevice>(new LinuxTunDevice(fd, mtu));
  }
  ~LinuxTunDevice() override {
    ::close(fd_);
    ::close(stop_);
  }

  tarvex::Status Close() override {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof(one));
    return tarvex::Status();
  }
  tarvex::Result<size_t> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return tarvex::Error::New("poll");
      }
      if (fds[1].revents != 0) return tarvex::ErrClosed();
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return tarvex::Error::New("read tun: " + std::string(strerror(errno)));
      return static_cast<size_t>(n);
    }
  }
  tarvex::Result<size_t> Write(std::span<const uint8_t> packet) override {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n < 0) return tarvex::Error::New("write tun: " + std::string(strerror(errno)));
    return static_cast<size_t>(n);
  }
  tarvex::Status WriteVectorised(PacketPieces packet) override {
    iovec iov[16];
    size_t count = std::min<size_t>(packet.size(), 16);
    for (size_t i = 0; i < count; ++i) {
      iov[i] = {const_cast<uint8_t*>(packet[i].data()), packet[i].size()};
    }
    if (::writev(fd_, iov, static_cast<int>(count)) < 0) {
      return tarvex::Error::New("write tun: " + std::string(strerror(errno)));
    }
    return tarvex::Status();
  }
  tarvex::Result<std::shared_ptr<LinkEndpoint>> NewEndpoint() override {
    return NewTunEndpoint(shared_from_this(), mtu_);
  }

 private:
  LinuxTunDevice(int fd, uint32_t mtu) : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC)), mtu_(mtu) {}
  int fd_;
  int stop_;
  uint32_t mtu_;
};

}  // namespace nimbat::testing
