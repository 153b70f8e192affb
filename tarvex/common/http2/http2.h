#pragma once

// HTTP/2 sessions (on nghttp2) over any engine stream, plain or TLS, with every HTTP/2 stream
// exposed as an engine `adapter::Stream`.
//
// A `ClientSession` opens request streams; a `ServerSession` hands each incoming request to a
// handler (`SniffPreface` tells cleartext HTTP/2 from HTTP/1.1 first); pool.h keeps client
// sessions to one server. On a `Stream`, `ReadSome` returns the peer's body bytes (ErrEOF() after
// its END_STREAM), `Write` sends DATA, `CloseWrite` ends our side with END_STREAM (optionally with
// trailers), and `Close` resets the stream (RST_STREAM CANCEL) while both sides are open. When
// the peer has already ended its side, `Close` ends ours with END_STREAM instead; after our
// END_STREAM it only tells the peer to stop sending (RST_STREAM NO_ERROR, after the last DATA).
//
// Executor model. A session runs on the executor of the connection it is given, which must be
// a strand or a single-threaded context (as every engine connection's is). All nghttp2 work
// happens there. The public operations may be called from coroutines on any executor: an
// operation called from another executor hops onto the session's and returns to the caller's.
// `Close` of sessions and streams may be called from any thread and is idempotent. As with
// every engine stream, one reader and one writer may use a `Stream` at a time; different
// streams of one session may be used from different tasks at once.
//
// Flow control: large windows (see `SessionOptions`), and the window is given back only as the
// reader takes bytes, so a slow reader holds back its peer without unbounded buffering. A
// `Write` completes once its bytes are in the session's send queue; the queue drains as the
// connection takes it, so a slow connection holds back writers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"

namespace tarvex::common::http2 {

namespace asio = boost::asio;

// The 24 bytes a client sends first on every HTTP/2 connection.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Header {
  std::string name;  // lower case on the wire; given names are lowered when sent
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to case), or nullptr.
const std::string* FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;  // regular headers; connection-specific ones are dropped when sent
  // Send END_STREAM with the headers: a request without body (its stream cannot be written).
  bool end_stream = false;
};

struct Response {
  int status = 0;
  Headers headers;
};

struct SessionOptions {
  // Receive windows we advertise: per stream and for the whole connection.
  uint32_t stream_window = 4 << 20;
  uint32_t connection_window = 16 << 20;
  // Bound on one header block we accept (names + values + 32 per field). A larger block resets
  // its stream (RST_STREAM).
  size_t max_header_list_size = 64 << 10;
  // Streams the peer may open at once (server side; advertised).
  uint32_t max_concurrent_streams = 1000;
  // Keep-alive: after this long without any frame from the peer, send a PING; when nothing
  // arrives within `ping_timeout` after it, the session fails with "http2: ping timeout".
  // 0: no keep-alive.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{15000};
  // Keep-alive also while no stream is open.
  bool ping_without_streams = true;
  // Close the session after it has had no open stream for this long. 0: never.
  std::chrono::milliseconds idle_timeout{0};
  // Server side: stream resets a client may send in a burst, and how many more it earns per
  // second, before the session is torn down as a rapid-reset flood. Our servers carry tunnels,
  // whose clients reset a stream for every cancelled connection, so the defaults sit well
  // above the library's own (1000 and 33 per second, which a busy client outruns) and still
  // cut off a flood.
  uint64_t reset_burst = 10000;
  uint64_t reset_rate = 1000;
};

// One HTTP/2 stream. Owned by the caller; destroying it closes it.
class Stream : public adapter::Stream {
 public:
  // Client streams: waits for the final response head (1xx heads are skipped). Fails with the
  // stream's or the session's error.
  virtual asio::awaitable<Result<Response>> ReadResponse() = 0;
  // Server streams: the request head as received.
  virtual const Request& request() const = 0;
  // Server streams: sends the response head (once). `end_stream`: no body follows.
  virtual asio::awaitable<Status> Respond(Response response, bool end_stream = false) = 0;
  // Ends our side; with `trailers`, they are sent as a final HEADERS with END_STREAM.
  virtual asio::awaitable<Status> CloseWriteWithTrailers(Headers trailers) = 0;
  // The peer's trailers; valid once `ReadSome` has returned ErrEOF().
  virtual const Headers& trailers() const = 0;
  // The stream identifier.
  virtual int32_t id() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

class SessionCore;

class ClientSession {
 public:
  // Starts a client session over `conn` (which it then owns): sends the preface and SETTINGS.
  static Result<std::shared_ptr<ClientSession>> New(adapter::StreamPtr conn,
                                                    SessionOptions options = {});
  ~ClientSession();

  // Opens a request stream. Returns once the request head is queued; the response comes with
  // `ReadResponse`. Fails when the session has failed, is closed or received GOAWAY.
  asio::awaitable<Result<StreamPtr>> OpenStream(Request request);
  // Whether a new stream may be opened now: the session works, has not received GOAWAY, and
  // has fewer open streams than the peer allows.
  bool CanTakeNewStream() const;
  // False once the session has failed or was closed.
  bool Alive() const;
  // Open streams.
  size_t ActiveStreams() const;
  // Sends GOAWAY and closes the connection; open streams fail with `reason` (by default
  // "http2: client connection closed").
  void Close(Error reason = Error());
  adapter::Executor GetExecutor() const;

 private:
  explicit ClientSession(std::shared_ptr<SessionCore> core);
  std::shared_ptr<SessionCore> core_;
};

class ServerSession {
 public:
  // Runs once per request, on a task of its own, when the request head has arrived.
  using Handler = std::function<asio::awaitable<void>(StreamPtr stream)>;

  // A server session over `conn` (which it then owns). The client's preface must be the first
  // bytes `conn` reads (put bytes already read back in front with adapter::NewBufferedStream).
  static Result<std::shared_ptr<ServerSession>> New(adapter::StreamPtr conn, Handler handler,
                                                    SessionOptions options = {});
  ~ServerSession();

  // Serves until the connection ends, fails or the session is closed; returns why (ErrEOF() when
  // the client closed the connection cleanly).
  asio::awaitable<Status> Serve();
  // Sends GOAWAY and closes the connection; open streams fail.
  void Close(Error reason = Error());
  size_t ActiveStreams() const;

 private:
  explicit ServerSession(std::shared_ptr<SessionCore> core);
  std::shared_ptr<SessionCore> core_;
};

// Reads from `conn` until it is clear whether it starts with `kClientPreface`. Returns whether
// it does, and the bytes read (to be put back in front of `conn`). A read failure before the
// answer is clear is returned.
struct PrefaceSniff {
  bool http2 = false;
  std::vector<uint8_t> read;
};
asio::awaitable<Result<PrefaceSniff>> SniffPreface(adapter::Stream& conn);

}  // namespace tarvex::common::http2
