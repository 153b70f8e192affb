/*
 * Carries TCP streams, UDP packets and accepted connections over Asio sockets. Each stream and
 * packet connection moves its socket into a SocketCore and from then on reaches it through that
 * core, which also takes its deadlines and its close. TCP reads and writes may first try a direct
 * system call and fall back to an asynchronous operation; UDP always uses the asynchronous one.
 * The listener has no core: its own mutex orders starting an accept against closing. Objects are
 * created under a shared_ptr because pending operations call shared_from_this.
 */
#include "tarvex/adapter/tcp_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/append.hpp>
#include <boost/asio/strand.hpp>

#include "tarvex/adapter/internal/socket_core.h"
#include "tarvex/adapter/socket_addr.h"

namespace tarvex::adapter {

namespace {

using internal::ErrorCode;

// Uses the error-code overload, so a socket that cannot name its address yields an empty
// Destination instead of an exception.
template <class Endpoint>
Destination LocalOf(const auto& socket) {
  ErrorCode ec;
  Endpoint ep = socket.local_endpoint(ec);
  return ec ? Destination() : FromEndpoint(ep);
}

template <class Endpoint>
Destination RemoteOf(const auto& socket) {
  ErrorCode ec;
  Endpoint ep = socket.remote_endpoint(ec);
  return ec ? Destination() : FromEndpoint(ep);
}

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "AdoptNewSocket sets the state of Asio's reactor sockets"
#endif
// Reaches the state Asio keeps for a socket, which only its own calls set otherwise.
struct SocketState : asio::ip::tcp::socket {
  // Naming the protected member through the derived class makes the access legal; the resulting
  // member pointer applies to a plain socket, so no cast to SocketState is needed.
  static auto& Of(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketState::impl_)).get_implementation().state_;
  }
};

}  // namespace

// Takes ownership of `fd` even on failure, when it is closed here. The caller must pass a
// descriptor that is already non-blocking and has no duplicates, because the flags set below tell
// Asio exactly that.
Status AdoptNewSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd) {
  ErrorCode ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Error::FromCode(ec);
  }
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::Of(socket);
  // Asio marks an assigned descriptor as possibly duplicated and not yet non-blocking. Changing
  // both flags spares the call that would set non-blocking mode and the explicit removal from the
  // reactor before closing. With a blocking descriptor, an operation could then stall its thread.
  state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
  return Ok();
}

// TcpStream

TcpStream::TcpStream(asio::ip::tcp::socket socket, const Known& known)
    : local_(known.local),
      local_known_(known.local.IsValid()),
      remote_(known.remote.IsValid() ? known.remote : RemoteOf<asio::ip::tcp::endpoint>(socket)) {
  // Protocol layers write headers and small records; without no-delay an echo-like exchange
  // stalls on delayed acknowledgements. A socket that refuses the option still works.
  if (!known.no_delay) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  // The move comes last: the remote address and the no-delay option above still need the socket in
  // `socket`.
  core_ = std::make_unique<internal::SocketCore<asio::ip::tcp::socket>>(std::move(socket));
}

std::shared_ptr<TcpStream> TcpStream::Create(asio::ip::tcp::socket socket) {
  return Create(std::move(socket), Known());
}

std::shared_ptr<TcpStream> TcpStream::Create(asio::ip::tcp::socket socket, const Known& known) {
  return std::shared_ptr<TcpStream>(new TcpStream(std::move(socket), known));
}

TcpStream::~TcpStream() { core_->Close(); }

Executor TcpStream::GetExecutor() { return core_->GetExecutor(); }

// Asks the kernel at most once, on first use, and keeps the answer for all threads. If the stream
// is closed before that first call, the empty destination is what stays cached.
Destination TcpStream::LocalAddr() const {
  if (local_known_) return local_;
  std::call_once(local_once_, [this] {
    local_ = core_->With([](asio::ip::tcp::socket& s) {
      return s.is_open() ? LocalOf<asio::ip::tcp::endpoint>(s) : Destination();
    });
  });
  return local_;
}

asio::awaitable<Result<size_t>> TcpStream::ReadSome(std::span<uint8_t> buf) {
  // Right after a write the peer's answer is seldom there yet: the asynchronous read tries the
  // socket first anyway, and a try here too would only cost a second call.
  const bool after_write = wrote_.load(std::memory_order_relaxed);
  // Only the first read after a write skips the direct try. Relaxed order is enough, since the
  // flag is a hint and publishes no data.
  if (after_write) wrote_.store(false, std::memory_order_relaxed);
  // Limits how many reads in a row may finish without suspending. Once the count reaches
  // kInlineCalls, the next read goes through Asio, so a busy connection lets other tasks run, and
  // the count starts again at zero.
  if (!buf.empty() && !after_write && inline_reads_ < kInlineCalls) {
    auto now = core_->TryNow(/*read=*/true, [buf](int fd) {
      return recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    });
    if (now) {
      ++inline_reads_;
      co_return std::move(*now);
    }
  }
  inline_reads_ = 0;
  auto self = shared_from_this();
  co_return co_await core_->Read(self, [buf](asio::ip::tcp::socket& s, auto handler) {
    s.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

asio::awaitable<Status> TcpStream::Write(std::span<const uint8_t> buf) {
  wrote_.store(true, std::memory_order_relaxed);
  if (!buf.empty() && inline_writes_ < kInlineCalls) {
    auto now = core_->TryNow(/*read=*/false, [buf](int fd) {
      // MSG_NOSIGNAL turns a write to a broken connection into an error; otherwise SIGPIPE could
      // end the process.
      return send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (now) {
      if (!now->ok()) co_return now->error();
      ++inline_writes_;
      // A direct send may take only part: of 1000 bytes with 600 accepted, the remaining 400 go to
      // the asynchronous loop below.
      buf = buf.subspan(**now);
    }
  }
  if (buf.empty()) co_return Ok();
  inline_writes_ = 0;
  auto self = shared_from_this();
  while (!buf.empty()) {
    auto n = co_await core_->Write([buf](asio::ip::tcp::socket& s, auto handler) {
      s.async_write_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    });
    if (!n.ok()) co_return n.error();
    // Each asynchronous write may also be partial, so the loop continues from the first unsent
    // byte.
    buf = buf.subspan(*n);
  }
  co_return Ok();
}

asio::awaitable<Status> TcpStream::CloseWrite() {
  ErrorCode ec;
  // The lambda reports whether the socket was already closed, which keeps that case (ErrClosed)
  // apart from a failed shutdown, reported through `ec`.
  bool closed = core_->With([&ec](asio::ip::tcp::socket& s) {
    if (!s.is_open()) return true;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return false;
  });
  if (closed) co_return ErrClosed();
  if (ec) co_return Error::FromCode(ec);
  co_return Ok();
}

void TcpStream::Close() { core_->Close(); }

bool TcpStream::SetReadLowWater(int bytes) {
  return core_->With([bytes](asio::ip::tcp::socket& s) {
    if (!s.is_open()) return false;
    ErrorCode ec;
    // Values below 1 are raised to 1, so 0 or -5 asks for a wake-up on the first byte.
    s.set_option(asio::socket_base::receive_low_watermark(std::max(bytes, 1)), ec);
    return !ec;
  });
}

// Zero is ambiguous: nothing is buffered, the stream is closed, or the query failed.
size_t TcpStream::ReadableBytes() {
  return core_->With([](asio::ip::tcp::socket& s) -> size_t {
    if (!s.is_open()) return 0;
    ErrorCode ec;
    size_t n = s.available(ec);
    return ec ? 0 : n;
  });
}

// Goes through the same core read as ReadSome, so it takes the place of the one pending read. It
// consumes no bytes.
asio::awaitable<Status> TcpStream::WaitReadable() {
  auto self = shared_from_this();
  auto n = co_await core_->Read(self, [](asio::ip::tcp::socket& s, auto handler) {
    // The wait completes with no byte count; `append` keeps the handler's cancellation slot,
    // which the read deadline uses.
    s.async_wait(asio::ip::tcp::socket::wait_read, asio::append(std::move(handler), size_t{0}));
  });
  if (!n.ok()) co_return n.error();
  co_return Ok();
}

bool TcpStream::WaitReadableThen(asio::any_completion_handler<void(Status)> done) {
  return core_->WaitReadThen(shared_from_this(), std::move(done));
}

asio::awaitable<Status> TcpStream::WaitWritable() {
  auto n = co_await core_->Write([](asio::ip::tcp::socket& s, auto handler) {
    s.async_wait(asio::ip::tcp::socket::wait_write, asio::append(std::move(handler), size_t{0}));
  });
  if (!n.ok()) co_return n.error();
  co_return Ok();
}

// Follows the convention of recv: 0 at the end of the stream, -1 with errno otherwise, such as
// EAGAIN when nothing is waiting. A closed stream reports EBADF.
ssize_t TcpStream::ReceiveNow(std::span<uint8_t> buf) {
  return core_->With([&](asio::ip::tcp::socket& s) -> ssize_t {
    if (!s.is_open()) {
      errno = EBADF;
      return -1;
    }
    return ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  });
}

ssize_t TcpStream::Splice(int pipe_fd, size_t len, bool to_pipe) {
  return core_->With([&](asio::ip::tcp::socket& s) -> ssize_t {
    if (!s.is_open()) {
      errno = EBADF;
      return -1;
    }
    // SPLICE_F_NONBLOCK covers only the pipe side, so the socket itself must be non-blocking or
    // splice could block the thread. Asio remembers the mode, so later calls skip this step.
    if (!s.native_non_blocking()) {
      ErrorCode ec;
      s.native_non_blocking(true, ec);
      if (ec) {
        errno = ec.value();
        return -1;
      }
    }
    int fd = s.native_handle();
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    return to_pipe ? splice(fd, nullptr, pipe_fd, nullptr, len, kFlags)
                   : splice(pipe_fd, nullptr, fd, nullptr, len, kFlags);
  });
}

bool TcpStream::SetReadDeadline(Deadline deadline) {
  core_->SetReadDeadline(shared_from_this(), deadline);
  return true;
}

int TcpStream::NativeHandle() const { return core_->NativeHandle(); }

// UdpPacketConn

UdpPacketConn::UdpPacketConn(asio::ip::udp::socket socket)
    : local_(LocalOf<asio::ip::udp::endpoint>(socket)) {
  ErrorCode ec;
  auto ep = socket.local_endpoint(ec);
  // Read before the socket moves into the core. WriteTo uses the family to choose the address
  // form; if the query fails, the socket counts as IPv4.
  v6_ = !ec && ep.address().is_v6();
  core_ = std::make_unique<internal::SocketCore<asio::ip::udp::socket>>(std::move(socket));
}

std::shared_ptr<UdpPacketConn> UdpPacketConn::Create(asio::ip::udp::socket socket) {
  return std::shared_ptr<UdpPacketConn>(new UdpPacketConn(std::move(socket)));
}

UdpPacketConn::~UdpPacketConn() { core_->Close(); }

Executor UdpPacketConn::GetExecutor() { return core_->GetExecutor(); }

asio::awaitable<Result<std::pair<size_t, Destination>>> UdpPacketConn::ReadFrom(
    std::span<uint8_t> buf) {
  // Keeps the object, and with it the core and its socket, alive while the receive is suspended.
  auto self = shared_from_this();
  asio::ip::udp::endpoint from;
  auto n = co_await core_->Read(self, [buf, &from](asio::ip::udp::socket& s, auto handler) {
    s.async_receive_from(asio::buffer(buf.data(), buf.size()), from, std::move(handler));
  });
  if (!n.ok()) co_return n.error();
  co_return std::pair<size_t, Destination>(*n, FromEndpoint(from));
}

asio::awaitable<Status> UdpPacketConn::WriteTo(std::span<const uint8_t> packet,
                                               const Destination& dest) {
  auto self = shared_from_this();
  if (!dest.IsIP()) co_return Error::New("write udp to " + dest.ToString() + ": not an address");
  IPAddr addr = dest.addr;
  // The destination must match the socket's family: an IPv6 socket gets IPv4 targets in 16-byte
  // form, and an IPv4 socket gets mapped ones unwrapped. A true IPv6 target on an IPv4 socket
  // stays unchanged, and the send returns the error.
  if (v6_ && addr.Is4()) {
    addr = IPAddr::V6(addr.As16());
  } else if (!v6_ && addr.Is4In6()) {
    addr = addr.Unmap();
  }
  asio::ip::udp::endpoint to(ToAsioAddress(addr), dest.port);
  auto n = co_await core_->Write([packet, to](asio::ip::udp::socket& s, auto handler) {
    s.async_send_to(asio::buffer(packet.data(), packet.size()), to, std::move(handler));
  });
  if (!n.ok()) co_return n.error();
  co_return Ok();
}

void UdpPacketConn::Close() { core_->Close(); }

bool UdpPacketConn::SetReadDeadline(Deadline deadline) {
  core_->SetReadDeadline(shared_from_this(), deadline);
  return true;
}

int UdpPacketConn::NativeHandle() const { return core_->NativeHandle(); }

// TcpListener

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor)
    : acceptor_(std::move(acceptor)), local_(LocalOf<asio::ip::tcp::endpoint>(acceptor_)) {}

TcpListener::~TcpListener() { Close(); }

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(Executor executor,
                                                         const Destination& local) {
  TVX_ASSIGN_OR_RETURN(auto ep, ToTcpEndpoint(local));
  asio::ip::tcp::acceptor acceptor(executor);
  ErrorCode ec;
  // Captures `ec` by reference, so it reports the code of whichever step has just failed. On such
  // a return the local acceptor's destructor closes the descriptor.
  auto fail = [&](const char* step) {
    return Error::Wrap("listen tcp " + local.ToString() + ": " + step, Error::FromCode(ec));
  };
  if (acceptor.open(ep.protocol(), ec)) return fail("open");
  // Must precede bind to have effect; it allows binding again while old connections on the port
  // linger in TIME_WAIT.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return fail("reuse");
  if (acceptor.bind(ep, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(acceptor)));
}

Executor TcpListener::GetExecutor() { return acceptor_.get_executor(); }

asio::awaitable<Result<StreamPtr>> TcpListener::Accept() {
  auto self = shared_from_this();
  // Each accepted connection gets its own strand, so its handlers never run concurrently even when
  // several threads drive the executor.
  asio::ip::tcp::socket peer(asio::make_strand(acceptor_.get_executor()));
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return ErrClosed();
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(
      [this, &peer](auto handler) {
        // The acceptor is not thread-safe, so starting an accept and closing must exclude each
        // other. The lock covers only the start, not the wait, or Close could not end a pending
        // accept.
        std::lock_guard lock(mu_);
        acceptor_.async_accept(peer, std::move(handler));
      },
      token);
  if (ec) {
    std::lock_guard lock(mu_);
    // A close during the wait, or between the first check and the start, shows up as an ordinary
    // Asio error; the flag translates it to ErrClosed.
    if (closed_) co_return ErrClosed();
    co_return Error::Wrap("accept", Error::FromCode(ec));
  }
  co_return StreamPtr(TcpStream::Create(std::move(peer)));
}

void TcpListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Set under the lock before the acceptor closes, so an accept aborted by the close finds it set.
  closed_ = true;
  ErrorCode ignored;
  acceptor_.close(ignored);
}

// Dials

asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Executor executor, Destination dest) {
  auto fail = [&dest](const Error& cause) {
    return Error::Wrap("dial tcp " + dest.ToString(), cause);
  };
  // A destination without an IP fails here, before any socket is opened.
  auto ep = ToTcpEndpoint(dest);
  if (!ep.ok()) co_return fail(ep.error());
  asio::ip::tcp::socket socket(asio::make_strand(executor));
  auto [ec] = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::FromCode(ec));
  co_return TcpStream::Create(std::move(socket));
}

Result<std::shared_ptr<UdpPacketConn>> ListenUdp(Executor executor, const Destination& local) {
  TVX_ASSIGN_OR_RETURN(auto ep, ToUdpEndpoint(local));
  asio::ip::udp::socket socket(asio::make_strand(executor));
  ErrorCode ec;
  auto fail = [&](const char* step) {
    return Error::Wrap("listen udp " + local.ToString() + ": " + step, Error::FromCode(ec));
  };
  if (socket.open(ep.protocol(), ec)) return fail("open");
  // Binding comes before Create because the constructor reads the local address and family from
  // the socket. With port 0 it thus sees the port the kernel chose.
  if (socket.bind(ep, ec)) return fail("bind");
  return UdpPacketConn::Create(std::move(socket));
}

}  // namespace tarvex::adapter
