/*
 * Runs a TLS client or server as coroutines over a lower stream, while OpenSSL itself works only
 * on memory. Received bytes go from Fill into `in_buf_`, through BioRead into OpenSSL and out of
 * ReadSome; sent bytes go from Write through OpenSSL and BioWrite into `pending_out_`, which Flush
 * writes out. The loops share one pattern: call OpenSSL under `mu_`, release the lock, await Flush
 * or Fill, and try again. Reads and writes first await the handshake, which runs once per
 * connection. Tasks waiting for the handshake and tasks waiting for a drain share `waiters_`, so
 * each checks its own condition again after waking.
 */
#include "tarvex/common/tls/internal/ssl_conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <optional>

#include "tarvex/common/context_asio.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/tls/config.h"

namespace tarvex::common::tls::internal {

namespace {

using common::internal::Wakeup;

// Plaintext handed to OpenSSL per step of a write, so that the encrypted output queued at any
// time stays small.
constexpr size_t kWriteChunk = 64 * 1024;
// Bytes asked of the lower stream at a time: first room for one full record; once a read fills
// that, several records, so a busy download costs one lower read per few records rather than one
// per record while an idle connection holds little.
constexpr size_t kSmallReadBuffer = 16 * 1024 + 512;
constexpr size_t kReadBuffer = 64 * 1024;

// SSL_get_error needs an empty error queue before the call it explains. Clearing an empty queue
// still walks and frees all of its slots, a cost on every read and write, so it is looked at
// first.
void ClearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The slot in which an SSL object keeps the pointer to its SslConn, for callbacks that are handed
// only the SSL. It is registered once, on first use, and serves every connection.
int ExIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string Der(X509* cert) {
  // The first call only measures. The second writes and moves the pointer it is given, hence the
  // separate `p`. A certificate that cannot be encoded gives an empty string.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

// One BIO serves both directions: reads take from `in_buf_`, writes append to `pending_out_`.
// A read with nothing buffered asks to be retried, which OpenSSL reports as SSL_ERROR_WANT_READ.
int SslConn::BioRead(BIO* bio, char* out, size_t len, size_t* read) {
  auto* self = static_cast<SslConn*>(BIO_get_data(bio));
  // A retry flag left from an earlier empty read would make SSL_get_error report a wait that is
  // not there.
  BIO_clear_retry_flags(bio);
  // A short count is fine, as OpenSSL asks again for the rest: with 3 bytes buffered and 5 wanted,
  // it gets 3 now and the retry answer on its next call.
  size_t n = std::min(len, self->BufferedInLocked());
  if (n == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  std::memcpy(out, self->in_buf_.get() + self->in_pos_, n);
  self->in_pos_ += n;
  *read = n;
  return 1;
}

int SslConn::BioWrite(BIO* bio, const char* in, size_t len, size_t* written) {
  auto* self = static_cast<SslConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in);
  // Takes everything and never asks for a retry, so OpenSSL has no reason to wait for writing, and
  // Write can expect its whole chunk to be accepted.
  self->pending_out_.insert(self->pending_out_.end(), bytes, bytes + len);
  *written = len;
  return 1;
}

long SslConn::BioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {  // NOLINT(runtime/int)
  auto* self = static_cast<SslConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes its BIO during the handshake and takes anything but success as a failure.
      // The bytes really leave later, in Flush.
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->BufferedInLocked());  // NOLINT(runtime/int)
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->pending_out_.size());  // NOLINT(runtime/int)
    default:
      return 0;
  }
}

BIO_METHOD* SslConn::BioMethod() {
  // Built once and shared by all connections, never freed. If creation fails, the null is kept and
  // Init reports an error for every connection.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls conn buffers");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, &SslConn::BioRead);
    BIO_meth_set_write_ex(m, &SslConn::BioWrite);
    BIO_meth_set_ctrl(m, &SslConn::BioCtrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      // Without this mark OpenSSL treats the BIO as uninitialised and refuses to read or write
      // through it.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

SslConn::SslConn(SslCtxPtr ctx, adapter::StreamPtr lower, bool server)
    : Conn(std::move(lower)), ctx_(std::move(ctx)), server_(server) {}

SslConn::~SslConn() {
  Close();
  // Frees `bio_` too, as SSL_set_bio handed its reference over. `ssl_` is null only when Init
  // failed to create it.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Result<std::shared_ptr<SslConn>> SslConn::NewClient(SslCtxPtr ctx, adapter::StreamPtr lower,
                                                    ClientParams params) {
  // Owned by a shared pointer from the start, since the coroutines call shared_from_this. If Init
  // fails, dropping `conn` runs the destructor, which closes the lower stream.
  std::shared_ptr<SslConn> conn(new SslConn(std::move(ctx), std::move(lower), false));
  conn->client_ = std::move(params);
  TVX_RETURN_IF_ERROR(conn->Init());
  return conn;
}

Result<std::shared_ptr<SslConn>> SslConn::NewServer(SslCtxPtr ctx, adapter::StreamPtr lower,
                                                    ServerParams params) {
  // This is a setting of the context, which other connections may share, so no connection is
  // passed as its argument; AlpnSelect finds its own through ExIndex.
  SSL_CTX_set_alpn_select_cb(ctx.get(), &SslConn::AlpnSelect, nullptr);
  std::shared_ptr<SslConn> conn(new SslConn(std::move(ctx), std::move(lower), true));
  conn->server_params_ = std::move(params);
  TVX_RETURN_IF_ERROR(conn->Init());
  return conn;
}

Status SslConn::Init() {
  ERR_clear_error();
  ssl_ = SSL_new(ctx_.get());
  if (ssl_ == nullptr) return TakeOpenSSLError("tls: new connection");
  BIO_METHOD* method = BioMethod();
  bio_ = method != nullptr ? BIO_new(method) : nullptr;
  if (bio_ == nullptr) return TakeOpenSSLError("tls: new connection");
  BIO_set_data(bio_, this);
  // One reference serves as both the read and the write BIO.
  SSL_set_bio(ssl_, bio_, bio_);
  // A plain pointer is enough here: the destructor of this object frees the SSL, so the SSL cannot
  // outlive it by way of this class.
  SSL_set_ex_data(ssl_, ExIndex(), this);
  in_buf_.reset(new uint8_t[kSmallReadBuffer]);
  in_cap_ = kSmallReadBuffer;

  if (server_) {
    SSL_set_accept_state(ssl_);
    // On a server this means that no certificate is requested from the client.
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    if (server_params_.certs) SSL_set_cert_cb(ssl_, &SslConn::CertCallback, nullptr);
    return Ok();
  }

  SSL_set_connect_state(ssl_);
  if (!client_.sni.empty() && SSL_set_tlsext_host_name(ssl_, client_.sni.c_str()) != 1) {
    return TakeOpenSSLError("tls: set server name");
  }
  if (client_.verify) {
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!client_.verify_name.empty()) {
      int ok = IsIPLiteral(client_.verify_name)
                   ? X509_VERIFY_PARAM_set1_ip_asc(param, client_.verify_name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, client_.verify_name.c_str(), 0);
      if (ok != 1) return TakeOpenSSLError("tls: set verified name");
    }
  } else {
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
  }
  // SSL_set_alpn_protos returns 0 on success, the reverse of the other setters here.
  if (!client_.alpn_wire.empty() &&
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(client_.alpn_wire.data()),
                          static_cast<unsigned int>(client_.alpn_wire.size())) != 0) {
    return TakeOpenSSLError("tls: set ALPN");
  }
  return Ok();
}

// Handshake

asio::awaitable<Status> SslConn::HandshakeContext(Context ctx) {
  // Keeps the connection alive across the suspensions, even if the caller lets go of it meanwhile.
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  std::optional<Wakeup> wakeup;
  // The first caller turns kIdle into kRunning and leaves the loop to do the work. Others wait and
  // look again after each wake, because a finished drain wakes them as well.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (hs_state_ == HandshakeState::kDone) co_return hs_status_;
      if (hs_state_ == HandshakeState::kIdle) {
        hs_state_ = HandshakeState::kRunning;
        break;
      }
      if (!wakeup) wakeup.emplace(executor);
      // Registered under the same lock as the check above, so a handshake that finishes in between
      // cannot be missed.
      waiters_.push_back(wakeup->Waker());
    }
    if (auto ec = co_await wakeup->Wait()) co_return Error::FromCode(ec);
  }
  Status status = co_await RunHandshake(ctx);
  std::lock_guard lock(mu_);
  hs_state_ = HandshakeState::kDone;
  // The outcome is kept for good: later callers get the same status, and a failed handshake is not
  // tried again.
  hs_status_ = status;
  hs_ctx_ = Context();
  WakeAllLocked();
  co_return status;
}

asio::awaitable<Status> SslConn::EnsureHandshake() {
  {
    std::lock_guard lock(mu_);
    if (hs_state_ == HandshakeState::kDone) co_return hs_status_;
  }
  // The handshake may start or finish after the lock is released; HandshakeContext checks the
  // state again, so it still runs only once.
  co_return co_await HandshakeContext(Context());
}

asio::awaitable<Status> SslConn::RunHandshake(Context ctx) {
  {
    std::lock_guard lock(mu_);
    hs_ctx_ = ctx;
    // Certificate dates are checked against the context's clock when it carries a TimeService, and
    // otherwise against OpenSSL's default, the current time.
    if (!server_ && client_.verify && ServiceFromContext<TimeService>(ctx) != nullptr) {
      X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl_),
                                 std::chrono::system_clock::to_time_t(NowFromContext(ctx)));
    }
  }
  // Weak, so that the registration with the context does not keep the connection alive.
  std::weak_ptr<SslConn> weak = weak_from_this();
  auto registration = ctx.OnDone([weak] {
    if (auto self = weak.lock()) self->Close();
  });
  auto fail = [&](Error error) -> Status {
    // When the context ended, its OnDone handler closed the connection, and the error seen here is
    // only a consequence; the context's own error replaces it.
    if (ctx.Done()) error = ctx.Err();
    Close();
    return error;
  };

  // One round is a step of OpenSSL, a flush and a read. A client's first round queues its opening
  // message and wants input, so the message is flushed and the answer read; the last round returns
  // 1, and its output is still flushed before success is reported.
  for (;;) {
    int ret = 0;
    Error failure;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        failure = adapter::ErrClosed();
      } else {
        ERR_clear_error();
        ret = SSL_do_handshake(ssl_);
        // Wanting input is the one normal reason to stop, since BioWrite never makes OpenSSL wait
        // for output.
        if (ret != 1 && SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) {
          failure = HandshakeFailureLocked();
        }
      }
    }
    // Also sends the alert that tells the peer why the handshake failed.
    Status flushed = co_await Flush();
    // Tested before the flush result, so the cause of the failure is reported and not a trouble in
    // sending the alert.
    if (failure) co_return fail(failure);
    if (!flushed.ok()) co_return fail(flushed.error());
    if (ret == 1) co_return Ok();
    Status filled = co_await Fill();
    if (!filled.ok()) co_return fail(filled.error());
    std::lock_guard lock(mu_);
    // Fill reports the end of the stream as success, so it is caught here before another round.
    // `fail` runs with `mu_` held, which works because Close does not take it.
    if (eof_) co_return fail(Error::Wrap("tls: handshake", adapter::ErrEOF()));
  }
}

Error SslConn::HandshakeFailureLocked() {
  // The callback's own error comes first, then the verification result: both say more than the
  // general entry OpenSSL leaves in its queue for a failed handshake.
  if (cert_error_) {
    ERR_clear_error();
    return Error::Wrap("tls: get certificate", cert_error_);
  }
  if (!server_ && client_.verify) {
    long result = SSL_get_verify_result(ssl_);
    if (result != X509_V_OK) {
      ERR_clear_error();
      return Error::New(std::string("tls: failed to verify certificate: ") +
                        X509_verify_cert_error_string(result));
    }
  }
  return TakeOpenSSLError("tls", "handshake failed");
}

int SslConn::CertCallback(SSL* ssl, void* /*arg*/) {
  auto* self = static_cast<SslConn*>(SSL_get_ex_data(ssl, ExIndex()));
  if (self == nullptr || !self->server_ || !self->server_params_.certs) return 1;
  // Runs inside SSL_do_handshake, so `mu_` is held already.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Called with `mu_` held, so a source that calls a locking method of this connection would
  // deadlock. It gets the context that RunHandshake stored.
  auto pair = self->server_params_.certs->Get(self->hs_ctx_, name != nullptr ? name : "");
  if (!pair.ok()) {
    self->cert_error_ = pair.error();
    // 0 aborts the handshake, and HandshakeFailureLocked then picks up `cert_error_`.
    return 0;
  }
  // The final 1 lets the pair replace a certificate and key already set, for example those
  // inherited from the context.
  if (SSL_use_cert_and_key(ssl, (*pair)->leaf(), (*pair)->key(), (*pair)->chain(), 1) != 1) {
    self->cert_error_ = TakeOpenSSLError("use certificate");
    return 0;
  }
  return 1;
}

int SslConn::AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* /*arg*/) {
  auto* self = static_cast<SslConn*>(SSL_get_ex_data(ssl, ExIndex()));
  // With no protocols configured the extension is left unanswered and the handshake goes on.
  if (self == nullptr || self->server_params_.alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  bool http11_fallback = false;
  // The server's preference wins.
  for (const auto& proto : self->server_params_.alpn) {
    // The client's list is a run of length-prefixed names. For 2, "h2", 8, "http/1.1", `i` goes 0,
    // 3, 12 and stops at `inlen`.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length that points past the end stops the walk before anything outside the list is read.
      if (i + 1 + len > inlen) break;
      std::string_view offered(reinterpret_cast<const char*>(in + i + 1), len);
      if (offered == proto) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      // Counts only if nothing matches: a server with just "h2" facing a client with just
      // "http/1.1" goes on without ALPN, while a server that also lists "http/1.1" selects it
      // above.
      if (proto == "h2" && offered == "http/1.1") http11_fallback = true;
      i += 1 + len;
    }
  }
  // An HTTP/1.1 client may reach an HTTP/2 server as if it had not offered ALPN.
  if (http11_fallback) return SSL_TLSEXT_ERR_NOACK;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// I/O

void SslConn::WakeAllLocked() {
  // Wakes everyone whatever they wait for. The list is emptied, so a task whose condition does not
  // hold yet registers again in its own loop.
  for (auto& wake : waiters_) wake();
  waiters_.clear();
}

asio::awaitable<Status> SslConn::Fill() {
  size_t at;
  {
    std::lock_guard lock(mu_);
    // With everything taken, starting again at the front gives the next read the full capacity.
    if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
    // A read that filled all 16,896 bytes has set `grow_`, so this one moves to 65,536 bytes and
    // carries over what is unread. `grow_` stays set, but the capacity check prevents a second
    // move.
    if (grow_ && in_cap_ < kReadBuffer) {
      std::unique_ptr<uint8_t[]> grown(new uint8_t[kReadBuffer]);
      std::memcpy(grown.get(), in_buf_.get() + in_pos_, in_end_ - in_pos_);
      in_buf_ = std::move(grown);
      in_cap_ = kReadBuffer;
      in_end_ -= in_pos_;
      in_pos_ = 0;
    } else if (in_end_ == in_cap_) {
      // Done only when there is no room left at the end; memmove, because the two ranges may
      // overlap.
      std::memmove(in_buf_.get(), in_buf_.get() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    at = in_end_;
  }
  // OpenSSL takes every buffered byte before it asks for more, so this is a fault, not a wait.
  if (at == in_cap_) co_return Error::New("tls: input buffer full");
  // Runs without the lock, as the bytes past `in_end_` stay invisible to BioRead until `in_end_`
  // moves. A second Fill at the same time would write to the same place or replace the buffer, so
  // only one task may read.
  auto n = co_await lower_->ReadSome(std::span<uint8_t>(in_buf_.get() + at, in_cap_ - at));
  std::lock_guard lock(mu_);
  if (!n.ok()) {
    if (closed_) co_return adapter::ErrClosed();
    if (n.error().Is(adapter::ErrEOF())) {
      // Not an error yet: the caller goes back to OpenSSL first and then decides what the end
      // means.
      eof_ = true;
      co_return Ok();
    }
    co_return n.error();
  }
  in_end_ += *n;
  if (in_end_ == in_cap_) grow_ = true;
  co_return Ok();
}

asio::awaitable<Status> SslConn::Flush() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  std::optional<Wakeup> wakeup;
  // The drainer's buffer changes places with the queue, so neither allocates once both have
  // grown to the usual write.
  std::vector<uint8_t>* chunk = nullptr;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Once a write has failed, part of the encrypted stream may be missing, so every later flush
      // gets the same error.
      if (write_error_) co_return write_error_;
      if (!draining_) {
        if (pending_out_.empty()) co_return Ok();
        draining_ = true;
        chunk = &draining_buf_;
        chunk->clear();
        // The swap leaves `pending_out_` empty and ready, so OpenSSL can queue more while this
        // batch is being written.
        chunk->swap(pending_out_);
      } else {
        if (!wakeup) wakeup.emplace(executor);
        waiters_.push_back(wakeup->Waker());
      }
    }
    if (chunk == nullptr) {
      if (auto ec = co_await wakeup->Wait()) co_return Error::FromCode(ec);
      continue;
    }
    for (;;) {
      // `draining_` gives this task sole use of the buffer, so the lock is not needed during the
      // write, and batches go out in the order they were queued.
      Status written = co_await lower_->Write(*chunk);
      std::lock_guard lock(mu_);
      if (!written.ok()) {
        write_error_ = closed_ ? adapter::ErrClosed() : written.error();
        draining_ = false;
        WakeAllLocked();
        co_return write_error_;
      }
      chunk->clear();
      // Emptiness is checked and `draining_` cleared under one lock. Output queued during the
      // write is therefore either seen here or finds no drainer, and its own Flush takes it.
      if (pending_out_.empty()) {
        draining_ = false;
        WakeAllLocked();
        co_return Ok();
      }
      chunk->swap(pending_out_);
    }
  }
}

void SslConn::FlushInBackgroundLocked() {
  if (draining_ || pending_out_.empty() || write_error_) return;
  auto self = shared_from_this();
  // The result can be dropped because Flush keeps a failure in `write_error_`, where the next
  // Write finds it.
  auto drain = [self]() -> asio::awaitable<void> { (void)co_await self->Flush(); };
  // co_spawn may run the drain inline, which takes `mu_`: post it instead.
  asio::post(lower_->GetExecutor(), [self, drain = std::move(drain)]() mutable {
    asio::co_spawn(self->GetExecutor(), std::move(drain), asio::detached);
  });
}

asio::awaitable<Result<size_t>> SslConn::ReadSome(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  Status handshake = co_await EnsureHandshake();
  if (!handshake.ok()) co_return handshake.error();
  if (buf.empty()) co_return Error::New("tls: read into an empty buffer");
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return adapter::ErrClosed();
      ClearErrorQueue();
      size_t n = 0;
      // Left by an earlier read that had data to return first. It is not cleared, so all later
      // reads fail with it too.
      if (deferred_read_error_) co_return deferred_read_error_;
      int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      // Asked right after the read, as SSL_get_error looks at the error queue, which another
      // OpenSSL call could change.
      int err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      Error failure;
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) failure = TakeOpenSSLError("tls");
      // Every whole record already received goes out in this read, not one record a read: a
      // peer writing small records would otherwise cost a read, and a relay write, per record.
      // A failure after the first record waits for the next read.
      while (ret == 1 && n < buf.size()) {
        // With three 100-byte records received and room for 32,768 bytes, the first read gives
        // 100, this loop brings `n` to 300, and the fourth attempt ends it.
        size_t more = 0;
        ClearErrorQueue();
        if (SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &more) != 1) {
          int again = SSL_get_error(ssl_, 0);
          // Other outcomes need no storing: a lack of input or the peer's close_notify is simply
          // reported again by the next SSL_read_ex.
          if (again == SSL_ERROR_SSL || again == SSL_ERROR_SYSCALL) {
            deferred_read_error_ = TakeOpenSSLError("tls");
          }
          break;
        }
        n += more;
      }
      // Post-handshake messages (key updates) may have produced output.
      FlushInBackgroundLocked();
      if (ret == 1) co_return n;
      // The peer sent close_notify, the orderly end of the stream.
      if (err == SSL_ERROR_ZERO_RETURN) co_return adapter::ErrEOF();
      if (failure) co_return failure;
      if (err != SSL_ERROR_WANT_READ) co_return Error::New("tls: read failed");
      if (eof_) {
        if (BufferedInLocked() > 0) co_return Error::New("tls: unexpected EOF");
        co_return adapter::ErrEOF();
      }
    }
    Status filled = co_await Fill();
    if (!filled.ok()) co_return filled.error();
  }
}

asio::awaitable<Status> SslConn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  Status handshake = co_await EnsureHandshake();
  if (!handshake.ok()) co_return handshake;
  while (!buf.empty()) {
    // 200,000 bytes go out in four steps: three of 65,536 and one of 3,392.
    size_t chunk = std::min(buf.size(), kWriteChunk);
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return adapter::ErrClosed();
      if (write_error_) co_return write_error_;
      ClearErrorQueue();
      size_t n = 0;
      if (SSL_write_ex(ssl_, buf.data(), chunk, &n) != 1 || n != chunk) {
        co_return TakeOpenSSLError("tls: write", "write failed");
      }
    }
    // Waiting here before encrypting more is what keeps the queue small and slows the caller to
    // the pace of the lower stream.
    Status flushed = co_await Flush();
    if (!flushed.ok()) co_return flushed;
    buf = buf.subspan(chunk);
  }
  co_return Ok();
}

asio::awaitable<Status> SslConn::CloseWrite() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // close_notify belongs to an established session, so one that is unfinished or failed is
    // refused.
    if (hs_state_ != HandshakeState::kDone || !hs_status_.ok()) {
      co_return Error::New("tls: CloseWrite called before handshake complete");
    }
    if (closed_) co_return adapter::ErrClosed();
    ERR_clear_error();
    // Queues close_notify through BioWrite. The result is ignored because 0 is normal here: it
    // only says that the peer's own close_notify has not arrived.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  co_return co_await Flush();
}

std::vector<uint8_t> SslConn::TakeBufferedInput() {
  // Returns what was received but not yet read: first the plaintext left of the current record,
  // then the raw bytes OpenSSL has not seen. Those raw bytes are lost to OpenSSL afterwards. Must
  // not run during a read, because Fill relies on the positions that are reset here.
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  // Asking for no more than the current record holds makes OpenSSL touch no further record.
  size_t decrypted = static_cast<size_t>(std::max(SSL_pending(ssl_), 0));
  if (decrypted > 0) {
    out.resize(decrypted);
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, out.data(), decrypted, &n) != 1) n = 0;
    ERR_clear_error();
    out.resize(n);
  }
  out.insert(out.end(), in_buf_.get() + in_pos_, in_buf_.get() + in_end_);
  in_pos_ = in_end_ = 0;
  return out;
}

void SslConn::Close() {
  // Only the first call reaches the lower stream. No lock is taken, so this also works from code
  // that holds `mu_` and from the destructor.
  if (closed_.exchange(true)) return;
  lower_->Close();
}

tls::ConnectionState SslConn::ConnectionState() const {
  tls::ConnectionState state;
  std::lock_guard lock(mu_);
  state.handshake_complete = hs_state_ == HandshakeState::kDone && hs_status_.ok();
  // Until the handshake has succeeded, the other fields keep their defaults.
  if (!state.handshake_complete) return state;
  state.version = static_cast<uint16_t>(SSL_version(ssl_));
  state.did_resume = SSL_session_reused(ssl_) == 1;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_)) {
    state.cipher_suite = SSL_CIPHER_get_protocol_id(cipher);
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  // The name is not null-terminated, so its length has to go along with it.
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn != nullptr)
    state.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (server_) {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) state.server_name = name;
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) state.peer_certificates.push_back(Der(leaf));
  } else {
    state.server_name = client_.sni.empty() ? client_.verify_name : client_.sni;
  }
  // The client's list starts with the leaf; the server's lacks it (added above).
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      state.peer_certificates.push_back(Der(sk_X509_value(chain, i)));
    }
  }
  // Filled only for a client that checked its peer successfully, and then with the one chain
  // OpenSSL built.
  if (!server_ && client_.verify && SSL_get_verify_result(ssl_) == X509_V_OK) {
    if (STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl_)) {
      std::vector<std::string> chain;
      for (int i = 0; i < sk_X509_num(verified); ++i)
        chain.push_back(Der(sk_X509_value(verified, i)));
      state.verified_chains.push_back(std::move(chain));
    }
  }
  const unsigned char* ocsp = nullptr;
  long ocsp_len = SSL_get_tlsext_status_ocsp_resp(ssl_, &ocsp);
  // Without a stapled response the length is -1, which must not reach assign.
  if (ocsp != nullptr && ocsp_len > 0)
    state.ocsp_response.assign(reinterpret_cast<const char*>(ocsp), ocsp_len);
  if (state.version < TLS1_3_VERSION) {
    // The first Finished message of the handshake: the client's in a full handshake, the
    // server's in a resumed one.
    bool own = server_ == state.did_resume;
    char finished[EVP_MAX_MD_SIZE];
    size_t len = own ? SSL_get_finished(ssl_, finished, sizeof(finished))
                     : SSL_get_peer_finished(ssl_, finished, sizeof(finished));
    // OpenSSL returns the message's full length even if it copied less, so the length is capped at
    // the buffer.
    state.tls_unique.assign(finished, std::min(len, sizeof(finished)));
  }
  return state;
}

}  // namespace tarvex::common::tls::internal
