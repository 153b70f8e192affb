#include "tarvex/common/dialer/internal/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/socket_addr.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/dialer/udp_stream.h"
#include "tarvex/common/io_pool.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace tarvex::common::dialer::internal {

namespace {

using ErrorCode = boost::system::error_code;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr int kWireGuardBufferSize = 7 << 20;

Status SetInt(int fd, int level, int name, int value, std::string_view what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return SystemError(what, errno);
  return Ok();
}

bool IsUdpNetwork(std::string_view network) {
  return network == "udp" || network == "udp4" || network == "udp6";
}

// The network name a control function sees: the family-specific one of the socket.
std::string NetworkOf(std::string_view base, bool v6) {
  return std::string(base) + (v6 ? "6" : "4");
}

Status ApplyKeepAlive(int fd, std::chrono::seconds period) {
  if (period.count() <= 0) return Ok();
  int secs = static_cast<int>(period.count());
  TVX_RETURN_IF_ERROR(SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "set SO_KEEPALIVE"));
  TVX_RETURN_IF_ERROR(SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs, "set TCP_KEEPIDLE"));
  return SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs, "set TCP_KEEPINTVL");
}

// Opens the stream socket of `v6`'s family, non-blocking (the connect is ours: ConnectWithin);
// Multipath TCP where asked and available.
Status OpenTcp(tcp::socket& socket, bool v6, bool multipath) {
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = -1;
  if (multipath && !v6) {
    fd = ::socket(AF_INET, kType, IPPROTO_MPTCP);
    // Kernels without Multipath TCP: plain TCP, as the socket layer of other platforms does.
    if (fd < 0 && errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT) {
      return SystemError("socket", errno);
    }
  }
  if (fd < 0) fd = ::socket(v6 ? AF_INET6 : AF_INET, kType, IPPROTO_TCP);
  if (fd < 0) return SystemError("", errno);
  return adapter::AdoptNewSocket(socket, v6 ? tcp::v6() : tcp::v4(), fd);
}

// Opens and prepares the stream socket for `destination`: control chain, local address,
// keep-alive.
Status PrepareTcp(tcp::socket& socket, const SocketSettings& settings,
                  const Destination& destination, bool v6) {
  TVX_RETURN_IF_ERROR(OpenTcp(socket, v6, settings.multipath));
  int fd = socket.native_handle();
  TVX_RETURN_IF_ERROR(
      ApplyControl(settings.control, NetworkOf("tcp", v6), destination.ToString(), fd));
  if (settings.local_address) {
    auto local = adapter::ToTcpEndpoint(*settings.local_address);
    if (!local.ok()) return local.error();
    ErrorCode ec;
    socket.bind(*local, ec);
    if (ec) return Error::Wrap("bind " + settings.local_address->ToString(), Error::FromCode(ec));
  }
  return ApplyKeepAlive(fd, settings.keep_alive);
}

// Waits until the socket is writable (its handshake is done) and returns its pending error;
// timed_out after `timeout`, operation_aborted once `ctx` is done. On the socket's executor.
// The limit and the context cancel the one wait; they need no task of their own.
asio::awaitable<ErrorCode> WritableWithin(const Context& ctx, tcp::socket& socket,
                                          std::chrono::nanoseconds timeout) {
  struct Limit {
    Limit(const tcp::socket::executor_type& executor, std::chrono::nanoseconds timeout)
        : timer(executor, timeout) {}
    asio::steady_timer timer;
    bool waiting = true;  // false once the wait is over: `socket` may then be gone
    bool reached = false;
  };
  auto executor = socket.get_executor();
  auto limit = std::make_shared<Limit>(executor, timeout);
  auto end_wait = [limit, &socket] {
    if (!limit->waiting) return;
    limit->reached = true;
    ErrorCode ignored;
    socket.cancel(ignored);
  };
  limit->timer.async_wait([end_wait](const ErrorCode& ec) {
    if (!ec) end_wait();
  });
  auto registration = ctx.OnDone([executor, end_wait] { asio::post(executor, end_wait); });
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write,
                                         asio::as_tuple(asio::use_awaitable));
  limit->waiting = false;
  limit->timer.cancel();
  if (ec) {
    if (!limit->reached) co_return ec;
    co_return ctx.Done() ? ErrorCode(asio::error::operation_aborted)
                         : ErrorCode(asio::error::timed_out);
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err == 0 ? ErrorCode() : ErrorCode(err, boost::system::system_category());
}

// Whether the connection on `fd` is established (its handshake is over, and it has not failed).
bool HandshakeDone(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         len >= sizeof info.tcpi_state && info.tcpi_state == TCP_ESTABLISHED;
}

// Completes when the connection is made, the time limit passes (timed_out), or `ctx` is done
// (operation_aborted). On the socket's strand; the socket is non-blocking (OpenTcp). The
// connect's outcome is the socket's pending error once it is writable: asio's connect would
// first switch the socket to non-blocking and then ask the kernel once more with poll(2).
asio::awaitable<ErrorCode> ConnectWithin(const Context& ctx, tcp::socket& socket,
                                         const tcp::endpoint& endpoint,
                                         std::chrono::nanoseconds timeout) {
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) {
    co_return ErrorCode();
  }
  // Interrupted, a non-blocking connect goes on as one in progress does.
  if (errno != EINPROGRESS && errno != EINTR) {
    co_return ErrorCode(errno, boost::system::system_category());
  }
  // To this host's own addresses the kernel completes the handshake within the call: the
  // connection is then made, with no wait (a wait for writability costs a turn of the loop,
  // and leaves the socket watched for writability from then on).
  if (HandshakeDone(socket.native_handle())) co_return ErrorCode();
  co_return co_await WritableWithin(ctx, socket, timeout);
}

Error DialError(std::string_view network, const Destination& destination, const Context& ctx,
                const ErrorCode& ec) {
  Error cause;
  if (ec == asio::error::timed_out) {
    cause = Error::New("i/o timeout");
  } else if (ec == asio::error::operation_aborted && ctx.Done()) {
    cause = ctx.Err();
  } else {
    cause = Error::FromCode(ec);
  }
  return Error::Wrap("dial " + std::string(network) + " " + destination.ToString(), cause);
}

asio::awaitable<Result<std::shared_ptr<adapter::TcpStream>>> DialOnStrand(Context ctx,
                                                                          SocketSettings settings,
                                                                          Destination destination,
                                                                          std::vector<uint8_t> data,
                                                                          bool fast_open) {
  auto executor = co_await asio::this_coro::executor;
  auto fail = [&destination](const Error& cause) {
    return Error::Wrap("dial tcp " + destination.ToString(), cause);
  };
  auto endpoint = adapter::ToTcpEndpoint(destination);
  if (!endpoint.ok()) co_return fail(endpoint.error());
  const bool v6 = endpoint->address().is_v6();
  tcp::socket socket(executor);
  if (auto s = PrepareTcp(socket, settings, destination, v6); !s.ok()) co_return fail(s.error());
  if (fast_open) {
    // Older kernels lack the option: the data then simply follows the handshake.
    (void)SetInt(socket.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1, "");
  }
  if (ctx.Done()) co_return fail(ctx.Err());
  auto ec = co_await ConnectWithin(ctx, socket, *endpoint, settings.connect_timeout);
  if (ec) co_return DialError("tcp", destination, ctx, ec);
  std::span<const uint8_t> rest(data);
  if (fast_open && !rest.empty()) {
    // With a fast-open cookie the kernel puts these bytes into the SYN; without one it sends
    // them after the handshake, or asks us to (EINPROGRESS).
    ssize_t n = send(socket.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      rest = rest.subspan(static_cast<size_t>(n));
    } else if (errno != EAGAIN && errno != EINPROGRESS) {
      co_return DialError("tcp", destination, ctx,
                          ErrorCode(errno, boost::system::system_category()));
    }
    ec = co_await WritableWithin(ctx, socket, settings.connect_timeout);
    if (ec) co_return DialError("tcp", destination, ctx, ec);
  }
  // The peer is the address just dialed.
  adapter::TcpStream::Known known;
  known.remote = adapter::FromEndpoint(*endpoint);
  auto stream = adapter::TcpStream::Create(std::move(socket), known);
  if (!rest.empty()) {
    auto written = co_await stream->Write(rest);
    if (!written.ok()) {
      stream->Close();
      co_return written.error();
    }
  }
  co_return stream;
}

}  // namespace

Error SystemError(std::string_view what, int err) {
  Error cause = Error::FromCode(std::error_code(err, std::system_category()));
  return what.empty() ? cause : Error::Wrap(what, cause);
}

Status ApplyControl(const std::vector<adapter::SocketControlFunc>& control,
                    std::string_view network, std::string_view address, int fd) {
  for (const auto& fn : control) TVX_RETURN_IF_ERROR(fn(network, address, fd));
  return Ok();
}

adapter::SocketControlFunc BindToInterface(std::string name) {
  return [name = std::move(name)](std::string_view, std::string_view, int fd) -> Status {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size())) != 0) {
      return SystemError("bind to interface " + name, errno);
    }
    return Ok();
  };
}

adapter::SocketControlFunc ReuseAddr() {
  return [](std::string_view, std::string_view, int fd) {
    return SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SETSOCKOPT SO_REUSEADDR");
  };
}

adapter::SocketControlFunc DontFragment() {
  return [](std::string_view network, std::string_view, int fd) -> Status {
    if (!IsUdpNetwork(network)) return Ok();
    TVX_RETURN_IF_ERROR(SetInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO,
                               "SETSOCKOPT IP_MTU_DISCOVER IP_PMTUDISC_DO"));
    if (network == "udp6") {
      TVX_RETURN_IF_ERROR(SetInt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO,
                                 "SETSOCKOPT IPV6_MTU_DISCOVER IP_PMTUDISC_DO"));
    }
    return Ok();
  };
}

adapter::SocketControlFunc WireGuardBuffers() {
  return [](std::string_view, std::string_view, int fd) -> Status {
    for (auto [forced, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
      // Forcing needs CAP_NET_ADMIN; without it the plain option is capped by the system.
      if (SetInt(fd, SOL_SOCKET, forced, kWireGuardBufferSize, "").ok()) continue;
      TVX_RETURN_IF_ERROR(SetInt(fd, SOL_SOCKET, plain, kWireGuardBufferSize,
                                 plain == SO_RCVBUF ? "set SO_RCVBUF" : "set SO_SNDBUF"));
    }
    return Ok();
  };
}

namespace {

// Whether a caller on `current` may dial for `executor` in its own turn: it runs there, and
// that executor runs its handlers on one thread (a pool's loop, or a strand on one), so the dial
// needs no hop to a strand and back (two turns of the loop).
bool RunsHere(const adapter::Executor& current, const adapter::Executor& executor) {
  return current == executor && IoPool::IsSingleThreaded(executor);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<adapter::TcpStream>>> DialTcp(Context ctx,
                                                                     adapter::Executor executor,
                                                                     SocketSettings settings,
                                                                     Destination destination) {
  auto dial = DialOnStrand(std::move(ctx), std::move(settings), std::move(destination), {}, false);
  if (RunsHere(co_await asio::this_coro::executor, executor)) co_return co_await std::move(dial);
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(dial),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<adapter::TcpStream>>> DialFastOpen(
    Context ctx, adapter::Executor executor, SocketSettings settings, Destination destination,
    std::vector<uint8_t> data) {
  auto dial = DialOnStrand(std::move(ctx), std::move(settings), std::move(destination),
                           std::move(data), true);
  if (RunsHere(co_await asio::this_coro::executor, executor)) co_return co_await std::move(dial);
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(dial),
                                    asio::use_awaitable);
}

Result<adapter::StreamPtr> DialUdp(adapter::Executor executor, const SocketSettings& settings,
                                   const Destination& destination) {
  auto fail = [&destination](const Error& cause) {
    return Error::Wrap("dial udp " + destination.ToString(), cause);
  };
  auto endpoint = adapter::ToUdpEndpoint(destination);
  if (!endpoint.ok()) return fail(endpoint.error());
  const bool v6 = endpoint->address().is_v6();
  udp::socket socket(asio::make_strand(executor));
  ErrorCode ec;
  if (socket.open(v6 ? udp::v6() : udp::v4(), ec)) return fail(Error::FromCode(ec));
  if (auto s = ApplyControl(settings.control, NetworkOf("udp", v6), destination.ToString(),
                            socket.native_handle());
      !s.ok()) {
    return fail(s.error());
  }
  if (settings.local_address) {
    auto local = adapter::ToUdpEndpoint(*settings.local_address);
    if (!local.ok()) return fail(local.error());
    if (socket.bind(*local, ec)) return fail(Error::FromCode(ec));
  }
  if (socket.connect(*endpoint, ec)) return fail(Error::FromCode(ec));
  return adapter::StreamPtr(UdpStream::Create(std::move(socket)));
}

Result<adapter::PacketConnPtr> ListenUdp(adapter::Executor executor,
                                         const std::vector<adapter::SocketControlFunc>& control,
                                         std::string_view network,
                                         const std::optional<Destination>& local) {
  bool v6;
  udp::endpoint endpoint;
  if (local) {
    auto ep = adapter::ToUdpEndpoint(*local);
    if (!ep.ok()) return Error::Wrap("listen " + std::string(network), ep.error());
    endpoint = *ep;
    v6 = endpoint.address().is_v6();
  } else {
    // "udp" with no local address takes both families on one IPv6 socket.
    v6 = network != "udp4";
    endpoint = udp::endpoint(v6 ? udp::v6() : udp::v4(), 0);
  }
  std::string local_text = adapter::FromEndpoint(endpoint).ToString();
  auto fail = [&](const Error& cause) {
    return Error::Wrap("listen " + std::string(network) + " " + local_text, cause);
  };
  udp::socket socket(asio::make_strand(executor));
  ErrorCode ec;
  if (socket.open(v6 ? udp::v6() : udp::v4(), ec)) return fail(Error::FromCode(ec));
  if (v6 && network == "udp" && (!local || local->addr.IsUnspecified())) {
    if (socket.set_option(asio::ip::v6_only(false), ec)) return fail(Error::FromCode(ec));
  }
  if (auto s = ApplyControl(control, NetworkOf("udp", v6), local_text, socket.native_handle());
      !s.ok()) {
    return fail(s.error());
  }
  if (socket.bind(endpoint, ec)) return fail(Error::FromCode(ec));
  return adapter::PacketConnPtr(adapter::UdpPacketConn::Create(std::move(socket)));
}

asio::awaitable<Result<std::vector<IPAddr>>> SystemLookup(adapter::Executor executor,
                                                          std::string host, int family) {
  tcp::resolver resolver(executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::Wrap("lookup " + host, Error::FromCode(ec));
  std::vector<IPAddr> out;
  for (const auto& entry : results) {
    IPAddr addr = adapter::FromAsioAddress(entry.endpoint().address()).Unmap();
    if ((family == 4 && !addr.Is4()) || (family == 6 && !addr.Is6())) continue;
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  if (out.empty()) co_return Error::New("lookup " + host + ": no such host");
  co_return out;
}

}  // namespace tarvex::common::dialer::internal
