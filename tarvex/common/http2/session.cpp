/*
 * Runs HTTP/2 sessions over a byte stream: nghttp2 does the framing, and coroutines see each
 * HTTP/2 stream as an object to read and write. A read loop feeds received bytes to nghttp2, whose
 * callbacks fill the per-stream state and wake waiting coroutines; a write loop collects the
 * frames nghttp2 has queued and sends them. Suspending stream calls first hop to the session's
 * executor, where nghttp2 and the stream state are used without a lock. Init must succeed before
 * Start, which launches the loops. Shutdown goes through Fail, which either flushes queued frames
 * such as GOAWAY or drops the connection at once.
 */
#include "tarvex/common/http2/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <map>

#include "tarvex/common/signal.h"

namespace tarvex::common::http2 {

namespace {

using Clock = std::chrono::steady_clock;

// `code` is a library error of nghttp2 (a negative number), not an HTTP/2 error code from the
// wire; those are turned into text with nghttp2_http2_strerror in OnStreamClose.
Error H2Error(std::string_view what, int code) {
  return Error::New("http2: " + std::string(what) + ": " + nghttp2_strerror(code));
}

// HTTP/2 field names must be lower case on the wire. The cast to unsigned char matters:
// std::tolower is undefined for the negative values that bytes above 127 have in a signed char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs `fn` (a coroutine function) on `ex` and resumes the caller on its own executor.
template <class T, class F>
asio::awaitable<T> OnExecutor(adapter::Executor ex, F fn) {
  // A coroutine lambda reads its captures from the lambda object, so `fn` is taken by value: this
  // frame, or co_spawn's copy, keeps them alive until the call ends. When the caller is already on
  // `ex` the call runs in place, without a spawn.
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await fn();
  co_return co_await asio::co_spawn(ex, std::move(fn), asio::use_awaitable);
}

using common::Signal;

// Fields that describe one HTTP/1 connection and are not allowed in HTTP/2; `host` is dropped too,
// because :authority carries it. `te` passes just with the exact value "trailers", so "te: gzip"
// gives true and is left out. `name` must already be lower case.
bool ConnectionSpecific(const std::string& name, const std::string& value) {
  if (name == "te") return value != "trailers";
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "host";
}

// Name/value storage for one submission; nghttp2 copies them before returning.
struct NvList {
  // Owns the bytes that `nva` points into. Adding a field may move these strings in memory, so
  // Build has to come after the last Add.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<nghttp2_nv> nva;

  void Add(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
  }
  // Names starting with ':' are skipped, so caller headers cannot add or replace pseudo-headers.
  // HTTP/2 wants pseudo-headers first, hence callers Add those before calling this.
  void AddRegular(const Headers& headers) {
    for (const auto& h : headers) {
      std::string name = Lower(h.name);
      if (name.empty() || name[0] == ':' || ConnectionSpecific(name, h.value)) continue;
      Add(std::move(name), h.value);
    }
  }
  // The returned pointer holds until the next Add or Build, or the end of the list. Callers read
  // `nva.size()` after this call, since the entries do not exist before it.
  nghttp2_nv* Build() {
    nva.clear();
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva.data();
  }
};

}  // namespace

// Returns the first match, ignoring case, or null. The pointer leads into `headers` and dies with
// it or when it is changed. Comparing sizes first is what lets std::equal run without an end
// iterator for `name`.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &h.value;
    }
  }
  return nullptr;
}

// Shared by the session's map, the H2Stream handle and the operations under way. OnStreamClose
// drops it from the map, but the others keep it alive, so data and trailers that came before the
// close can still be read.
struct StreamState {
  explicit StreamState(adapter::Executor ex) : readable(ex), writable(ex) {}

  int32_t id = -1;
  // Receiving.
  std::vector<uint8_t> in;
  // Bytes of `in` before this offset have been read. Advancing it avoids shifting the buffer on
  // each small read; once it reaches the end, buffer and offset are reset together.
  size_t in_offset = 0;
  // The peer's END_STREAM arrived. Buffered bytes may still be left, so Read reports the end only
  // after they are gone.
  bool remote_ended = false;
  // Size of the header block being received, counted afresh for each block on the stream.
  size_t header_bytes = 0;
  bool in_trailers = false;
  Request request;  // server streams
  Response response;
  bool response_ready = false;  // client streams: the final head arrived
  int interim_status = 0;
  Headers trailers;
  // Sending.
  std::span<const uint8_t> pending;
  bool data_started = false;  // a data provider is attached
  bool deferred = false;      // the provider said it has nothing now
  bool local_end = false;     // our END_STREAM is queued
  bool end_sent = false;      // our END_STREAM has left
  // Set once a response head is queued; SubmitResponse refuses a second one.
  bool responded = false;
  bool has_trailers = false;
  Headers out_trailers;
  // Set when the user closes the stream while our END_STREAM is queued but not sent. OnFrameSend
  // then resets the stream after the end has left.
  bool rst_after_end = false;
  // Lifecycle.
  bool user_closed = false;
  bool closed = false;  // nghttp2 closed the stream
  // The first error is kept: each place that sets it checks that it is empty.
  Error error;
  // Wakes Read and AwaitResponse, which check the state again after each wake-up.
  Signal readable;
  // Wakes Write when its data has been taken or the stream has ended.
  Signal writable;

  size_t Buffered() const { return in.size() - in_offset; }
};

// Held by shared_ptr from the loops, the stream handles and posted work, so it can outlive the
// ClientSession or ServerSession in front of it. nghttp2 gets a plain `this` as user data, which
// is valid because the destructor deletes the nghttp2 session.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(adapter::StreamPtr conn, SessionOptions options, bool server,
              ServerSession::Handler handler)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        options_(options),
        server_(server),
        handler_(std::move(handler)),
        writer_signal_(ex_),
        done_signal_(ex_),
        close_timer_(ex_) {}

  ~SessionCore() {
    // Null when Init failed before nghttp2 made the session.
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Status Init();
  void Start();
  asio::awaitable<Status> WaitDone();
  void Close(Error reason);

  asio::awaitable<Result<StreamPtr>> OpenStream(Request request);

  // Stream operations, on the session's executor.
  asio::awaitable<Result<size_t>> Read(std::shared_ptr<StreamState> st, std::span<uint8_t> buf);
  asio::awaitable<Status> Write(std::shared_ptr<StreamState> st, std::span<const uint8_t> buf);
  Status EndStream(StreamState& st, Headers* trailers);
  asio::awaitable<Result<Response>> AwaitResponse(std::shared_ptr<StreamState> st);
  Status SubmitResponse(StreamState& st, const Response& response, bool end_stream);
  void CloseStream(StreamState& st);

  adapter::Executor executor() const { return ex_; }
  // These read atomics, so any thread may call them. The answer is a snapshot: the session can
  // fill up or fail before the caller acts on it, which is why OpenStream checks again.
  bool CanTakeNewStream() const { return can_take_.load(); }
  bool Alive() const { return alive_.load(); }
  size_t ActiveStreams() const { return active_.load(); }

 private:
  static SessionCore* Of(void* p) { return static_cast<SessionCore*>(p); }
  // Null for a stream that was never registered or has been closed and erased; the callbacks
  // ignore such frames or fail just that stream.
  std::shared_ptr<StreamState> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> TimerLoop();
  // Wakes the writer when nghttp2 has something to send.
  void Kick() {
    // After a failure or during a flush the writer is woken even with nothing to send, because it
    // must leave its wait to notice the state and finish.
    if (closing_ || failed_ || nghttp2_session_want_write(session_) != 0) writer_signal_.Notify();
  }
  // Fails the session. `flush`: send what is queued (GOAWAY) before closing the connection.
  void Fail(Error error, bool flush);
  void UpdateCounters();
  void Finish();

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user_data);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int code,
                            void* user_data);
  static ssize_t ReadLength(nghttp2_session*, uint8_t, int32_t, int32_t conn_window,
                            int32_t stream_window, uint32_t max_frame, void*);
  static ssize_t ProvideData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source*, void* user_data);

  adapter::StreamPtr conn_;
  adapter::Executor ex_;
  SessionOptions options_;
  bool server_;
  ServerSession::Handler handler_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;

  // The session's first failure, handed to its streams and returned by WaitDone. An orderly close
  // sets it too.
  Error failed_;
  // A flush is under way: `failed_` is set, yet the writer goes on sending what nghttp2 has queued
  // and the reader goes on draining.
  bool closing_ = false;
  // Tells the write loop to stop, and keeps Fail and Close from closing the connection a second
  // time after one of them or the writer has done it.
  bool conn_closed_ = false;
  bool goaway_received_ = false;
  // Read and write loops still running. The timer loop is not counted, so WaitDone does not wait
  // for it.
  int loops_ = 0;
  bool done_ = false;
  Signal writer_signal_;
  Signal done_signal_;
  asio::steady_timer close_timer_;
  bool close_timer_armed_ = false;
  // Time of the last bytes from the peer, whatever they were. Pings are timed from it.
  Clock::time_point last_recv_ = Clock::now();
  // When the stream map last became empty. It starts at construction, so a session that never gets
  // a stream also times out as idle.
  Clock::time_point idle_since_ = Clock::now();

  // Written on the session's executor, read from anywhere. `alive_` goes from true to false once;
  // `can_take_` may turn back to true when a stream closes.
  std::atomic<bool> alive_{true};
  std::atomic<bool> can_take_{true};
  std::atomic<size_t> active_{0};
  std::atomic<bool> close_requested_{false};
};

// The public face of one stream; destroying it closes the stream.
class H2Stream final : public Stream {
 public:
  // `id_` reads the member `st_`, as the parameter is already moved from; this relies on `st_`
  // being declared before `id_`. The copy lets id() answer without touching the shared state.
  H2Stream(std::shared_ptr<SessionCore> core, std::shared_ptr<StreamState> st)
      : core_(std::move(core)), st_(std::move(st)), id_(st_->id) {}
  ~H2Stream() override { Close(); }

  adapter::Executor GetExecutor() override { return core_->executor(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // The operation holds its own references instead of `this`, so the H2Stream may be destroyed
    // while the read is suspended. `buf` stays the caller's and must live until the call returns.
    // The other operations follow the same pattern.
    auto core = core_;
    auto st = st_;
    auto op = [core, st, buf]() -> asio::awaitable<Result<size_t>> {
      co_return co_await core->Read(st, buf);
    };
    co_return co_await OnExecutor<Result<size_t>>(core_->executor(), std::move(op));
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto core = core_;
    auto st = st_;
    auto op = [core, st, buf]() -> asio::awaitable<Status> {
      co_return co_await core->Write(st, buf);
    };
    co_return co_await OnExecutor<Status>(core_->executor(), std::move(op));
  }

  asio::awaitable<Status> CloseWrite() override { return CloseWriteWithTrailers({}); }

  asio::awaitable<Status> CloseWriteWithTrailers(Headers trailers) override {
    auto core = core_;
    auto st = st_;
    auto op = [core, st, trailers = std::move(trailers)]() mutable -> asio::awaitable<Status> {
      // An empty list becomes null, which ends the stream with a plain END_STREAM on DATA. The
      // lambda is mutable so that EndStream can move the trailers out of it.
      co_return core->EndStream(*st, trailers.empty() ? nullptr : &trailers);
    };
    co_return co_await OnExecutor<Status>(core_->executor(), std::move(op));
  }

  void Close() override {
    // An explicit Close followed by the destructor must queue one CloseStream, not two; the
    // exchange lets the first caller through.
    if (closed_.exchange(true)) return;
    auto core = core_;
    auto st = st_;
    asio::dispatch(core->executor(), [core, st] { core->CloseStream(*st); });
  }

  asio::awaitable<Result<Response>> ReadResponse() override {
    auto core = core_;
    auto st = st_;
    auto op = [core, st]() -> asio::awaitable<Result<Response>> {
      co_return co_await core->AwaitResponse(st);
    };
    co_return co_await OnExecutor<Result<Response>>(core_->executor(), std::move(op));
  }

  // Filled in on server streams, before the handle exists. A client stream does not store the
  // request it sent, so there this is a default Request.
  const Request& request() const override { return st_->request; }

  asio::awaitable<Status> Respond(Response response, bool end_stream) override {
    auto core = core_;
    auto st = st_;
    auto op = [core, st, response = std::move(response), end_stream]() -> asio::awaitable<Status> {
      co_return core->SubmitResponse(*st, response, end_stream);
    };
    co_return co_await OnExecutor<Status>(core_->executor(), std::move(op));
  }

  // The session's executor fills this in while the trailer block arrives. It is complete once a
  // read has reported end of stream, because that flag is set after the block's last field.
  const Headers& trailers() const override { return st_->trailers; }
  int32_t id() const override { return id_; }

 private:
  std::shared_ptr<SessionCore> core_;
  std::shared_ptr<StreamState> st_;
  int32_t id_;
  std::atomic<bool> closed_{false};
};

// Builds the nghttp2 session and queues the first SETTINGS. Nothing is sent until Start runs the
// write loop. After a failure the destructor frees whatever was made.
Status SessionCore::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &OnFrameNotSend);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cb, &ReadLength);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return Error::New("http2: out of memory");
  }
  // The window is given back as the reader takes bytes (see Read).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Lets an outgoing header block reach 1 MiB (1 << 20 bytes); nghttp2 fails the sending of a
  // larger one.
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  if (server_) {
    // Limits how fast a client may reset streams: `reset_burst` at once, refilled at `reset_rate`
    // per second.
    nghttp2_option_set_stream_reset_rate_limit(opt, options_.reset_burst, options_.reset_rate);
  }
  int rv = server_ ? nghttp2_session_server_new2(&session_, cb, this, opt)
                   : nghttp2_session_client_new2(&session_, cb, this, opt);
  // nghttp2 copied both objects into the session, so they are freed here whether or not creation
  // worked.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return H2Error("session", rv);
  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1 << 18},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.max_header_list_size)},
  };
  // A server caps the streams its peer may open. A client turns server push off instead, as the
  // callbacks here create no state for pushed streams.
  if (server_) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams});
  } else {
    settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  if (rv != 0) return H2Error("settings", rv);
  // 65535 is the protocol's initial connection window. SETTINGS cannot change it, so it is raised
  // on stream 0 with a WINDOW_UPDATE: for 1048576 the increment is 983041. A smaller setting has
  // no effect.
  if (options_.connection_window > 65535) {
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<int32_t>(options_.connection_window));
    if (rv != 0) return H2Error("window", rv);
  }
  return Ok();
}

void SessionCore::Start() {
  auto self = shared_from_this();
  // Set before the spawns, so that a loop that ends early counts down from 2. Each coroutine
  // captures `self`, which keeps the core alive until it ends.
  loops_ = 2;
  auto read = [self]() -> asio::awaitable<void> { co_await self->ReadLoop(); };
  auto write = [self]() -> asio::awaitable<void> { co_await self->WriteLoop(); };
  asio::co_spawn(ex_, std::move(read), asio::detached);
  asio::co_spawn(ex_, std::move(write), asio::detached);
  if (options_.ping_interval.count() > 0 || options_.idle_timeout.count() > 0) {
    auto timers = [self]() -> asio::awaitable<void> { co_await self->TimerLoop(); };
    asio::co_spawn(ex_, std::move(timers), asio::detached);
  }
}

// Both loops call this once as they leave. The later one marks the session done, so nobody is told
// of the end while the other still uses the connection.
void SessionCore::Finish() {
  if (--loops_ > 0) return;
  done_ = true;
  done_signal_.Notify();
}

// Checks the flag before waiting, so a call after the end returns at once. The loops end only
// after a failure was recorded, hence even a requested close returns an error, such as ErrClosed.
asio::awaitable<Status> SessionCore::WaitDone() {
  while (!done_) co_await done_signal_.Wait();
  co_return failed_;
}

// Run after received data, a new stream or a closed one. With a peer limit of 100 and 100 streams
// open, 100 < 100 is false and the session takes no more until one closes. Stopping at stream id 1
// << 30 retires the session well before ids run out at 2^31 - 1.
void SessionCore::UpdateCounters() {
  active_.store(streams_.size());
  bool take = !failed_ && !goaway_received_ &&
              streams_.size() < nghttp2_session_get_remote_settings(
                                    session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) &&
              nghttp2_session_get_next_stream_id(session_) < (1u << 30);
  can_take_.store(take);
}

// May be called more than once: the first error stays, but a later call with `flush` false still
// closes the connection, for example when a read fails during a flush. Streams that already have
// an error keep it.
void SessionCore::Fail(Error error, bool flush) {
  if (!failed_) {
    failed_ = error;
    alive_.store(false);
    can_take_.store(false);
    for (auto& [id, st] : streams_) {
      if (!st->error) st->error = error;
      st->readable.Notify();
      st->writable.Notify();
    }
  }
  if (flush) {
    closing_ = true;
    Kick();
    // A peer that does not read must not keep the connection open.
    if (!close_timer_armed_) {
      close_timer_armed_ = true;
      close_timer_.expires_after(std::chrono::seconds(2));
      auto self = shared_from_this();
      close_timer_.async_wait([self](const boost::system::error_code& ec) {
        // The writer cancels this timer when it ends, which arrives here as an error and needs no
        // action.
        if (!ec) self->conn_->Close();
      });
    }
  } else if (!conn_closed_) {
    conn_closed_ = true;
    conn_->Close();
    Kick();
  }
}

void SessionCore::Close(Error reason) {
  // May be called from any thread. The first call decides the reason; later ones, such as the
  // destructor's after an explicit Close, do nothing.
  if (close_requested_.exchange(true)) return;
  if (!reason) reason = adapter::ErrClosed();
  auto self = shared_from_this();
  asio::dispatch(ex_, [self, reason] {
    // An already failed session gets no second GOAWAY; its connection is just closed.
    if (self->failed_) {
      if (!self->conn_closed_) {
        self->conn_closed_ = true;
        self->conn_->Close();
      }
      return;
    }
    // Queues the GOAWAY that Fail then has the writer flush before the connection closes.
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->Fail(reason, true);
  });
}

asio::awaitable<void> SessionCore::ReadLoop() {
  std::vector<uint8_t> buf(64 << 10);
  // After a failure the loop goes on only during a flush. What it reads then is thrown away, and
  // it ends when the connection closes.
  while (!failed_ || closing_) {
    auto n = co_await conn_->ReadSome(buf);
    if (!n.ok()) {
      Fail(n.error(), false);
      break;
    }
    last_recv_ = Clock::now();
    if (failed_) continue;  // draining until the GOAWAY is out
    // Runs the On... callbacks before it returns, so streams and counters are up to date
    // afterwards.
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
    if (rv < 0) {
      // nghttp2 has queued a GOAWAY for protocol errors; send it, then close.
      if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      }
      Fail(H2Error("receive", static_cast<int>(rv)), true);
      continue;
    }
    UpdateCounters();
    // Receiving can queue replies, such as acknowledgements of SETTINGS and PING, which the writer
    // must pick up.
    Kick();
    // nghttp2 expects nothing more in either direction, for example after a GOAWAY once the last
    // stream has ended.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      Fail(Error::New("http2: connection finished"), true);
    }
  }
  Finish();
}

asio::awaitable<void> SessionCore::WriteLoop() {
  std::vector<uint8_t> out;
  out.reserve(256 << 10);
  while (!conn_closed_) {
    out.clear();
    // Gathers small frames into one write. The size is checked before each piece, so a batch can
    // pass 256 KiB by one piece. Pieces are copied because nghttp2's pointer is valid only until
    // the next call.
    while (out.size() < (256 << 10) && (!failed_ || closing_)) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Fail(H2Error("send", static_cast<int>(n)), false);
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (conn_closed_) break;
    if (!out.empty()) {
      Status st = co_await conn_->Write(out);
      if (!st.ok()) {
        Fail(st.error(), false);
        break;
      }
      // Frames may have been queued during the write, so look again before sleeping.
      continue;
    }
    // Nothing is left to send, so the flush is complete and the connection can close.
    if (closing_) {
      conn_closed_ = true;
      conn_->Close();
      break;
    }
    if (failed_) break;
    co_await writer_signal_.Wait();
  }
  // Releases the reference that the timer's handler holds on the session, and keeps it from firing
  // later.
  close_timer_.cancel();
  Finish();
}

asio::awaitable<void> SessionCore::TimerLoop() {
  using std::chrono::milliseconds;
  milliseconds step(1000);
  // Polls at a quarter of the shortest positive setting, between 50 ms and 1 s. For 10 s, 2 s and
  // 0: 2500 leaves the step at 1000, 500 lowers it to 500, and 0 is skipped, giving 500 ms.
  for (milliseconds d : {options_.ping_interval, options_.ping_timeout, options_.idle_timeout}) {
    if (d.count() > 0) step = std::min(step, std::max(milliseconds(50), d / 4));
  }
  asio::steady_timer timer(ex_);
  bool ping_outstanding = false;
  Clock::time_point ping_sent;
  while (!failed_) {
    timer.expires_after(step);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The session may have failed during the sleep. A failure does not cut the sleep short, so
    // this loop can linger for one step.
    if (failed_) break;
    auto now = Clock::now();
    if (options_.ping_interval.count() > 0) {
      if (ping_outstanding) {
        // Any bytes received since the ping count as the answer, not just its acknowledgement:
        // they show equally well that the peer is there.
        if (last_recv_ >= ping_sent) {
          ping_outstanding = false;
        } else if (now - ping_sent >= options_.ping_timeout) {
          // Closed without a flush, as a silent peer is unlikely to take a GOAWAY.
          Fail(Error::New("http2: ping timeout"), false);
          break;
        }
      }
      bool wanted = options_.ping_without_streams || !streams_.empty();
      // Pings go out only after a quiet spell of `ping_interval`, so a busy connection sends none.
      if (!ping_outstanding && wanted && now - last_recv_ >= options_.ping_interval) {
        if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0) {
          ping_outstanding = true;
          ping_sent = now;
          Kick();
        }
      }
    }
    if (options_.idle_timeout.count() > 0 && streams_.empty() &&
        now - idle_since_ >= options_.idle_timeout) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      Fail(Error::New("http2: idle timeout"), true);
      break;
    }
  }
}

// Callbacks. They run inside mem_recv/mem_send, on the session's executor.

int SessionCore::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  SessionCore* self = Of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (self->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_shared<StreamState>(self->ex_);
    st->id = frame->hd.stream_id;
    // Clears the defaults of Request, so that a field the client left out reads as empty; a plain
    // CONNECT, for one, has neither scheme nor path.
    st->request.method.clear();
    st->request.scheme.clear();
    st->request.path.clear();
    self->streams_[st->id] = st;
    return 0;
  }
  // A further block on a known stream: trailers, or for a client a response head.
  if (auto st = self->Find(frame->hd.stream_id)) {
    st->header_bytes = 0;
    // A client's final head may follow interim (1xx) heads in a block of either category.
    st->in_trailers =
        frame->headers.cat == NGHTTP2_HCAT_HEADERS && (self->server_ || st->response_ready);
    // Drops the fields of an interim head, so that those of a 103 do not mix with the 200 that
    // follows.
    if (!self->server_ && !st->in_trailers) st->response = Response();
  }
  return 0;
}

int SessionCore::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                          void* user_data) {
  SessionCore* self = Of(user_data);
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  // Counts 32 bytes of overhead per field, as HTTP/2 defines the header list size: "te: trailers"
  // costs 2 + 8 + 32 = 42. Without it, many tiny fields would look cheap.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > self->options_.max_header_list_size) {
    if (!st->error) st->error = Error::New("http2: header list too large");
    // Fails this stream alone; the session goes on. The error is set first, so OnStreamClose keeps
    // it instead of a general reset message.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (st->in_trailers) {
    if (!n.empty() && n[0] != ':') st->trailers.push_back({std::move(n), std::move(v)});
    return 0;
  }
  if (self->server_) {
    Request& r = st->request;
    if (n == ":method") {
      r.method = std::move(v);
    } else if (n == ":scheme") {
      r.scheme = std::move(v);
    } else if (n == ":authority") {
      r.authority = std::move(v);
    } else if (n == ":path") {
      r.path = std::move(v);
    } else if (n.empty() || n[0] != ':') {
      r.headers.push_back({std::move(n), std::move(v)});
    }
    return 0;
  }
  if (n == ":status") {
    int status = 0;
    // For "204" the value goes 0, 2, 20, 204.
    for (char c : v) status = status * 10 + (c - '0');  // nghttp2 checked the three digits
    st->response.status = status;
  } else if (!n.empty() && n[0] != ':') {
    st->response.headers.push_back({std::move(n), std::move(v)});
  }
  return 0;
}

int SessionCore::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  SessionCore* self = Of(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      // Streams already open carry on. UpdateCounters, run after this batch of input, stops new
      // ones.
      self->goaway_received_ = true;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !st->in_trailers) {
    if (self->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Reached when the whole request head is in. The handler gets the first handle to the
      // stream, so the stream closes when the last copy of that handle is dropped.
      if (self->handler_ && !st->error) {
        StreamPtr stream = std::make_shared<H2Stream>(self->shared_from_this(), st);
        // Posted, so that the handler never starts inside nghttp2's callbacks.
        auto core = self->shared_from_this();
        asio::post(self->ex_, [core, stream]() mutable {
          asio::co_spawn(core->ex_, core->handler_(std::move(stream)), asio::detached);
        });
      }
    } else if (!self->server_ && st->response.status >= 200) {
      st->response_ready = true;
      st->readable.Notify();
    }
  }
  // Tested for HEADERS as well as DATA, since a head without a body or a trailer block can end the
  // stream. Their fields and bytes were stored by earlier callbacks.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->remote_ended = true;
    st->readable.Notify();
  }
  return 0;
}

int SessionCore::OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                        size_t len, void* user_data) {
  SessionCore* self = Of(user_data);
  auto st = self->Find(id);
  if (!st || st->user_closed) {
    // Nobody will read these bytes: give the window back at once.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  if (st->in_offset > 0 && st->in_offset == st->in.size()) {
    st->in.clear();
    st->in_offset = 0;
  }
  // The window is not given back here but in Read. Unread bytes are therefore bounded by the
  // window, and a slow reader slows the sender.
  st->in.insert(st->in.end(), data, data + len);
  st->readable.Notify();
  return 0;
}

int SessionCore::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user_data) {
  SessionCore* self = Of(user_data);
  auto st = self->Find(id);
  if (!st) return 0;
  st->closed = true;
  if (!st->error) {
    // A stream ends without an error only if the close code is NO_ERROR and both sides sent their
    // END_STREAM. Otherwise waiting readers would be left without a reason.
    if (code != NGHTTP2_NO_ERROR) {
      st->error = Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(code));
    } else if (!st->remote_ended || !st->end_sent) {
      st->error = Error::New("http2: stream closed");
    }
  }
  st->pending = {};
  st->readable.Notify();
  st->writable.Notify();
  self->streams_.erase(id);
  if (self->streams_.empty()) self->idle_since_ = Clock::now();
  self->UpdateCounters();
  return 0;
}

int SessionCore::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame,
                             void* user_data) {
  SessionCore* self = Of(user_data);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  st->end_sent = true;
  // The reader has gone and our side is complete, so NO_ERROR asks the peer to stop sending what
  // nobody will read.
  if (st->rst_after_end && !st->remote_ended && !st->closed) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int SessionCore::OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int code,
                                void* user_data) {
  SessionCore* self = Of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // The head was queued but could not be sent, for example because a GOAWAY came in first. The
  // library's reason is recorded for those waiting.
  if (auto st = self->Find(frame->hd.stream_id)) {
    if (!st->error) st->error = H2Error("headers not sent", code);
    st->readable.Notify();
    st->writable.Notify();
  }
  return 0;
}

ssize_t SessionCore::ReadLength(nghttp2_session*, uint8_t, int32_t, int32_t conn_window,
                                int32_t stream_window, uint32_t max_frame, void*) {
  // Larger DATA frames than the default 16 KiB where the peer allows them: fewer frames for
  // bulk transfers.
  int64_t n = std::min<int64_t>({max_frame, 64 << 10, conn_window, stream_window});
  // nghttp2 needs a positive length, so a closed window still gives 1. With a frame limit of 16384
  // and windows of 40000 and 9000 the result is 9000; with large windows and frames it is capped
  // at 65536.
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

ssize_t SessionCore::ProvideData(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source*, void* user_data) {
  SessionCore* self = Of(user_data);
  auto st = self->Find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Called by nghttp2 while the writer collects frames. It copies straight from the buffer of the
  // suspended Write, and wakes that Write once the last byte is taken, which is before the bytes
  // reach the network.
  size_t n = std::min(length, st->pending.size());
  if (n > 0) {
    std::memcpy(buf, st->pending.data(), n);
    st->pending = st->pending.subspan(n);
    if (st->pending.empty()) st->writable.Notify();
    return static_cast<ssize_t>(n);
  }
  // Nothing to send yet, but the stream is not over: nghttp2 stops asking until
  // nghttp2_session_resume_data. `deferred` records that this call is due.
  if (!st->local_end) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (st->has_trailers) {
    NvList nv;
    nv.AddRegular(st->out_trailers);
    nghttp2_nv* nva = nv.Build();
    // With trailers queued, END_STREAM must travel on them and not on this DATA frame. If queuing
    // them fails, the flag stays off and the DATA frame ends the stream.
    if (nghttp2_submit_trailer(session, id, nva, nv.nva.size()) == 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }
  return 0;
}

asio::awaitable<Result<StreamPtr>> SessionCore::OpenStream(Request request) {
  // Checked again here, on the session's executor, because the caller chose the session from a
  // snapshot.
  if (failed_) co_return failed_;
  if (goaway_received_) co_return Error::New("http2: server sent GOAWAY");
  NvList nv;
  nv.Add(":method", request.method);
  // A plain CONNECT carries just :method and :authority; one with a path keeps :scheme and :path.
  bool connect = request.method == "CONNECT" && request.path.empty();
  if (!connect) {
    nv.Add(":scheme", request.scheme);
    nv.Add(":path", request.path.empty() ? "/" : request.path);
  }
  nv.Add(":authority", request.authority);
  nv.AddRegular(request.headers);
  nghttp2_nv* nva = nv.Build();
  nghttp2_data_provider provider{};
  provider.read_callback = &ProvideData;
  // Without a provider the HEADERS frame itself ends the stream. The call only queues the request,
  // so the stream can be registered below before the writer runs and callbacks look it up.
  int32_t id = nghttp2_submit_request(session_, nullptr, nva, nv.nva.size(),
                                      request.end_stream ? nullptr : &provider, nullptr);
  if (id < 0) co_return H2Error("submit request", id);
  auto st = std::make_shared<StreamState>(ex_);
  st->id = id;
  st->data_started = !request.end_stream;
  st->local_end = request.end_stream;
  streams_[id] = st;
  UpdateCounters();
  Kick();
  co_return StreamPtr(std::make_shared<H2Stream>(shared_from_this(), st));
}

asio::awaitable<Result<size_t>> SessionCore::Read(std::shared_ptr<StreamState> st,
                                                  std::span<uint8_t> buf) {
  while (true) {
    if (st->user_closed) co_return adapter::ErrClosed();
    // Buffered bytes come before end and error, so data that arrived ahead of a reset is still
    // delivered. With 10 bytes buffered, a 4-byte `buf` gets 4, 4 and 2, and then EOF if the peer
    // has ended.
    if (st->Buffered() > 0) {
      size_t n = std::min(buf.size(), st->Buffered());
      std::memcpy(buf.data(), st->in.data() + st->in_offset, n);
      st->in_offset += n;
      if (st->in_offset == st->in.size()) {
        st->in.clear();
        st->in_offset = 0;
      }
      if (!failed_) {
        // Gives the window back for the bytes taken. This may queue a WINDOW_UPDATE, hence the
        // Kick; without it the peer would stall once the window is used up.
        nghttp2_session_consume(session_, st->id, n);
        Kick();
      }
      co_return n;
    }
    if (st->remote_ended) co_return adapter::ErrEOF();
    if (st->error) co_return st->error;
    if (st->closed) co_return Error::New("http2: stream closed");
    co_await st->readable.Wait();
  }
}

asio::awaitable<Status> SessionCore::Write(std::shared_ptr<StreamState> st,
                                           std::span<const uint8_t> buf) {
  if (st->user_closed) co_return adapter::ErrClosed();
  if (st->error) co_return st->error;
  if (st->closed) co_return Error::New("http2: stream closed");
  if (st->local_end) co_return Error::New("http2: write after end of stream");
  if (!st->data_started) co_return Error::New("http2: response head not sent");
  if (buf.empty()) co_return Ok();
  // Keeps a view, not a copy: `buf` must stay valid until this returns, and a stream takes one
  // write at a time because there is one `pending`.
  st->pending = buf;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  Kick();
  // Waits until nghttp2 has taken all bytes. When the peer's window is full this does not happen,
  // so the caller is held back.
  while (!st->pending.empty()) {
    if (st->user_closed || st->error || st->closed) {
      // The caller's buffer may vanish after the return, so no view of it may be left behind.
      st->pending = {};
      if (st->user_closed) co_return adapter::ErrClosed();
      co_return st->error ? st->error : Error::New("http2: stream closed");
    }
    co_await st->writable.Wait();
  }
  co_return Ok();
}

Status SessionCore::EndStream(StreamState& st, Headers* trailers) {
  if (st.user_closed) return adapter::ErrClosed();
  // Ending twice is fine, but trailers given the second time are ignored.
  if (st.local_end) return Ok();
  if (st.error) return st.error;
  if (st.closed) return Error::New("http2: stream closed");
  if (!st.data_started) return Error::New("http2: response head not sent");
  // Only marks the end. ProvideData sends what is still pending first, then acts on this flag and
  // the trailers, so the return does not mean that the end was sent.
  st.local_end = true;
  if (trailers) {
    st.has_trailers = true;
    st.out_trailers = std::move(*trailers);
  }
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(session_, st.id);
  }
  Kick();
  return Ok();
}

asio::awaitable<Result<Response>> SessionCore::AwaitResponse(std::shared_ptr<StreamState> st) {
  if (server_) co_return Error::New("http2: not a client stream");
  // A response that arrived is returned even if the stream failed later, and repeated calls return
  // it again.
  while (!st->response_ready) {
    if (st->user_closed) co_return adapter::ErrClosed();
    if (st->error) co_return st->error;
    if (st->closed) co_return Error::New("http2: stream closed without a response");
    co_await st->readable.Wait();
  }
  co_return st->response;
}

Status SessionCore::SubmitResponse(StreamState& st, const Response& response, bool end_stream) {
  if (!server_) return Error::New("http2: not a server stream");
  if (st.user_closed) return adapter::ErrClosed();
  if (st.error) return st.error;
  if (st.closed) return Error::New("http2: stream closed");
  if (st.responded) return Error::New("http2: response head already sent");
  // Keeps :status at three digits.
  if (response.status < 100 || response.status > 999) return Error::New("http2: bad status");
  NvList nv;
  nv.Add(":status", std::to_string(response.status));
  nv.AddRegular(response.headers);
  nghttp2_nv* nva = nv.Build();
  nghttp2_data_provider provider{};
  provider.read_callback = &ProvideData;
  int rv = nghttp2_submit_response(session_, st.id, nva, nv.nva.size(),
                                   end_stream ? nullptr : &provider);
  if (rv != 0) return H2Error("submit response", rv);
  st.responded = true;
  // Without a provider the head ends the stream, so later writes are refused; with one, Write and
  // EndStream become usable.
  st.data_started = !end_stream;
  st.local_end = end_stream;
  Kick();
  return Ok();
}

void SessionCore::CloseStream(StreamState& st) {
  if (st.user_closed) return;
  st.user_closed = true;
  st.pending = {};
  // Taken before the buffer is cleared. These bytes still count against the connection window that
  // all streams share, so they are given back below or the other streams would slowly lose room.
  size_t unread = st.Buffered();
  st.in.clear();
  st.in.shrink_to_fit();
  st.in_offset = 0;
  st.readable.Notify();
  st.writable.Notify();
  if (failed_) return;
  if (unread > 0) nghttp2_session_consume(session_, st.id, unread);
  if (!st.closed) {
    // `data_started` is required because the end is sent through the data provider. A server
    // stream without a response has none and is reset instead.
    if (!st.local_end && st.remote_ended && st.data_started) {
      // The peer is done: end our side too rather than reset, which some servers count
      // against the connection.
      st.local_end = true;
      if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(session_, st.id);
      }
    } else if (!st.local_end) {
      // Our side is unfinished and cannot be ended normally, so CANCEL drops the stream in both
      // directions.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    } else if (!st.remote_ended) {
      // Our side is complete: let it leave, then tell the peer to stop sending.
      if (st.end_sent) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
      } else {
        st.rst_after_end = true;
      }
    }
  }
  Kick();
}

// Sessions.

ClientSession::ClientSession(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
// Closing fails the streams still open, so the session has to be kept while they are in use. The
// core itself lives on until its loops have flushed the GOAWAY.
ClientSession::~ClientSession() { core_->Close(Error()); }

Result<std::shared_ptr<ClientSession>> ClientSession::New(adapter::StreamPtr conn,
                                                          SessionOptions options) {
  auto core = std::make_shared<SessionCore>(std::move(conn), options, false, nullptr);
  TVX_RETURN_IF_ERROR(core->Init());
  // Starts at once, so SETTINGS go out and input is read before the first stream is opened.
  core->Start();
  return std::shared_ptr<ClientSession>(new ClientSession(std::move(core)));
}

asio::awaitable<Result<StreamPtr>> ClientSession::OpenStream(Request request) {
  auto core = core_;
  auto op = [core, request = std::move(request)]() -> asio::awaitable<Result<StreamPtr>> {
    co_return co_await core->OpenStream(request);
  };
  co_return co_await OnExecutor<Result<StreamPtr>>(core_->executor(), std::move(op));
}

bool ClientSession::CanTakeNewStream() const { return core_->CanTakeNewStream(); }
bool ClientSession::Alive() const { return core_->Alive(); }
size_t ClientSession::ActiveStreams() const { return core_->ActiveStreams(); }
void ClientSession::Close(Error reason) { core_->Close(std::move(reason)); }
adapter::Executor ClientSession::GetExecutor() const { return core_->executor(); }

ServerSession::ServerSession(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
ServerSession::~ServerSession() { core_->Close(Error()); }

Result<std::shared_ptr<ServerSession>> ServerSession::New(adapter::StreamPtr conn, Handler handler,
                                                          SessionOptions options) {
  auto core = std::make_shared<SessionCore>(std::move(conn), options, true, std::move(handler));
  TVX_RETURN_IF_ERROR(core->Init());
  // Not started yet: nothing is read or sent until Serve.
  return std::shared_ptr<ServerSession>(new ServerSession(std::move(core)));
}

asio::awaitable<Status> ServerSession::Serve() {
  auto core = core_;
  auto op = [core]() -> asio::awaitable<Status> {
    // Serve must be called once, since each Start launches a new pair of loops. It returns when
    // both have ended.
    core->Start();
    co_return co_await core->WaitDone();
  };
  co_return co_await OnExecutor<Status>(core_->executor(), std::move(op));
}

void ServerSession::Close(Error reason) { core_->Close(std::move(reason)); }
size_t ServerSession::ActiveStreams() const { return core_->ActiveStreams(); }

// `read` returns every byte taken from the connection, possibly beyond the preface, because
// whoever handles the connection next has to process them first. A connection that fails or ends
// before the answer is known gives an error.
asio::awaitable<Result<PrefaceSniff>> SniffPreface(adapter::Stream& conn) {
  PrefaceSniff out;
  uint8_t chunk[4096];
  while (out.read.size() < kClientPreface.size()) {
    auto n = co_await conn.ReadSome(chunk);
    if (!n.ok()) co_return n.error();
    out.read.insert(out.read.end(), chunk, chunk + *n);
    size_t k = std::min(out.read.size(), kClientPreface.size());
    // Compares what has arrived so far. "GET" differs from the preface at its first byte, so an
    // HTTP/1 request is recognised at once, without waiting for more bytes that a short one might
    // not send.
    if (std::memcmp(out.read.data(), kClientPreface.data(), k) != 0) co_return out;
  }
  out.http2 = true;
  co_return out;
}

}  // namespace tarvex::common::http2
