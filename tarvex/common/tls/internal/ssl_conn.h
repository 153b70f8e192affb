#pragma once

// The standard TLS connection: OpenSSL driven through a BIO of our own by the coroutine reads
// and writes of the lower stream. OpenSSL never sees a socket: its BIO reads from the buffer
// the lower stream was read into and appends what it writes to the output queue, so no byte is
// copied through a memory BIO on the way.
//
// It waits for reads itself (badtls::ReadWaiter): `SSL_read` decrypts into the reader's shaped
// buffer as it does into any `ReadSome` buffer, and a close_notify received with the last data is
// taken in the same read, so the next one reports the end of the stream.
//
// Every OpenSSL call on the connection's SSL object happens under `mu_`, never across a
// suspension, so the reader, the writer and a background flush may run on different threads.
// Encrypted output is queued in `pending_out_` and written to the lower stream by one drainer at
// a time, in the order OpenSSL produced it.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/common/badtls/read_wait.h"
#include "tarvex/common/tls/certificate.h"
#include "tarvex/common/tls/conn.h"
#include "tarvex/common/tls/internal/openssl.h"

namespace tarvex::common::tls::internal {

// Where a server connection takes its certificate from, once per handshake.
class CertSource {
 public:
  virtual ~CertSource() = default;
  // The pair for a client that asked for `server_name` (empty without SNI); `ctx` is the
  // handshake's context.
  virtual Result<CertificatePairPtr> Get(const Context& ctx, std::string_view server_name) = 0;
};

struct ClientParams {
  std::string sni;          // empty: no server name sent
  bool verify = true;       // verify the peer's chain against the context's store
  std::string verify_name;  // host name or IP literal the leaf must match; empty: any
  std::string alpn_wire;    // empty: no ALPN offered
};

struct ServerParams {
  std::vector<std::string> alpn;  // in order of preference; empty: ALPN ignored
  std::shared_ptr<CertSource> certs;
};

class SslConn final : public Conn,
                      public RawAccess,
                      public badtls::ReadWaiter,
                      public std::enable_shared_from_this<SslConn> {
 public:
  static Result<std::shared_ptr<SslConn>> NewClient(SslCtxPtr ctx, adapter::StreamPtr lower,
                                                    ClientParams params);
  static Result<std::shared_ptr<SslConn>> NewServer(SslCtxPtr ctx, adapter::StreamPtr lower,
                                                    ServerParams params);
  ~SslConn() override;

  // Conn implementation.
  asio::awaitable<Status> HandshakeContext(Context ctx) override;
  tls::ConnectionState ConnectionState() const override;

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  // Sends close_notify; reads keep working.
  asio::awaitable<Status> CloseWrite() override;
  // Closes the lower stream (no close_notify).
  void Close() override;

  // RawAccess implementation.
  std::vector<uint8_t> TakeBufferedInput() override;
  asio::awaitable<Status> FlushOutput() override { return Flush(); }

  // badtls::ReadWaiter implementation. Both run on the connection's reading task.
  bool InitializeReadWaiter(const badtls::ReadWaitOptions& options) override {
    read_wait_ = options;
    return false;
  }
  asio::awaitable<Result<badtls::ReadBuffer>> WaitReadBuffer() override {
    return badtls::ReadIntoBuffer(*this, read_wait_);
  }

 private:
  SslConn(SslCtxPtr ctx, adapter::StreamPtr lower, bool server);
  Status Init();

  asio::awaitable<Status> RunHandshake(Context ctx);
  // Waits for a finished handshake, running it (without a limit) when nobody has.
  asio::awaitable<Status> EnsureHandshake();
  // Reads once from the lower stream into the read BIO.
  asio::awaitable<Status> Fill();
  // Returns once `pending_out_` is empty and no drain runs, draining it itself when nobody
  // does. A write failure is sticky.
  asio::awaitable<Status> Flush();
  // Starts a background drain when output waits and nobody drains (for a reader, which must
  // not wait for writes).
  void FlushInBackgroundLocked();
  void WakeAllLocked();
  Error HandshakeFailureLocked();

  // The BIO between OpenSSL and the buffers; called inside OpenSSL calls, so under `mu_`.
  static BIO_METHOD* BioMethod();
  static int BioRead(BIO* bio, char* out, size_t len, size_t* read);
  static int BioWrite(BIO* bio, const char* in, size_t len, size_t* written);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);  // NOLINT(runtime/int)
  size_t BufferedInLocked() const { return in_end_ - in_pos_; }

  static int CertCallback(SSL* ssl, void* arg);
  static int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg);

  const SslCtxPtr ctx_;
  const bool server_;
  ClientParams client_;
  ServerParams server_params_;

  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;  // owned by ssl_, both directions
  std::atomic<bool> closed_{false};

  enum class HandshakeState { kIdle, kRunning, kDone };
  HandshakeState hs_state_ = HandshakeState::kIdle;  // guarded by mu_
  Status hs_status_;                                 // guarded by mu_
  Context hs_ctx_;                                   // guarded by mu_, set while running
  Error cert_error_;                                 // guarded by mu_

  std::vector<uint8_t> pending_out_;   // guarded by mu_: what OpenSSL wrote, not yet drained
  std::vector<uint8_t> draining_buf_;  // the drainer's: what it writes now
  bool draining_ = false;              // guarded by mu_
  Error write_error_;                  // guarded by mu_
  std::vector<std::function<void()>> waiters_;  // guarded by mu_
  bool eof_ = false;                            // guarded by mu_: the lower stream ended
  Error deferred_read_error_;  // guarded by mu_: found after a read had data to hand out

  // Received bytes: [in_pos_, in_end_) not yet taken by OpenSSL (positions guarded by mu_).
  // Only the one task that reads the lower stream writes past `in_end_`, outside the lock.
  std::unique_ptr<uint8_t[]> in_buf_;
  size_t in_cap_ = 0;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  bool grow_ = false;  // a read filled the buffer: the next one gets the large one

  badtls::ReadWaitOptions read_wait_;  // the reading task's
};

// Runs the handshake of `tls` (made over `conn`) under `limited`, then releases the limit with
// `cancel`. On any failure the connection is closed and only the error returned. A finished
// connection is handed out as a read-waiting one when its kind is (`OfferReadWaiting`).
asio::awaitable<Result<ConnPtr>> FinishHandshake(Context limited, CancelFunc cancel,
                                                 adapter::StreamPtr conn, Result<ConnPtr> tls);

// The last step of both handshakes: `tls` as a read-waiting connection, or as it is when its kind
// is not one; any other failure closes it.
Result<ConnPtr> OfferReadWaiting(ConnPtr tls);

}  // namespace tarvex::common::tls::internal
