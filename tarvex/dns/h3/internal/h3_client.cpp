/*
 * Runs HTTP/3 requests over one QUIC connection by moving bytes between nghttp3, which does no I/O
 * itself, and the QUIC streams. Start opens the client's own streams and leaves an accept loop and
 * a write loop running; Do submits a request, starts a read loop for it and sleeps until its
 * Pending entry is done or failed. Read loops feed nghttp3, whose callbacks fill that entry. The
 * nghttp3 state and the two maps are used on the strand, so calls from other threads enter by
 * co_spawn or post.
 */
#include "tarvex/dns/h3/internal/h3_client.h"

#include <nghttp3/nghttp3.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/common/signal.h"

namespace tarvex::dns::h3::internal {
namespace {

namespace asio = boost::asio;

// Header fields of a response are kept up to this size in all.
constexpr uint64_t kMaxFieldSection = 64 * 1024;
constexpr size_t kMaxHeaders = 100;

using common::Signal;

std::string Text(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// The result points into both strings, so they must outlive the nghttp3 call that takes it;
// without the no-copy flags nghttp3 then keeps its own copy.
nghttp3_nv Field(const std::string& name, const std::string& value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE};
}

}  // namespace

struct Client::Core : std::enable_shared_from_this<Client::Core> {
  // One request as Do, the loops and the callbacks share it. Whoever sets done or error also
  // notifies signal to wake Do, and the first error stays, since each setter checks that none is
  // there.
  struct Pending {
    explicit Pending(const adapter::Executor& ex) : signal(ex) {}
    Response response;
    size_t max_body = 0;
    std::string body;  // the request's, kept until the request ends
    bool body_given = false;
    bool done = false;
    Status error;
    Signal signal;
  };

  explicit Core(tarvex::common::quic::ConnectionPtr c)
      : conn(std::move(c)), strand(conn->GetExecutor()), write_signal(strand) {}
  ~Core() {
    if (h3) nghttp3_conn_del(h3);
  }

  std::shared_ptr<Pending> Find(int64_t id) {
    auto it = requests.find(id);
    return it == requests.end() ? nullptr : it->second;
  }

  static Core* Self(void* user) { return static_cast<Core*>(user); }

  asio::awaitable<Status> Setup(Context ctx) {
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void* user, void*) {
      auto r = Self(user)->Find(id);
      if (!r) return 0;
      std::string key = Text(name);
      if (key == ":status") {
        // A later header section overwrites the status: 103 followed by 200 leaves 200.
        r->response.status = std::atoi(Text(value).c_str());
      } else if (r->response.headers.size() < kMaxHeaders) {
        r->response.headers.emplace_back(std::move(key), Text(value));
      }
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user,
                      void*) {
      auto r = Self(user)->Find(id);
      if (!r || !r->error.ok()) return 0;
      // With max_body 65535 and 65000 bytes held, a chunk of 535 fits and one of 536 fails the
      // request. The callback still returns 0, because another value would make
      // nghttp3_conn_read_stream fail and ReadLoop would end the whole connection.
      if (r->response.body.size() + len > r->max_body) {
        r->error = Error::New("h3: response body too large");
        r->signal.Notify();
        return 0;
      }
      r->response.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t id, void* user, void*) {
      if (auto r = Self(user)->Find(id)) {
        r->done = true;
        r->signal.Notify();
      }
      return 0;
    };
    cb.stream_close = [](nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
      if (auto r = Self(user)->Find(id); r && !r->done && r->error.ok()) {
        r->error = Error::New("h3: stream closed (code " + std::to_string(code) + ")");
        r->signal.Notify();
      }
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
      if (auto r = Self(user)->Find(id); r && !r->done && r->error.ok()) {
        r->error = Error::New("h3: stream reset by peer (code " + std::to_string(code) + ")");
        r->signal.Notify();
      }
      return 0;
    };
    cb.shutdown = [](nghttp3_conn*, int64_t, void* user) {
      // GOAWAY: requests under way finish, new ones go to a new connection.
      std::lock_guard lock(Self(user)->mu);
      Self(user)->going_away = true;
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.max_field_section_size = kMaxFieldSection;
    int rv = nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), this);
    if (rv != 0) co_return Error::New(std::string("h3: ") + nghttp3_strerror(rv));

    int64_t ids[3];
    for (int i = 0; i < 3; ++i) {
      auto stream = co_await conn->OpenUniStream(ctx);
      if (!stream.ok()) co_return Error::Wrap("h3: open control stream", stream.error());
      ids[i] = (*stream)->id();
      streams[ids[i]] = std::move(*stream);
    }
    rv = nghttp3_conn_bind_control_stream(h3, ids[0]);
    if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(h3, ids[1], ids[2]);
    if (rv != 0) co_return Error::New(std::string("h3: ") + nghttp3_strerror(rv));

    // The detached loops hold a reference to Core, which keeps it alive until Fail ends them. They
    // start last, so a failed Setup leaves none running.
    auto self = shared_from_this();
    asio::co_spawn(strand, AcceptLoop(self), asio::detached);
    asio::co_spawn(strand, WriteLoop(self), asio::detached);
    RequestWrite();
    co_return Ok();
  }

  // The flag remembers a request made while WriteLoop is suspended in a stream write, when no one
  // is waiting on the signal.
  void RequestWrite() {
    write_requested = true;
    write_signal.Notify();
  }

  // Ends the connection and wakes every waiting request; must run on the strand. Only the first
  // call counts, so its reason and code stand, and a request that already has an error of its own
  // keeps it.
  void Fail(const Error& why, uint64_t code) {
    if (failed) return;
    failed = true;
    {
      std::lock_guard lock(mu);
      failed_any = true;
      fail_error = why;
    }
    for (auto& [id, r] : requests) {
      if (r->error.ok()) r->error = why;
      r->signal.Notify();
    }
    write_signal.Notify();
    conn->CloseWithError(code, "");
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Core> self) {
    while (!self->failed) {
      // A fresh Context, since the one given to Setup belongs to the caller of Start and may end
      // long before the connection does.
      auto stream = co_await self->conn->AcceptUniStream(Context());
      // Fail may have run during the wait, so the loops test failed again after a suspension
      // before they touch nghttp3.
      if (self->failed) break;
      if (!stream.ok()) {
        self->Fail(Error::Wrap("h3", stream.error()), NGHTTP3_H3_NO_ERROR);
        break;
      }
      std::shared_ptr<tarvex::common::quic::Stream> s = std::move(*stream);
      asio::co_spawn(self->strand, ReadLoop(self, s), asio::detached);
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Core> self,
                                        std::shared_ptr<tarvex::common::quic::Stream> stream) {
    const int64_t id = stream->id();
    std::vector<uint8_t> buf(16 * 1024);
    while (!self->failed) {
      auto n = co_await stream->ReadSome(buf);
      if (self->failed) break;
      // The end of the stream arrives as an EOF error; it is no failure and goes to nghttp3 as
      // zero bytes with fin set to 1.
      bool fin = !n.ok() && n.error().Is(adapter::ErrEOF());
      if (!n.ok() && !fin) {
        // A request stream ends with its request; the server's control streams must not.
        if (auto r = self->Find(id)) {
          if (!r->done && r->error.ok()) r->error = n.error();
          r->signal.Notify();
        } else if (!IsBidi(id)) {
          self->Fail(Error::Wrap("h3: control stream", n.error()),
                     NGHTTP3_H3_CLOSED_CRITICAL_STREAM);
        }
        break;
      }
      nghttp3_ssize rv = nghttp3_conn_read_stream(self->h3, id, fin ? nullptr : buf.data(),
                                                  fin ? 0 : *n, fin ? 1 : 0);
      if (rv < 0) {
        self->Fail(Error::New(std::string("h3: ") + nghttp3_strerror(static_cast<int>(rv))),
                   nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)));
        break;
      }
      self->RequestWrite();
      if (fin) break;
    }
  }

  // Bidirectional stream ids have the second lowest bit clear (RFC 9000 section 2.1).
  static bool IsBidi(int64_t id) { return (id & 0x2) == 0; }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Core> self) {
    while (!self->failed) {
      while (!self->write_requested && !self->failed) co_await self->write_signal.Wait();
      if (self->failed) break;
      // Cleared before draining: a request that comes during a co_await below sets it again and
      // gets another round, while clearing it afterwards would lose that request.
      self->write_requested = false;
      for (;;) {
        int64_t id = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        nghttp3_ssize n = nghttp3_conn_writev_stream(self->h3, &id, &fin, vec, 16);
        if (n < 0) {
          self->Fail(Error::New(std::string("h3: ") + nghttp3_strerror(static_cast<int>(n))),
                     nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
          co_return;
        }
        if (id < 0) break;
        // The stream copies what it is given, so nghttp3 may forget the bytes at once.
        std::vector<uint8_t> data;
        for (nghttp3_ssize i = 0; i < n; ++i)
          data.insert(data.end(), vec[i].base, vec[i].base + vec[i].len);
        // The bytes count as written and acknowledged before the actual write, as data holds a
        // copy. The write offset is reported even for zero bytes, since that is how nghttp3 learns
        // that a bare fin was taken.
        if (nghttp3_conn_add_write_offset(self->h3, id, data.size()) != 0 ||
            (!data.empty() && nghttp3_conn_add_ack_offset(self->h3, id, data.size()) != 0)) {
          self->Fail(Error::New("h3: write offset"), NGHTTP3_H3_INTERNAL_ERROR);
          co_return;
        }
        auto it = self->streams.find(id);
        // Do has ended this request meanwhile; its bytes are dropped and the other streams still
        // get their turn.
        if (it == self->streams.end()) continue;
        auto stream = it->second;
        Status wrote = Ok();
        if (!data.empty()) wrote = co_await stream->Write(data);
        if (wrote.ok() && fin) wrote = co_await stream->CloseWrite();
        if (self->failed) co_return;
        if (!wrote.ok()) {
          if (auto r = self->Find(id)) {
            if (r->error.ok()) r->error = wrote.error();
            r->signal.Notify();
          } else if (!IsBidi(id)) {
            self->Fail(Error::Wrap("h3: control stream", wrote.error()),
                       NGHTTP3_H3_CLOSED_CRITICAL_STREAM);
            co_return;
          }
        }
        // Without this, a stream that is offered with nothing to send would make the loop spin
        // without ever suspending.
        if (data.empty() && !fin) break;
      }
    }
  }

  asio::awaitable<Result<Response>> Do(Context ctx, Request request, size_t max_body) {
    if (failed) co_return FailError();
    auto opened = co_await conn->OpenStream(ctx);
    if (!opened.ok()) co_return opened.error();
    if (failed) co_return FailError();
    std::shared_ptr<tarvex::common::quic::Stream> stream = std::move(*opened);
    const int64_t id = stream->id();
    auto pending = std::make_shared<Pending>(strand);
    pending->max_body = max_body;
    // The data reader hands nghttp3 pointers into this string instead of copies, so it must not
    // change or move while the request is open.
    pending->body = std::move(request.body);

    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                             kPath = ":path", kHttps = "https";
    std::vector<nghttp3_nv> fields = {Field(kMethod, request.method), Field(kScheme, kHttps),
                                      Field(kAuthority, request.authority),
                                      Field(kPath, request.path)};
    for (const auto& [name, value] : request.headers) fields.push_back(Field(name, value));
    // Gives the body in one piece: for 40 bytes the first call sets one vector of length 40 and
    // returns 1, with EOF already flagged. A further call returns 0.
    nghttp3_data_reader reader{[](nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t, uint32_t* flags,
                                  void*, void* stream_user) -> nghttp3_ssize {
      auto* p = static_cast<Pending*>(stream_user);
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      if (p->body_given || p->body.empty()) return 0;
      p->body_given = true;
      vec[0].base = reinterpret_cast<uint8_t*>(p->body.data());
      vec[0].len = p->body.size();
      return 1;
    }};
    // nghttp3 keeps pending as a raw pointer, which stays valid because Do holds the object until
    // the stream is closed below.
    int rv = nghttp3_conn_submit_request(h3, id, fields.data(), fields.size(),
                                         pending->body.empty() ? nullptr : &reader, pending.get());
    if (rv != 0) {
      stream->Reset(NGHTTP3_H3_INTERNAL_ERROR);
      co_return Error::New(std::string("h3: ") + nghttp3_strerror(rv));
    }
    // Both entries must exist before the loops next run, or WriteLoop would drop the request's
    // bytes and the callbacks its response.
    requests[id] = pending;
    streams[id] = stream;
    asio::co_spawn(strand, ReadLoop(shared_from_this(), stream), asio::detached);
    RequestWrite();

    auto weak = weak_from_this();
    // The handler posts to the strand, where signal is used. It holds Core weakly so as not to
    // prolong its life, and pending strongly, as the posted notification can run after Do has
    // returned.
    auto registration = ctx.OnDone([weak, pending] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [pending] { pending->signal.Notify(); });
      }
    });
    while (!pending->done && pending->error.ok() && !failed && !ctx.Done()) {
      co_await pending->signal.Wait();
    }
    // The request is over either way: nghttp3 forgets the stream, QUIC ends it.
    requests.erase(id);
    streams.erase(id);
    // The entry is erased beforehand so that the stream_close callback finds nothing to mark as
    // failed. After Fail nghttp3 is not used again.
    if (!failed) (void)nghttp3_conn_close_stream(h3, id, NGHTTP3_H3_NO_ERROR);
    // A complete response wins even if ctx ended in the meantime. Otherwise the request's own
    // error comes first, then the connection's, then that of ctx.
    if (pending->done && pending->error.ok()) {
      stream->Close();
      co_return std::move(pending->response);
    }
    stream->Reset(NGHTTP3_H3_REQUEST_CANCELLED);
    if (!pending->error.ok()) co_return pending->error.error();
    if (failed) co_return FailError();
    co_return ctx.Err();
  }

  Error FailError() const {
    std::lock_guard lock(mu);
    return fail_error.ok() ? adapter::ErrClosed() : fail_error.error();
  }

  tarvex::common::quic::ConnectionPtr conn;
  adapter::Executor strand;
  nghttp3_conn* h3 = nullptr;
  std::map<int64_t, std::shared_ptr<tarvex::common::quic::Stream>> streams;
  std::map<int64_t, std::shared_ptr<Pending>> requests;
  Signal write_signal;
  bool write_requested = false;
  bool failed = false;

  mutable std::mutex mu;
  bool failed_any = false;  // guarded by mu
  bool going_away = false;  // guarded by mu
  Status fail_error;        // guarded by mu
};

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() { Close(); }

asio::awaitable<Result<std::shared_ptr<Client>>> Client::Start(
    Context ctx, tarvex::common::quic::ConnectionPtr conn) {
  auto core = std::make_shared<Core>(conn);
  // run is a named local because its captures live in the lambda object, which must outlast the
  // coroutine it starts.
  auto run = [core, ctx]() -> asio::awaitable<Status> { co_return co_await core->Setup(ctx); };
  Status started = co_await asio::co_spawn(core->strand, run(), asio::use_awaitable);
  if (!started.ok()) {
    conn->Close();
    co_return started.error();
  }
  co_return std::make_shared<Client>(core);
}

asio::awaitable<Result<Response>> Client::Do(Context ctx, Request request, size_t max_body) {
  auto core = core_;
  auto run = [core, ctx, request = std::move(request),
              max_body]() mutable -> asio::awaitable<Result<Response>> {
    co_return co_await core->Do(ctx, std::move(request), max_body);
  };
  co_return co_await asio::co_spawn(core->strand, run(), asio::use_awaitable);
}

bool Client::IsClosed() const {
  if (core_->conn->IsClosed()) return true;
  std::lock_guard lock(core_->mu);
  return core_->failed_any || core_->going_away;
}

void Client::Close() {
  auto core = core_;
  // The posted handler owns Core, so this works from the destructor too. The call returns at once;
  // requests still waiting then fail with ErrClosed.
  asio::post(core->strand, [core] { core->Fail(adapter::ErrClosed(), NGHTTP3_H3_NO_ERROR); });
}

}  // namespace tarvex::dns::h3::internal
