/*
 * Serves HTTP/1.1 over TLS with blocking sockets and one thread per connection. `Serve` accepts
 * clients and starts `ServeConnection`, which sets up TLS and lets `HttpsConnection::Run` loop
 * over read, handler and answer; the handler's `HttpsResponse` writes back through that same
 * connection. The threads share `State`, whose mutex guards the connection set, the busy and done
 * marks and the stop flag. `Shutdown` sets the flag, wakes the accept loop through a pipe, and
 * waits until `Serve` has left its loop and the connections are done before it joins their
 * threads.
 */
#include "core/cmd/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/v2/qcore/local_server.h"

namespace core::cmd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tarvex::Error;
using tarvex::Status;

namespace {

constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxHeader = 16 << 10;
// A client that sends or takes nothing for this long is dropped (also during the handshake).
constexpr timeval kIoLimit{30, 0};

// Whether the text can stand in a header line: a CR or LF would end the line and let the rest pass
// for a header of its own.
bool Printable(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a
// later failure is not described by a stale entry. With an empty queue it falls back to errno.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::strerror(errno);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Beast's reads over a blocking OpenSSL connection; writes go straight to `SSL_write`.
class SslReader {
 public:
  // The reader only borrows the connection; `ServeConnection` frees it.
  explicit SslReader(SSL* ssl) : ssl_(ssl) {}

  // Makes one `SSL_read` into the first buffer that has room and returns what came, which may be
  // less than asked; Beast calls again for more. Buffers with no room at all give 0 and no error.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      int n = SSL_read(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT_MAX)));
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      ERR_clear_error();
      ec = asio::error::eof;  // a clean close, a reset or a timeout: the connection is done
      return 0;
    }
    ec = {};
    return 0;
  }
  // Beast's stream requirements ask for this throwing form too; `Run` reads with an error code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  SSL* ssl_;
};

}  // namespace

struct HttpsServer::State {
  explicit State(HttpsHandler h) : handler(std::move(h)) {}
  // One accepted connection and its thread. The thread marks it done as its last step under
  // `mu`; whoever takes it out of `conns` then joins the thread, so no thread of the server
  // outlives `Shutdown` (the last reference to the TLS context can be a connection's).
  struct Conn {
    int fd = -1;
    // True from the arrival of a whole request until its answer is finished; `Shutdown` leaves
    // such a socket open.
    bool busy = false;
    bool done = false;
    std::thread thread;
  };
  HttpsHandler handler;
  std::mutex mu;
  std::condition_variable cv;
  // Set by `Shutdown` and never cleared, so a stopped server cannot serve again.
  bool stopping = false;
  bool serving = false;
  // `Serve` polls [0] and `Shutdown` writes to [1]; -1 means that there is no pipe.
  int wake[2] = {-1, -1};
  std::set<Conn*> conns;

  // Takes the connections whose threads have ended out of `conns` (under `mu`).
  std::vector<Conn*> TakeDone() {
    std::vector<Conn*> out;
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        out.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Takes over connections that are already out of `conns`. Their threads have let go of `mu` for
  // the last time and are about to return, so the join is short.
  static void Join(const std::vector<Conn*>& ended) {
    for (Conn* conn : ended) {
      conn->thread.join();
      delete conn;
    }
  }
};

// One accepted connection: its TLS side and the exchanges on it, one after the other.
class HttpsConnection {
 public:
  HttpsConnection(HttpsServer::State* state, HttpsServer::State::Conn* conn, SSL* ssl)
      : state_(state), conn_(conn), ssl_(ssl) {}

  // Exchanges run strictly in turn: the next request is read only when the last answer has been
  // written. Returning ends the connection, and `ServeConnection` does the cleaning up.
  void Run() {
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return;
    }
    SslReader reader(ssl_);
    // Kept across requests, because one read may also bring the start of the next request. The
    // parser holds a single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(kMaxHttpsRequestBody);
      boost::system::error_code ec;
      http::read(reader, buffer, parser, ec);
      // The rest of the body is still unread and would be taken for the next request, so the
      // connection ends after the answer.
      if (ec == http::error::body_limit) {
        Whole(413, "request body too large", true);
        return;
      }
      // `SslReader` reports a timeout as eof too, so a silent client is dropped without an answer.
      // A header above `kMaxHeader` gets the 400.
      if (ec) {
        // A client that ends between requests just leaves; a broken request is told so.
        if (ec != http::error::end_of_stream && ec != asio::error::eof &&
            ec != http::error::partial_message) {
          Whole(400, "bad request", true);
        }
        return;
      }
      {
        // The check and the mark are one step under `mu`. Either `Shutdown` came first and the
        // request is not served, or `busy` is set first and `Shutdown` waits for the answer. With
        // a gap between them, the socket could be cut just as the handler starts.
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return;
        conn_->busy = true;
      }
      auto& message = parser.get();
      HttpsRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Only the body is moved out; the method and the keep-alive fields of `message` are still
      // read below.
      request.body = std::move(message.body());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      HttpsResponse response(this, message.method() == http::verb::head);
      state_->handler(request, response);
      // The client would wait for an answer that is missing or unfinished, so a silent handler
      // becomes a 500 and an open chunked answer gets its last chunk.
      if (!response.started()) response.Send(500, "no answer");
      if (response.chunked_ && !response.ended_) response.End();
      bool keep = message.keep_alive() && !response.failed();
      // A `Shutdown` that came during the exchange left this socket open, so the thread has to see
      // `stopping` and leave by itself. One that comes later finds `busy` false and ends the next
      // read.
      std::lock_guard lock(state_->mu);
      conn_->busy = false;
      if (state_->stopping || !keep) return;
    }
  }

  // Sends all of the data or answers false, and then a part may already be out. Lengths are cut to
  // INT_MAX because OpenSSL takes an int. Empty data is a success without a write.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The status line and the headers without the blank line that ends a head; `Send` and `Start`
  // add that. A header that fails `Printable` is left out and the others stay.
  static std::string Head(int status,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                       "\r\n";
    for (const auto& [name, value] : headers) {
      if (Printable(name) && Printable(value)) head += name + ": " + value + "\r\n";
    }
    return head;
  }

 private:
  // For answers given without the handler. `close` only announces the end to the client; the
  // caller still has to return from `Run`.
  void Whole(int status, std::string_view body, bool close) {
    HttpsResponse response(this, false);
    if (close) response.SetHeader("Connection", "close");
    response.Send(status, std::string(body));
  }

  HttpsServer::State* state_;
  HttpsServer::State::Conn* conn_;
  SSL* ssl_;
};

// Names match without regard to case. Of repeated headers the first one wins, and an absent header
// looks the same as an empty one.
std::string HttpsRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

void HttpsResponse::SetHeader(std::string name, std::string value) {
  if (!started_) headers_.emplace_back(std::move(name), std::move(value));
}

// The length is the body's even for a HEAD request, which gets no body: "hello " gives
// Content-Length 6 and nothing after the head. The answer counts as started before the write, so a
// failed one is not followed by a second.
void HttpsResponse::Send(int status, std::string body, std::string_view content_type) {
  if (started_) return;
  started_ = ended_ = true;
  if (!content_type.empty()) headers_.emplace_back("Content-Type", std::string(content_type));
  headers_.emplace_back("Content-Length", std::to_string(body.size()));
  std::string out = HttpsConnection::Head(status, headers_) + "\r\n";
  if (!head_) out += body;
  failed_ = !connection_->WriteAll(out);
}

// Sends the head at once. False means a failed write or an answer that had already started.
bool HttpsResponse::Start(int status, std::string_view content_type) {
  if (started_) return false;
  started_ = chunked_ = true;
  if (!content_type.empty()) headers_.emplace_back("Content-Type", std::string(content_type));
  headers_.emplace_back("Transfer-Encoding", "chunked");
  failed_ = !connection_->WriteAll(HttpsConnection::Head(status, headers_) + "\r\n");
  return !failed_;
}

// A chunk is its size in hex, a line end, the data and a line end: 26 bytes go out as "1a\r\n",
// the data, "\r\n". After a failed write the later calls no longer touch the socket.
bool HttpsResponse::Write(std::string_view data) {
  if (!chunked_ || ended_ || failed_) return false;
  if (data.empty() || head_) return true;  // an empty chunk would end the answer
  // A 64-bit size takes at most 16 hex digits, which with CR, LF and the final NUL makes 19.
  char size[20];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  std::string chunk = size;
  chunk.append(data);
  chunk += "\r\n";
  failed_ = !connection_->WriteAll(chunk);
  return !failed_;
}

// Does nothing the second time, nor after `Send`, which leaves `chunked_` false. A HEAD answer has
// no body, so it gets no last chunk.
void HttpsResponse::End() {
  if (!chunked_ || ended_) return;
  ended_ = true;
  if (!failed_ && !head_) failed_ = !connection_->WriteAll("0\r\n\r\n");
}

HttpsServer::HttpsServer(HttpsHandler handler)
    : state_(std::make_shared<State>(std::move(handler))) {}

HttpsServer::~HttpsServer() { Shutdown(); }

namespace {

// Picks "http/1.1" when the client offers it; a client that offers only other protocols gets
// no ALPN answer and speaks HTTP/1.1 anyway, or leaves.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN lists put a length byte before each name; "http/1.1" has 8 characters.
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof(kHttp11), in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The context is shared because each connection's thread holds a reference: exchanges may go on
// after `Serve` has returned.
tarvex::Result<std::shared_ptr<SSL_CTX>> ServerContext(const std::string& cert_file,
                                                       const std::string& key_file) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error::New("tls: " + OpenSSLError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A client that closes its socket without a TLS close message then counts as a normal end, and
  // renegotiation is refused.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // The last check needs both files loaded; it catches a key that does not belong to the
  // certificate.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error::New("load certificate: " + OpenSSLError());
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);
  return ctx;
}

// Takes a numeric IPv4 address only, as names are not looked up. The caller owns the returned
// socket and closes it.
tarvex::Result<int> ListenOn(const std::string& host, uint16_t port) {
  const std::string name = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Error::New(name + "not an IPv4 address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(name + std::strerror(errno));
  // Lets a restarted server bind while old connections linger in TIME_WAIT; on Linux a port with a
  // live listener is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because `close` may change errno.
    int err = errno;
    ::close(fd);
    return Error::New(name + std::strerror(err));
  }
  return fd;
}

// Runs as the connection's own thread. The plain `state` pointer holds because `Shutdown` waits
// for `done` and joins the thread before the state is freed.
void ServeConnection(HttpsServer::State* state, std::shared_ptr<SSL_CTX> ctx,
                     HttpsServer::State::Conn* conn) {
  // OpenSSL writes with write(2): a client that is gone must fail the write, not end the
  // process. SIGPIPE is sent to the writing thread, where it stays blocked.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  ::setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &kIoLimit, sizeof(kIoLimit));
  ::setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &kIoLimit, sizeof(kIoLimit));
  // Sends small chunks of a stream at once instead of holding them back to fill a packet.
  int one = 1;
  ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = SSL_new(ctx.get());
  if (ssl != nullptr && SSL_set_fd(ssl, conn->fd) == 1) {
    HttpsConnection(state, conn, ssl).Run();
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  if (ssl != nullptr) SSL_free(ssl);
  // The last use of `state`: once the lock is released, the thread only returns and can be joined.
  std::lock_guard lock(state->mu);
  ::close(conn->fd);
  conn->done = true;
  state->cv.notify_all();
}

}  // namespace

Status HttpsServer::Serve(const std::string& host, uint16_t port, const std::string& cert_file,
                          const std::string& key_file) {
  // The files and the port are tried before the state is touched, so their failures leave no pipe
  // and no `serving` mark.
  TVX_ASSIGN_OR_RETURN(auto ctx, ServerContext(cert_file, key_file));
  TVX_ASSIGN_OR_RETURN(int listener, ListenOn(host, port));
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->serving || ::pipe2(state_->wake, O_CLOEXEC) != 0) {
      ::close(listener);
      return state_->stopping ? tarvex::Ok() : Error::New("serve: already serving");
    }
    state_->serving = true;
  }
  for (;;) {
    // Waits without a time limit for a client or for the byte from `Shutdown`. The pipe is checked
    // before accepting, so a stop wins over a waiting client.
    std::array<pollfd, 2> fds{pollfd{listener, POLLIN, 0}, pollfd{state_->wake[0], POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) break;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!v2::qcore::PeerIsOurUser(fd)) {
      ::close(fd);
      continue;
    }
    std::vector<State::Conn*> ended;
    {
      std::lock_guard lock(state_->mu);
      // Threads that have ended are collected at each accept, before the count, so they do not use
      // up the 64 places.
      ended = state_->TakeDone();
      if (state_->conns.size() >= kMaxConnections) {
        ::close(fd);
      } else {
        auto* conn = new State::Conn{fd};
        state_->conns.insert(conn);
        // Started under `mu`: the new thread needs the lock to set `done`, so `conn->thread` is
        // assigned before anyone can try to join it.
        conn->thread = std::thread(ServeConnection, state_.get(), ctx, conn);
      }
    }
    State::Join(ended);
  }
  ::close(listener);
  {
    // Cleared only after the listener is closed, so the port is no longer listening when
    // `Shutdown` returns.
    std::lock_guard lock(state_->mu);
    state_->serving = false;
  }
  state_->cv.notify_all();
  return tarvex::Ok();
}

// Must not be called from a handler: it waits for every connection to end, and the handler's own
// connection could not.
void HttpsServer::Shutdown() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  if (state_->wake[1] >= 0) {
    char c = 0;
    (void)!::write(state_->wake[1], &c, 1);
  }
  for (auto* conn : state_->conns) {
    if (!conn->busy) ::shutdown(conn->fd, SHUT_RDWR);
  }
  // The wait releases `mu`, which `Serve` and the connection threads need to report their end.
  state_->cv.wait(lock, [this] {
    return !state_->serving && std::all_of(state_->conns.begin(), state_->conns.end(),
                                           [](const State::Conn* conn) { return conn->done; });
  });
  // `Serve` has left its loop, so nothing polls the pipe now. Setting -1 keeps a second call from
  // writing to it or closing it again.
  for (int& fd : state_->wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::vector<State::Conn*> ended = state_->TakeDone();
  lock.unlock();
  State::Join(ended);
}

}  // namespace core::cmd
