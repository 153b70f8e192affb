#pragma once

// A QUIC client connection (RFC 9000) on ngtcp2 with GnuTLS for the handshake, for the
// protocols that run over QUIC (DNS over QUIC, HTTP/3, and the QUIC-based proxy transports).
//
// The connection owns its UDP I/O: either an engine packet connection (what a dialer's
// `ListenPacket` gives, so the packets follow the engine's routing) or a UDP socket of its own,
// read and written with recvmmsg/sendmmsg. Every piece of QUIC state lives on one strand; the
// public operations may be called from any executor and resume their caller on its own one.
//
// The server's certificate is always verified: against the system's roots, or the PEM file in
// SSL_CERT_FILE when that is set, or the PEM file given in the options. There is no way to skip
// verification. The server must pick one of the offered ALPN protocols.
//
// Streams are `adapter::Stream`s. Data given to `Write` is copied and sent in the background
// (a stream buffers at most `kMaxStreamBuffer` bytes not yet acknowledged before `Write`
// waits); `CloseWrite` sends FIN; `Close` resets a stream that has not ended both ways.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::quic {

namespace asio = boost::asio;

// Bytes a stream keeps unacknowledged before `Write` waits.
inline constexpr size_t kMaxStreamBuffer = 1 << 20;

struct ClientOptions {
  // The name the certificate must carry (a DNS name, also sent as SNI, or an IP address, which
  // is matched against the certificate's IP entries and not sent). Required.
  std::string server_name;
  // ALPN protocols offered, in order of preference. Required.
  std::vector<std::string> alpn;
  // A PEM file of roots to trust instead of the system's (and of SSL_CERT_FILE).
  std::string ca_file;
  // How long the handshake may take (the dial's context may end it earlier).
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Silence after which the connection is dropped.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Unidirectional streams the server may open (HTTP/3 needs 3).
  uint64_t max_incoming_uni_streams = 0;
  // The application error code sent with `Close`.
  uint64_t close_error_code = 0;
};

class Connection;

// One QUIC stream.
class Stream final : public adapter::Stream {
 public:
  struct State;
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> state);
  ~Stream() override;

  int64_t id() const;

  // adapter::Stream.
  adapter::Executor GetExecutor() override;
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Status> CloseWrite() override;
  void Close() override;
  Destination LocalAddr() const override;
  Destination RemoteAddr() const override;

  // Resets the stream with `code` (RESET_STREAM and STOP_SENDING).
  void Reset(uint64_t code);

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<State> state_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The strand every callback and stream operation of this connection runs on.
  adapter::Executor GetExecutor();

  // Opens a bidirectional (or unidirectional) stream, waiting while the server's stream limit
  // is reached. Fails once the connection is closed, or when `ctx` is done.
  asio::awaitable<Result<std::shared_ptr<Stream>>> OpenStream(Context ctx);
  asio::awaitable<Result<std::shared_ptr<Stream>>> OpenUniStream(Context ctx);
  // The next unidirectional stream the server opened.
  asio::awaitable<Result<std::shared_ptr<Stream>>> AcceptUniStream(Context ctx);

  // The ALPN protocol the server picked.
  std::string ALPN() const;
  // Whether the connection has ended (closed here, by the peer, or by a failure).
  bool IsClosed() const;
  // Why it ended; success while open.
  Status CloseError() const;

  // Sends CONNECTION_CLOSE with `ClientOptions::close_error_code` (or `code`) and releases the
  // I/O. Idempotent; any thread. Open streams fail with ErrClosed(). Dropping the last
  // reference (streams hold one each) closes too.
  void Close();
  void CloseWithError(uint64_t code, std::string reason);

  Destination LocalAddr() const;
  Destination RemoteAddr() const;

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Connects to `remote` through `packet_conn` (which the connection then owns and closes) and
// completes the handshake. `remote` may be a domain name when the packet connection resolves
// it; answers are then taken from any source.
asio::awaitable<Result<ConnectionPtr>> Dial(Context ctx, adapter::PacketConnPtr packet_conn,
                                            Destination remote, ClientOptions options);

// Connects to `remote` (an address) over a UDP socket of its own on `executor`.
asio::awaitable<Result<ConnectionPtr>> DialUDP(Context ctx, adapter::Executor executor,
                                               Destination remote, ClientOptions options);

// Opens a packet connection for `remote` with `dialer` (so the packets take the dialer's route)
// and dials over it.
asio::awaitable<Result<ConnectionPtr>> DialWith(Context ctx, adapter::Dialer& dialer,
                                                Destination remote, ClientOptions options);

}  // namespace tarvex::common::quic
