#include "tarvex/inbound/internal/sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/socket_addr.h"
#include "tarvex/adapter/tcp_stream.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace tarvex::inbound::internal {

namespace {

using ErrorCode = boost::system::error_code;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

Error Step(std::string_view what, const Destination& local, std::string_view step,
           const Error& cause) {
  return Error::Wrap(std::string(what) + " " + local.ToString() + ": " + std::string(step), cause);
}

Error FromErrno(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

// Waits until `io`, which `mu` guards, is readable: ErrClosed() once `closed` (guarded by `mu`
// too) is set, else a failure wrapped as `what`.
template <class Io>
asio::awaitable<Status> WaitReadableUnder(std::mutex& mu, Io& io, const bool& closed,
                                          std::string_view what) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(
      [&mu, &io](auto handler) {
        std::lock_guard lock(mu);
        io.async_wait(Io::wait_read, std::move(handler));
      },
      token);
  if (!ec) co_return Ok();
  std::lock_guard lock(mu);
  if (closed) co_return adapter::ErrClosed();
  co_return Error::Wrap(std::string(what), Error::FromCode(ec));
}

// How a listening socket is made: `ListenTcp`'s options, kept so that further sockets can
// join the first one's group.
struct ListenSetup {
  std::chrono::seconds keep_alive;
  SocketControl control;
  bool multipath = false;
  bool reuse_port = false;
};

// Puts the options of accepted connections on the listening socket, whose connections inherit
// them; false when the socket refused one (each connection then gets them itself).
bool SetInheritedOptions(int fd, std::chrono::seconds keep_alive) {
  int one = 1;
  bool ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  if (keep_alive.count() > 0) {
    int secs = static_cast<int>(keep_alive.count());
    ok = ok && setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) == 0;
  }
  return ok;
}

// A socket of the group may only take the port when nothing else holds it: the port is first
// bound by a plain socket (no port sharing), which fails as any listen on a taken port does,
// and gives the port a request for any port was given. Sockets with SO_REUSEPORT would
// otherwise share the port with another listener that set it too.
Result<uint16_t> ClaimPort(const tcp::endpoint& ep, const Destination& local) {
  const std::string_view what = "listen tcp";
  int fd = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Step(what, local, "socket", FromErrno(errno));
  int one = 1;
  int off = 0;
  Result<uint16_t> port = ep.port();
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (ep.address().is_v6() && ep.address().is_unspecified() &&
       setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    port = Step(what, local, "setsockopt", FromErrno(errno));
  } else if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    port = Step(what, local, "bind", FromErrno(errno));
  } else if (ep.port() == 0) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      port = Step(what, local, "getsockname", FromErrno(errno));
    } else {
      port = FromSockaddr(&bound, len).port;
    }
  }
  ::close(fd);
  return port;
}

struct OpenedAcceptor {
  tcp::acceptor acceptor;
  bool inherited = false;  // the accepted connections' options are on the listener
};

// A listening socket on `ep` made as `setup` says.
Result<OpenedAcceptor> OpenAcceptor(adapter::Executor executor, const tcp::endpoint& ep,
                                    const Destination& local, const ListenSetup& setup) {
  tcp::acceptor acceptor(executor);
  ErrorCode ec;
  const std::string_view what = "listen tcp";
  bool v6 = ep.address().is_v6();
  int fd = -1;
  if (setup.multipath) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    // Kernels without Multipath TCP: a plain TCP socket, as the system gives.
    if (fd < 0 && errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT &&
        errno != EAFNOSUPPORT) {
      return Step(what, local, "socket", FromErrno(errno));
    }
  }
  // Multipath connections are set one by one: their options are not taken from the listener.
  const bool multipath = fd >= 0;
  if (fd >= 0) {
    if (acceptor.assign(ep.protocol(), fd, ec)) {
      ::close(fd);
      return Step(what, local, "socket", Error::FromCode(ec));
    }
  } else if (acceptor.open(ep.protocol(), ec)) {
    return Step(what, local, "socket", Error::FromCode(ec));
  }
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) {
    return Step(what, local, "setsockopt", Error::FromCode(ec));
  }
  if (v6 && ep.address().is_unspecified()) {
    if (acceptor.set_option(asio::ip::v6_only(false), ec)) {
      return Step(what, local, "setsockopt", Error::FromCode(ec));
    }
  }
  if (setup.reuse_port) {
    int one = 1;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return Step(what, local, "setsockopt", FromErrno(errno));
    }
  }
  if (setup.control) {
    TVX_RETURN_IF_ERROR(setup.control(acceptor.native_handle(), v6));
  }
  const bool inherited =
      !multipath && SetInheritedOptions(acceptor.native_handle(), setup.keep_alive);
  if (acceptor.bind(ep, ec)) return Step(what, local, "bind", Error::FromCode(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return Step(what, local, "listen", Error::FromCode(ec));
  }
  // Connections are taken with accept4(2) once the socket is readable, which must not block.
  if (acceptor.non_blocking(true, ec)) {
    return Step(what, local, "set non-blocking", Error::FromCode(ec));
  }
  return OpenedAcceptor{std::move(acceptor), inherited};
}

class Listener final : public adapter::Listener, public std::enable_shared_from_this<Listener> {
 public:
  // `inherited`: the listening socket carries the accepted connections' options (keep-alive,
  // no-delay), which the kernel copies to each of them.
  Listener(OpenedAcceptor opened, ListenSetup setup,
           std::function<adapter::Executor()> connection_executor)
      : acceptor_(std::move(opened.acceptor)),
        setup_(std::move(setup)),
        inherited_(opened.inherited),
        connection_executor_(std::move(connection_executor)) {
    ErrorCode ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (!ec) {
      endpoint_ = ep;
      local_ = adapter::FromEndpoint(ep);
      // A listener on one address gives each connection that address as its local one.
      if (!ep.address().is_unspecified()) known_local_ = local_;
    }
  }
  ~Listener() override { Close(); }

  // Listener implementation.
  adapter::Executor GetExecutor() override { return acceptor_.get_executor(); }

  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    auto self = shared_from_this();
    tcp::socket peer(connection_executor_ ? connection_executor_()
                                          : asio::make_strand(acceptor_.get_executor()));
    // Right after a connection was taken, the next one of a burst may be waiting too: it is
    // taken at once, as a wait for each one would cost a turn of the loop, which bulk transfers
    // on the same loop can make long. Every kInlineAccepts the wait runs anyway, so that a
    // flood cannot hold the loop. After a try that found nothing the wait comes first: the
    // wait's own try would find nothing again.
    bool wait = !last_found_ || inline_accepts_ >= kInlineAccepts;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    int fd = -1;
    for (;;) {
      if (wait) {
        inline_accepts_ = 0;
        auto ready = co_await WaitReadableUnder(mu_, acceptor_, closed_, "accept");
        if (!ready.ok()) co_return ready.error();
      }
      int err = 0;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return adapter::ErrClosed();
        remote_len = sizeof remote;
        // Non-blocking from the start, and not inherited by programs the engine runs.
        fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&remote),
                       &remote_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        err = errno;
      }
      if (fd >= 0) break;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        last_found_ = false;
        co_return Error::Wrap("accept", FromErrno(err));
      }
      // Nothing waiting (or no longer: a client may give up before it is taken).
      wait = true;
    }
    last_found_ = true;
    if (!wait) ++inline_accepts_;
    if (auto s = adapter::AdoptNewSocket(peer, endpoint_.protocol(), fd); !s.ok()) {
      co_return Error::Wrap("accept", s.error());
    }
    adapter::TcpStream::Known known{known_local_, FromSockaddr(&remote, remote_len),
                                    inherited_};
    if (!inherited_ && setup_.keep_alive.count() > 0) {
      int one = 1;
      int secs = static_cast<int>(setup_.keep_alive.count());
      // Best effort, as for any accepted socket: a refusal leaves the system's keep-alive.
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    co_return adapter::StreamPtr(adapter::TcpStream::Create(std::move(peer), known));
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ErrorCode ignored;
    acceptor_.close(ignored);
  }

  Destination LocalAddr() const override { return local_; }

  // Another socket of this one's group on `executor`, made the same way.
  Result<adapter::ListenerPtr> Join(adapter::Executor executor,
                                    std::function<adapter::Executor()> connection_executor) {
    if (!setup_.reuse_port) {
      return Error::New("listen tcp " + local_.ToString() + ": the port is not shared");
    }
    TVX_ASSIGN_OR_RETURN(auto opened,
                         OpenAcceptor(std::move(executor), endpoint_, local_, setup_));
    return adapter::ListenerPtr(
        std::make_shared<Listener>(std::move(opened), setup_, std::move(connection_executor)));
  }

 private:
  std::mutex mu_;
  tcp::acceptor acceptor_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  ListenSetup setup_;
  bool inherited_;
  std::function<adapter::Executor()> connection_executor_;
  tcp::endpoint endpoint_;
  Destination local_;
  Destination known_local_;  // invalid on an unspecified address
  // Connections taken without a wait in a row, and whether the last try found one (one Accept
  // at a time).
  static constexpr int kInlineAccepts = 32;
  int inline_accepts_ = 0;
  bool last_found_ = false;
};

}  // namespace

Result<adapter::ListenerPtr> ListenTcp(adapter::Executor executor, const Destination& local,
                                       const TcpListenConfig& config) {
  TVX_ASSIGN_OR_RETURN(auto ep, adapter::ToTcpEndpoint(local));
  ListenSetup setup{config.keep_alive, config.control, config.multipath,
                    config.reuse_port && !config.multipath};
  if (setup.reuse_port) {
    TVX_ASSIGN_OR_RETURN(uint16_t port, ClaimPort(ep, local));
    ep.port(port);
  }
  TVX_ASSIGN_OR_RETURN(auto opened, OpenAcceptor(executor, ep, local, setup));
  return adapter::ListenerPtr(std::make_shared<Listener>(std::move(opened), std::move(setup),
                                                         config.connection_executor));
}

Result<adapter::ListenerPtr> JoinTcp(adapter::Listener& first, adapter::Executor executor,
                                     std::function<adapter::Executor()> connection_executor) {
  auto* listener = dynamic_cast<Listener*>(&first);
  if (listener == nullptr) return Error::New("listen tcp: not a listener of this package");
  return listener->Join(std::move(executor), std::move(connection_executor));
}

Result<udp::socket> ListenUdpSocket(adapter::Executor executor, const Destination& local,
                                    const SocketControl& control) {
  TVX_ASSIGN_OR_RETURN(auto ep, adapter::ToUdpEndpoint(local));
  udp::socket socket(asio::make_strand(executor));
  ErrorCode ec;
  const std::string_view what = "listen udp";
  bool v6 = ep.address().is_v6();
  if (socket.open(ep.protocol(), ec)) return Step(what, local, "socket", Error::FromCode(ec));
  if (v6 && ep.address().is_unspecified()) {
    if (socket.set_option(asio::ip::v6_only(false), ec)) {
      return Step(what, local, "setsockopt", Error::FromCode(ec));
    }
  }
  if (control) TVX_RETURN_IF_ERROR(control(socket.native_handle(), v6));
  if (socket.bind(ep, ec)) return Step(what, local, "bind", Error::FromCode(ec));
  return socket;
}

Destination FromSockaddr(const void* sa, size_t len) {
  const auto* base = static_cast<const sockaddr*>(sa);
  if (len >= sizeof(sockaddr_in) && base->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    return Destination(IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4),
                       ntohs(in->sin_port));
  }
  if (len >= sizeof(sockaddr_in6) && base->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    IPAddr ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
    return Destination(ip.Unmap(), ntohs(in6->sin6_port));
  }
  return Destination();
}

// OOBUdpConn

OOBUdpConn::OOBUdpConn(udp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ec;
  auto ep = socket_.local_endpoint(ec);
  if (!ec) {
    local_ = adapter::FromEndpoint(ep);
    v6_ = ep.address().is_v6();
  }
  fd_ = socket_.is_open() ? socket_.native_handle() : -1;
  socket_.non_blocking(true, ec);
}

std::shared_ptr<OOBUdpConn> OOBUdpConn::Create(udp::socket socket) {
  return std::shared_ptr<OOBUdpConn>(new OOBUdpConn(std::move(socket)));
}

OOBUdpConn::~OOBUdpConn() { Close(); }

adapter::Executor OOBUdpConn::GetExecutor() { return socket_.get_executor(); }

int OOBUdpConn::NativeHandle() const {
  std::lock_guard lock(mu_);
  return closed_ ? -1 : fd_;
}

asio::awaitable<Result<OOBUdpConn::Datagram>> OOBUdpConn::ReadWithOOB(std::span<uint8_t> buf,
                                                                      std::span<uint8_t> oob) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return adapter::ErrClosed();
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = oob.empty() ? nullptr : oob.data();
      msg.msg_controllen = oob.size();
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n >= 0) {
        Datagram d;
        d.size = static_cast<size_t>(n);
        d.oob_size = msg.msg_controllen;
        d.source = FromSockaddr(&from, msg.msg_namelen);
        co_return d;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return Error::Wrap("read udp", FromErrno(errno));
      }
    }
    auto ready = co_await WaitReadableUnder(mu_, socket_, closed_, "read udp");
    if (!ready.ok()) co_return ready.error();
  }
}

asio::awaitable<Result<std::pair<size_t, Destination>>> OOBUdpConn::ReadFrom(
    std::span<uint8_t> buf) {
  auto d = co_await ReadWithOOB(buf, std::span<uint8_t>());
  if (!d.ok()) co_return d.error();
  co_return std::pair<size_t, Destination>(d->size, d->source);
}

asio::awaitable<Status> OOBUdpConn::WriteTo(std::span<const uint8_t> packet,
                                            const Destination& dest) {
  auto self = shared_from_this();
  if (!dest.IsIP()) co_return Error::New("write udp to " + dest.ToString() + ": not an address");
  IPAddr addr = dest.addr;
  if (v6_ && addr.Is4()) addr = IPAddr::V6(addr.As16());
  if (!v6_) addr = addr.Unmap();
  udp::endpoint to(adapter::ToAsioAddress(addr), dest.port);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_initiate<decltype(token), void(ErrorCode, size_t)>(
      [this, packet, to](auto handler) {
        std::lock_guard lock(mu_);
        socket_.async_send_to(asio::buffer(packet.data(), packet.size()), to, std::move(handler));
      },
      token);
  if (ec) {
    std::lock_guard lock(mu_);
    if (closed_) co_return adapter::ErrClosed();
    co_return Error::Wrap("write udp", Error::FromCode(ec));
  }
  co_return Ok();
}

void OOBUdpConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ErrorCode ignored;
  socket_.close(ignored);
}

}  // namespace tarvex::inbound::internal
