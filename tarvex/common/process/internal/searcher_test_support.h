/*
 * Lets a test open real sockets, learn the addresses the kernel gave them and ask which process
 * owns one. A test typically opens a listener on port 0, reads its port back, connects to it and
 * passes the client's local address to the search. The socket helpers record failures with EXPECT,
 * so they still return after one and the test runs on. Descriptors are owned by the returned
 * objects, which must outlive the search or the kernel drops the socket being looked for.
 */
#pragma once

// Test support for the process searcher: plain sockets with their addresses, and a search
// through a new searcher.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "tarvex/common/process/internal/socket_table.h"
#include "tarvex/common/process/searcher.h"

namespace tarvex::common::process::testing {

using internal::Protocol;

// A socket descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The old descriptor moves into `other` and is closed when that object is destroyed.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  // -1 when no descriptor is held, as after a move.
  int fd_;
};

// Any family other than AF_INET is read as IPv6. Ports are in network byte order in the socket
// structures and in host order in Destination.
inline Destination FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    return Destination(IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4),
                       ntohs(sin.sin_port));
  }
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
  return Destination(IPAddr::FromBytes(sin6.sin6_addr.s6_addr, 16), ntohs(sin6.sin6_port));
}

// The address form picks the family, and `len` receives the size of that family's structure, which
// bind and connect need instead of the size of the whole storage.
inline sockaddr_storage ToSockaddr(const Destination& d, socklen_t& len) {
  sockaddr_storage ss{};
  if (d.addr.Is4()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(d.port);
    std::memcpy(&sin.sin_addr, d.addr.data(), 4);
    len = sizeof(sin);
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(d.port);
    std::memcpy(sin6.sin6_addr.s6_addr, d.addr.data(), 16);
    len = sizeof(sin6);
  }
  return ss;
}

// This is how a test learns the port the kernel picked after a bind to port 0 or a connect.
inline Destination LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return FromSockaddr(ss);
}

inline IPAddr Addr(std::string_view text) { return ParseAddr(text).value(); }

// A socket of `type` bound to `local` (port 0 picks one); IPv6 sockets are dual-stack.
inline Fd Bound(int type, const Destination& local) {
  int family = local.addr.Is4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  EXPECT_GE(fd.get(), 0);
  if (family == AF_INET6) {
    // Set explicitly because the default is a system setting, and before the bind because Linux
    // refuses the change afterwards.
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  socklen_t len;
  sockaddr_storage ss = ToSockaddr(local, len);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  return fd;
}

// The kernel completes connections up to the backlog by itself, so a client reaches the
// established state without an accept here.
inline Fd Listener(const Destination& local, int backlog = 16) {
  Fd fd = Bound(SOCK_STREAM, local);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// `family` is separate from the address so that an IPv6 socket can reach an IPv4 peer; `to` must
// then be in mapped form, such as ::ffff:127.0.0.1.
inline Fd Connected(int family, const Destination& to) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len;
  sockaddr_storage ss = ToSockaddr(to, len);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  return fd;
}

inline std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Each call makes its own searcher, so no state kept in one carries over to the next search. The
// destination is left empty.
inline Result<Info> Find(std::string_view network, const Destination& source,
                         const Context& ctx = Context()) {
  auto searcher = NewSearcher(nullptr);
  EXPECT_TRUE(searcher.ok());
  return FindProcessInfo(**searcher, ctx, network, source, Destination());
}

}  // namespace tarvex::common::process::testing
