/*
 * Runs the client end of an HTTP/2 connection through nghttp2, entirely in memory. Submit queues a
 * request, Output drains the bytes to send, and Input feeds received bytes to nghttp2, whose
 * callbacks fill the shared Impl. The caller alternates Output and Input until done(), then calls
 * Take, which must come before the next Submit. A failure of one request is kept in `error` and
 * cleared by the next Submit, while `fatal` marks the whole connection as failed and stays set.
 */
#include <nghttp2/nghttp2.h>

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "tarvex/common/httpclient/internal/message.h"

namespace tarvex::common::httpclient::internal {

namespace {

// Serves twice: New announces it to the server as a setting, and OnHeader enforces it on what
// arrives.
constexpr size_t kHeaderLimit = 64 * 1024;
// 4 << 20 is 4 MiB for one stream and 16 << 20 is 16 MiB for the connection; nghttp2 sends the
// window updates as data is consumed.
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;

// The comparison is exact, so callers pass a lower-cased name. `host` is replaced by :authority,
// and `content-length` is worked out again from the body in Submit. The others describe a single
// HTTP/1.1 connection, and `te` is dropped whatever its value.
bool ConnectionSpecific(const std::string& name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "host" ||
         name == "content-length" || name == "te";
}

}  // namespace

// nghttp2 holds this object's address as user data, so it must not move while the session lives;
// the codec keeps it on the heap for that reason.
struct H2Codec::Impl {
  nghttp2_session* session = nullptr;
  size_t limit = 0;
  std::string user_agent;

  // The request under way.
  int32_t stream_id = -1;
  // Stays true from a successful Submit until Take, so an answer that is complete but not yet
  // taken still blocks the next request.
  bool active = false;
  bool done = false;
  bool started = false;
  bool interim = false;  // reading a 1xx header block
  // Sums the header blocks of the whole stream, interim answers and trailers included; only Submit
  // resets it.
  size_t header_bytes = 0;
  Response response;
  Error error;
  std::string body;
  // How much of `body` ReadBody has already handed to nghttp2.
  size_t body_offset = 0;

  // Set by a GOAWAY from the server. The running request may still finish; only reuse is ruled
  // out.
  bool goaway = false;
  Error fatal;

  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  static Impl* Of(void* user_data) { return static_cast<Impl*>(user_data); }

  // Between requests stream_id is -1, which no real stream has, so late frames of an earlier
  // stream match nothing here or in the other callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl* self = Of(user_data);
    if (frame->hd.stream_id == self->stream_id) self->started = true;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    Impl* self = Of(user_data);
    // Trailers arrive as HEADERS frames too, so they pass this test and end up in response.headers
    // after the ordinary fields.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->stream_id) return 0;
    // The 32 is HTTP/2's own per-field overhead in a header list size: a field `a` with value `b`
    // counts as 34.
    self->header_bytes += namelen + valuelen + 32;
    if (self->header_bytes > kHeaderLimit) {
      if (!self->error) self->error = Error::New("http: response header too large");
      // This code makes nghttp2 reset only this stream and leaves the session running.
      // OnStreamClose then marks the request done and keeps the error set here.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
      // Comparing `end` with the end of the value refuses trailing text: `20x` parses as 20 but
      // stops one character short.
      if (ec != std::errc() || end != v.data() + v.size() || status < 100 || status > 999) {
        if (!self->error) self->error = Error::New("http2: malformed status");
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      // With 103, interim becomes true, the fields of that block are dropped and response.status
      // stays 0, so head_status() reports nothing until the final answer.
      self->interim = status < 200;
      if (!self->interim) self->response.status = status;
      return 0;
    }
    if (self->interim || n.empty() || n[0] == ':') return 0;
    self->response.headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl* self = Of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway = true;
    if (frame->hd.stream_id == self->stream_id) {
      // Any frame on the stream counts, even a reset or a window update without answer bytes.
      self->started = true;
      // nghttp2 reports a HEADERS frame after its fields, so this is the end of the block and the
      // next one starts afresh.
      if (frame->hd.type == NGHTTP2_HEADERS) self->interim = false;
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t len, void* user_data) {
    Impl* self = Of(user_data);
    if (stream_id != self->stream_id || self->error) return 0;
    self->started = true;
    // Tested before appending, so the body never exceeds the limit: with a limit of 1024 and 1000
    // bytes held, 24 more fit and 25 are refused.
    if (self->response.body.size() + len > self->limit) {
      self->error = Error::New("http: response body too large");
      // This only queues the reset. It leaves with the next Output, and the stream closes as it is
      // sent, so the caller has to keep draining output for done() to turn true.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      return 0;
    }
    self->response.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // The only place that sets `done`. An earlier error, such as an oversized body, wins over the
  // close code it caused; a clean close without a final status is also a failure.
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data) {
    Impl* self = Of(user_data);
    if (stream_id != self->stream_id) return 0;
    self->done = true;
    if (self->error) return 0;
    if (error_code != NGHTTP2_NO_ERROR) {
      self->error =
          Error::New(std::string("http2: stream closed: ") + nghttp2_http2_strerror(error_code));
    } else if (self->response.status == 0) {
      self->error = Error::New("http2: stream closed without a response");
    }
    return 0;
  }

  // A GOAWAY of ours means the connection failed (bad frames from the server, or a limit).
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl* self = Of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY && !self->fatal) {
      self->fatal = Error::New(std::string("http2: connection error: ") +
                               nghttp2_http2_strerror(frame->goaway.error_code));
    }
    return 0;
  }

  // For a body of 20000 bytes and a length of 16384, the first call copies 16384 and the second
  // the remaining 3616. The EOF flag goes with the last bytes and ends the request stream.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Impl* self = Of(user_data);
    size_t n = std::min(length, self->body.size() - self->body_offset);
    std::memcpy(buf, self->body.data() + self->body_offset, n);
    self->body_offset += n;
    if (self->body_offset == self->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Codec::H2Codec() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
H2Codec::~H2Codec() = default;

// Every early return destroys `codec`, and ~Impl frees the session if it was created.
Result<std::unique_ptr<H2Codec>> H2Codec::New(size_t body_limit, std::string_view user_agent) {
  std::unique_ptr<H2Codec> codec(new H2Codec());
  Impl* impl = codec->impl_.get();
  impl->limit = body_limit;
  impl->user_agent = std::string(user_agent);
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Impl::OnFrameSend);
  int rv = nghttp2_session_client_new(&impl->session, callbacks, impl);
  // The session keeps its own copy of the callbacks, so they are freed before the result is
  // checked, on success and failure alike.
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
  // Only queued here; the first Output sends them after the connection preface. With push
  // disabled, the server may not open streams of its own.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderLimit)},
  };
  rv = nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings,
                               sizeof(settings) / sizeof(settings[0]));
  if (rv == 0) {
    // SETTINGS covers only stream windows, so the connection window, addressed as stream 0, is
    // raised separately.
    rv = nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindow);
  }
  if (rv != 0) return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
  return codec;
}

Status H2Codec::Submit(const Request& request, const URL& url) {
  Impl* impl = impl_.get();
  if (impl->active) return Error::New("http2: a request is under way");
  if (impl->fatal) return impl->fatal;
  // HTTP/2 requires the pseudo-header fields to come before the ordinary ones.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", request.method},
      {":scheme", url.scheme},
      {":authority", url.authority},
      {":path", url.target},
  };
  bool has_agent = false;
  for (const auto& h : request.headers) {
    if (!ValidHeader(h.name, h.value)) {
      return Error::New("http: invalid header field \"" + h.name + "\"");
    }
    // HTTP/2 field names must be lower case: `X-A` is sent as `x-a`.
    std::string name = AsciiLower(h.name);
    if (ConnectionSpecific(name)) continue;
    has_agent = has_agent || name == "user-agent";
    fields.emplace_back(std::move(name), h.value);
  }
  if (!has_agent && !impl->user_agent.empty()) fields.emplace_back("user-agent", impl->user_agent);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    fields.emplace_back("content-length", std::to_string(request.body.size()));
  }
  // These entries point into the strings of `fields`, which must not change from here on. nghttp2
  // copies them during the submit call, so both may go when this returns.
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // Kept in Impl because ReadBody runs later, during Output, when the caller's request may be
  // gone.
  impl->body = request.body;
  impl->body_offset = 0;
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::ReadBody;
  // Without a provider the header block itself ends the stream; otherwise ReadBody's EOF flag
  // does.
  int32_t id = nghttp2_submit_request(impl->session, nullptr, nva.data(), nva.size(),
                                      request.body.empty() ? nullptr : &provider, nullptr);
  if (id < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(id));
  impl->stream_id = id;
  impl->active = true;
  impl->done = false;
  impl->started = false;
  impl->interim = false;
  impl->header_bytes = 0;
  impl->response = Response();
  impl->response.proto = "HTTP/2.0";
  impl->error = Error();
  return Ok();
}

// Each mem_send result is valid only until the next call, so it is copied at once. OnFrameSend and
// OnStreamClose can run inside this loop, so check done() afterwards. A `fatal` already set does
// not stop it, which lets a pending GOAWAY go out.
Result<std::string> H2Codec::Output() {
  Impl* impl = impl_.get();
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(impl->session, &data);
    if (n < 0) {
      impl->fatal = Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      return impl->fatal;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

Status H2Codec::Input(std::span<const uint8_t> data) {
  Impl* impl = impl_.get();
  if (impl->fatal) return impl->fatal;
  ssize_t n = nghttp2_session_mem_recv(impl->session, data.data(), data.size());
  if (n < 0) {
    impl->fatal = Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    return impl->fatal;
  }
  if (nghttp2_session_want_read(impl->session) == 0 &&
      nghttp2_session_want_write(impl->session) == 0) {
    impl->fatal = Error::New("http2: connection closed");
  }
  return Ok();
}

bool H2Codec::done() const { return impl_->done || impl_->fatal; }

bool H2Codec::started() const { return impl_->started; }

int H2Codec::head_status() const { return impl_->response.status; }

Result<Response> H2Codec::Take() {
  Impl* impl = impl_.get();
  impl->active = false;
  impl->stream_id = -1;
  impl->body.clear();
  if (impl->error) return impl->error;
  if (impl->fatal) return impl->fatal;
  if (!impl->done) return Error::New("http2: response not complete");
  Response out = std::move(impl->response);
  // HTTP/2 carries no reason phrase, so Beast's standard text for the status fills in.
  out.reason = std::string(
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(out.status)));
  return out;
}

// Also false while an answer waits for Take. Client stream ids are odd and end below 2^31;
// stopping at 2^30 leaves a wide margin and still allows about 537 million requests.
bool H2Codec::reusable() const {
  const Impl* impl = impl_.get();
  return !impl->goaway && !impl->fatal && !impl->active &&
         nghttp2_session_get_next_stream_id(impl->session) < (1u << 30);
}

}  // namespace tarvex::common::httpclient::internal
