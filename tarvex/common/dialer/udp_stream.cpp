/*
 * Adapts a connected Asio UDP socket to the stream interface and turns Asio's codes into `Error`
 * values. Both transfers take the same path: hold a shared reference, start the socket operation
 * under the mutex, suspend without it, and take it again only when an error comes back. Close sets
 * closed_ before it closes the socket, so a transfer aborted by Close ends with ErrClosed instead
 * of a wrapped system error.
 */
#include "tarvex/common/dialer/udp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/socket_addr.h"

namespace tarvex::common::dialer {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

Destination EndpointOf(const asio::ip::udp::socket& socket, bool remote) {
  // The error_code overloads keep a failed query from throwing; such an address becomes a default
  // Destination and construction goes on.
  ErrorCode ec;
  auto ep = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  return ec ? Destination() : adapter::FromEndpoint(ep);
}

}  // namespace

// The addresses are read from the member socket_, which is declared before them and so already
// holds the moved socket. Later calls use these copies without the lock, even after Close.
UdpStream::UdpStream(asio::ip::udp::socket socket)
    : socket_(std::move(socket)),
      local_(EndpointOf(socket_, false)),
      remote_(EndpointOf(socket_, true)) {}

std::shared_ptr<UdpStream> UdpStream::Create(asio::ip::udp::socket socket) {
  return std::shared_ptr<UdpStream>(new UdpStream(std::move(socket)));
}

UdpStream::~UdpStream() { Close(); }

adapter::Executor UdpStream::GetExecutor() { return socket_.get_executor(); }

asio::awaitable<Result<size_t>> UdpStream::ReadSome(std::span<uint8_t> buf) {
  // Keeps the object, and with it the socket and mutex, alive while the coroutine is suspended.
  auto self = shared_from_this();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_initiate<decltype(token), void(ErrorCode, size_t)>(
      [this, buf](auto handler) {
        // Covers only the start of the receive, so Close can take the mutex while the receive is
        // pending.
        std::lock_guard lock(mu_);
        socket_.async_receive(asio::buffer(buf.data(), buf.size()), std::move(handler));
      },
      token);
  if (ec) {
    std::lock_guard lock(mu_);
    if (closed_) co_return adapter::ErrClosed();
    co_return Error::Wrap("read udp " + remote_.ToString(), Error::FromCode(ec));
  }
  co_return n;
}

asio::awaitable<Status> UdpStream::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_initiate<decltype(token), void(ErrorCode, size_t)>(
      [this, buf](auto handler) {
        std::lock_guard lock(mu_);
        socket_.async_send(asio::buffer(buf.data(), buf.size()), std::move(handler));
      },
      token);
  if (ec) {
    std::lock_guard lock(mu_);
    if (closed_) co_return adapter::ErrClosed();
    co_return Error::Wrap("write udp " + remote_.ToString(), Error::FromCode(ec));
  }
  co_return Ok();
}

void UdpStream::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ErrorCode ignored;
  socket_.close(ignored);
}

int UdpStream::NativeHandle() const {
  std::lock_guard lock(mu_);
  return closed_ ? -1
                 : static_cast<int>(const_cast<asio::ip::udp::socket&>(socket_).native_handle());
}

}  // namespace tarvex::common::dialer
