/*
 * Runs client QUIC connections on ngtcp2 with GnuTLS and presents their streams as byte streams.
 * Dialling prepares both libraries and starts three coroutines: one feeds received datagrams to
 * ngtcp2, one sends what ngtcp2 and the stream queue have ready, and one drives ngtcp2's timer.
 * These loops, the ngtcp2 callbacks and the stream operations share one strand, so their state
 * needs no lock; a mutex covers just the fields that other threads read. Operations change state
 * and wake a signal, and the write loop turns that into packets. Endings go through `Terminate`,
 * which records the first cause, closes the socket and wakes the waiters.
 */
#include "tarvex/common/quic/connection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/common/quic/internal/packet_io.h"
#include "tarvex/common/signal.h"

namespace tarvex::common::quic {
namespace {

using Clock = std::chrono::steady_clock;

// ngtcp2 counts time in nanoseconds from any fixed origin. Using the clock of the connection's
// timer lets `ArmTimer` turn a deadline back into a time point with no offset, and clock
// adjustments cannot make time run backwards.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// Stream data windows: what the server may send before we read it.
constexpr uint64_t kStreamWindow = 256 * 1024;
// Shared by all streams: at the initial sizes, four streams with 256 KiB unread each use up the
// 1024 KiB, and the others stall until something is read.
constexpr uint64_t kConnectionWindow = 1024 * 1024;
// Pieces a write is cut into, so that the buffer limit holds for large writes.
constexpr size_t kChunk = 64 * 1024;
// What the server may send us in one datagram (below our receive buffers).
constexpr uint64_t kMaxUdpPayload = 1472;

using common::Signal;

Error LibError(std::string_view what, int rv) {
  return Error::New(std::string(what) + ": " + ngtcp2_strerror(rv));
}

// Takes GnuTLS codes only. ngtcp2 codes go through `LibError`, because each library numbers its
// errors for itself.
Error GnuTLSError(std::string_view what, int rv) {
  return Error::New(std::string(what) + ": " + gnutls_strerror(rv));
}

// Builds the addresses that label ngtcp2's path; sending itself goes through `io`, which gets no
// address from here. A destination that is a host name has no address to copy, so it becomes the
// all-zero address of the family given by `v6_hint`, with its port kept.
void FillSockaddr(const Destination& d, bool v6_hint, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof(out));
  IPAddr addr = d.IsIP() ? d.addr.Unmap() : IPAddr();
  bool v6 = addr.IsValid() ? addr.Is6() : v6_hint;
  if (!v6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(d.port);
    if (addr.IsValid()) std::memcpy(&sin->sin_addr, addr.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(d.port);
    if (addr.IsValid()) std::memcpy(&sin6->sin6_addr, addr.data(), 16);
    len = sizeof(sockaddr_in6);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream state (strand only).

struct Stream::State {
  explicit State(const adapter::Executor& ex) : readable(ex), writable(ex) {}

  int64_t id = -1;
  // Received, not yet read.
  std::string recv;
  // Bytes of `recv` before this index have already been handed to the reader, so it never exceeds
  // `recv.size()`.
  size_t recv_pos = 0;
  // No more data will come. Set with the last data, or from the start on our own unidirectional
  // streams. `Read` reports the end only after the buffered bytes are gone.
  bool recv_fin = false;
  Status recv_error;
  // Sent data kept until acknowledged: chunks_[0] starts at stream offset chunks_base.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;
  // The offsets keep the order chunks_base <= sent <= end. Bytes from chunks_base to sent may
  // still have to be resent, and those from sent to end have not been offered successfully yet.
  uint64_t sent = 0;  // offset handed to ngtcp2
  uint64_t end = 0;   // offset after the last byte written
  bool fin_requested = false;
  bool fin_sent = false;
  Status send_error;
  bool queued = false;        // in the send queue
  // While set, `NextSender` drops the stream from the queue; `OnStreamCredit` clears it and queues
  // the stream again.
  bool blocked = false;       // waits for stream flow control credit
  // Once set, stream-level ngtcp2 calls for this id must stop, but a reader may still drain what
  // is in `recv`.
  bool quic_closed = false;   // ngtcp2 has forgotten it
  bool local_closed = false;  // Close() was called
  Signal readable;
  Signal writable;

  // A requested FIN counts even with no bytes left, so that an empty or fully sent stream can
  // still be finished.
  bool HasUnsent() const { return sent < end || (fin_requested && !fin_sent); }
  // Points `vec` at the bytes from `sent` onwards, using at most `max` entries. With chunks of 100
  // and 50 bytes, chunks_base 1000 and sent 1040, the first entry skips 40 bytes and has 60, the
  // second has 50. ngtcp2 does not copy the data and may resend from these pointers, so a chunk
  // must neither move nor change until it is acknowledged; pushing and popping at the ends of a
  // deque leaves the other chunks in place.
  size_t Unsent(ngtcp2_vec* vec, size_t max) const {
    size_t n = 0;
    uint64_t offset = chunks_base;
    for (const auto& chunk : chunks) {
      if (n == max) break;
      uint64_t chunk_end = offset + chunk.size();
      if (chunk_end > sent) {
        size_t skip = sent > offset ? static_cast<size_t>(sent - offset) : 0;
        vec[n].base = const_cast<uint8_t*>(chunk.data()) + skip;
        vec[n].len = chunk.size() - skip;
        ++n;
      }
      offset = chunk_end;
    }
    return n;
  }
  // Frees whole chunks only. For a 65536-byte chunk at offset 0, an acknowledgement up to 65535
  // frees nothing and one up to 65536 frees it. Freeing from the front is enough because ngtcp2
  // reports acknowledged stream data in order and without gaps.
  void Acked(uint64_t acked_end) {
    while (!chunks.empty() && chunks_base + chunks.front().size() <= acked_end) {
      chunks_base += chunks.front().size();
      chunks.pop_front();
    }
  }
  // Counts sent but unacknowledged bytes as well as unsent ones, since both occupy memory. A
  // partly acknowledged chunk counts in full.
  uint64_t Buffered() const { return end - chunks_base; }
};

// ---------------------------------------------------------------------------------------------
// Connection state.

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(adapter::Executor ex, ClientOptions opts, std::unique_ptr<internal::PacketIO> packet_io)
      : strand(std::move(ex)),
        options(std::move(opts)),
        io(std::move(packet_io)),
        handshake_signal(strand),
        streams_signal(strand),
        accept_signal(strand),
        write_signal(strand),
        timer(strand, Clock::time_point::max()) {}

  // Any of the three may be null when set-up failed halfway. The credentials go last because the
  // GnuTLS session refers to them without holding a copy.
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // --- set-up ---

  Status Setup() {
    // The crypto helper library reaches the ngtcp2 connection from the TLS session through this
    // reference. The function reads `conn` at call time, so it can be installed before the
    // connection exists.
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Impl*>(ref->user_data)->conn;
    };
    conn_ref.user_data = this;

    Destination remote = io->RemoteAddr();
    bool v6 = remote.IsIP() && remote.addr.Unmap().Is6();
    Destination local = io->LocalAddr();
    // Either end being IPv6 makes IPv6 the hint, which matters only for an end whose own address
    // is not known.
    if (local.IsIP()) v6 = local.addr.Unmap().Is6() || v6;
    socklen_t local_len = 0, remote_len = 0;
    FillSockaddr(local, v6, local_sa, local_len);
    FillSockaddr(remote, v6, remote_sa, remote_len);
    ngtcp2_path_storage_init(&ps, reinterpret_cast<sockaddr*>(&local_sa), local_len,
                             reinterpret_cast<sockaddr*>(&remote_sa), remote_len, nullptr);

    ngtcp2_cid dcid, scid;
    // Both IDs must be unpredictable and at most 20 bytes long, and the first destination ID at
    // least 8. The server will answer with an ID of its own choice in place of `dcid`.
    dcid.datalen = 18;
    scid.datalen = 16;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
      return Error::New("quic: no randomness");
    }

    // The lambdas capture nothing, so they convert to C function pointers, and they get this
    // object back through the user pointer passed to `ngtcp2_conn_client_new`. They run inside
    // ngtcp2 calls made on the strand. They cannot suspend and must not write packets from within,
    // so they update state and leave sending to the write loop.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                         size_t cidlen, void*) {
      // The reset token must be as unpredictable as the ID, so failing to fill either one fails
      // the ngtcp2 call that asked for them.
      if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
          gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
        return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
      }
      cid->datalen = cidlen;
      return 0;
    };
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<Impl*>(user)->OnHandshakeCompleted();
      return 0;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                                    const uint8_t* data, size_t len, void* user, void*) {
      static_cast<Impl*>(user)->OnStreamData(id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
      return 0;
    };
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                            void* user, void*) {
      // ngtcp2 reports a range and `OnAcked` wants its end: offset 1000 with length 500 becomes
      // 1500.
      static_cast<Impl*>(user)->OnAcked(id, offset + len);
      return 0;
    };
    callbacks.stream_open = [](ngtcp2_conn*, int64_t id, void* user) {
      static_cast<Impl*>(user)->OnRemoteStream(id);
      return 0;
    };
    callbacks.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                                void*) {
      static_cast<Impl*>(user)->OnStreamClose(
          id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
      return 0;
    };
    callbacks.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user,
                                void*) {
      static_cast<Impl*>(user)->OnStreamReset(id, code);
      return 0;
    };
    callbacks.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
      static_cast<Impl*>(user)->OnStopSending(id, code);
      return 0;
    };
    // The server raised its stream limit, so calls waiting in `Open` may try again.
    callbacks.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) {
      static_cast<Impl*>(user)->streams_signal.Notify();
      return 0;
    };
    callbacks.extend_max_local_streams_uni = [](ngtcp2_conn*, uint64_t, void* user) {
      static_cast<Impl*>(user)->streams_signal.Notify();
      return 0;
    };
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      static_cast<Impl*>(user)->OnStreamCredit(id);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    // ngtcp2 enforces this limit itself, in nanoseconds, and `TimerLoop` reports it. It applies in
    // addition to the caller's context, and whichever ends first decides the error.
    settings.handshake_timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.handshake_timeout).count();
    // ngtcp2 may enlarge the windows for a fast reader up to these bounds: 4 MiB for the
    // connection and 1 MiB for a stream.
    settings.max_window = 4 * kConnectionWindow;
    settings.max_stream_window = 4 * kStreamWindow;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    // Zero keeps the server from opening bidirectional streams. Its unidirectional ones start with
    // the configured allowance, which `OnStreamClose` tops up as streams end.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = options.max_incoming_uni_streams;
    params.max_idle_timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.idle_timeout).count();
    params.max_udp_payload_size = kMaxUdpPayload;

    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, nullptr, this);
    if (rv != 0) return LibError("quic", rv);

    TVX_RETURN_IF_ERROR(SetupTLS());
    // Has to be in place before the first packet is written, because the callback that produces
    // the ClientHello works on this session.
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return Ok();
  }

  Status SetupTLS() {
    int rv = gnutls_certificate_allocate_credentials(&cred);
    if (rv != 0) return GnuTLSError("tls", rv);
    // The configured file wins over the environment variable, which wins over the system store. A
    // variable that is set but empty counts as not set.
    std::string roots = options.ca_file;
    if (roots.empty()) {
      // The same override the engine's other TLS clients honour.
      if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) roots = file;
    }
    if (!roots.empty()) {
      rv = gnutls_certificate_set_x509_trust_file(cred, roots.c_str(), GNUTLS_X509_FMT_PEM);
      // The call returns how many certificates it loaded, so zero is a failure too: a file without
      // certificates would leave nothing to verify the server against.
      if (rv <= 0) return Error::New("tls: load root certificates from " + roots);
    } else {
      rv = gnutls_certificate_set_x509_system_trust(cred);
      if (rv < 0) return GnuTLSError("tls: load system root certificates", rv);
    }

    rv = gnutls_init(&session, GNUTLS_CLIENT);
    if (rv != 0) return GnuTLSError("tls", rv);
    // QUIC requires TLS 1.3, so older versions are removed. The compatibility mode imitates TLS
    // 1.2 on the wire for middleboxes, which has no place inside QUIC.
    rv = gnutls_priority_set_direct(
        session,
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
        "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
        nullptr);
    if (rv != 0) return GnuTLSError("tls: priority", rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
      return Error::New("tls: configure QUIC session");
    }
    // The crypto helper reads this pointer as an `ngtcp2_crypto_conn_ref`, so nothing else may be
    // stored there.
    gnutls_session_set_ptr(session, &conn_ref);
    rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    if (rv != 0) return GnuTLSError("tls", rv);

    // The entries only point into `options.alpn`, which stays unchanged during the call that takes
    // them.
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : options.alpn) {
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                           static_cast<unsigned>(p.size())});
    }
    rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                   static_cast<unsigned>(protocols.size()), GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return GnuTLSError("tls: alpn", rv);

    // An address is checked against the certificate's IP entries and not sent as SNI.
    if (!ParseAddr(options.server_name).ok()) {
      rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, options.server_name.data(),
                                  options.server_name.size());
      if (rv != 0) return GnuTLSError("tls: server name", rv);
    }
    // Has GnuTLS verify the chain and the name during the handshake. The name is not copied, so
    // `options.server_name` must stay unchanged for as long as the session lives.
    gnutls_session_set_verify_cert(session, options.server_name.c_str(), 0);
    return Ok();
  }

  // --- loops ---

  void StartLoops() {
    // Each loop owns a reference, so this object lives until all three have seen `closed`. The
    // write request at the end is what sends the first handshake packet; without it the server
    // would have nothing to answer.
    auto self = shared_from_this();
    asio::co_spawn(strand, ReadLoop(self), asio::detached);
    asio::co_spawn(strand, WriteLoop(self), asio::detached);
    asio::co_spawn(strand, TimerLoop(self), asio::detached);
    RequestWrite();
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Impl> self) {
    std::vector<std::vector<uint8_t>> bufs(internal::kBatch,
                                           std::vector<uint8_t>(internal::kMaxDatagram));
    std::vector<size_t> sizes;
    while (!self->closed) {
      Status got = co_await self->io->Receive(bufs, sizes);
      // `Terminate` may have run while the receive was suspended. Its closing of `io` then ends
      // the receive, and that result must not be reported as a new failure.
      if (self->closed) break;
      if (!got.ok()) {
        self->Terminate(Error::Wrap("quic: read", got.error()));
        break;
      }
      for (size_t i = 0; i < sizes.size() && !self->closed; ++i) {
        ngtcp2_pkt_info pi{};
        int rv =
            ngtcp2_conn_read_pkt(self->conn, &self->ps.path, &pi, bufs[i].data(), sizes[i], Now());
        // Handling the error may suspend and may end the connection, so the loop condition checks
        // `closed` before the next datagram of the batch.
        if (rv != 0) co_await self->OnReadError(rv);
      }
      // Reading creates things to send, such as acknowledgements and handshake data, even when no
      // stream has anything queued. One request after the whole batch lets them share packets.
      self->RequestWrite();
    }
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      while (!self->write_requested && !self->closed) co_await self->write_signal.Wait();
      if (self->closed) break;
      // Cleared before writing, not after: a request made while `WritePackets` is suspended in a
      // send sets the flag again and gets another round instead of being lost.
      self->write_requested = false;
      Status wrote = co_await self->WritePackets();
      if (self->closed) break;
      if (!wrote.ok()) {
        self->Terminate(wrote.error());
        break;
      }
      // Writing moves ngtcp2's deadline. Reads and expiries also lead here through `RequestWrite`,
      // so this one place keeps the timer current.
      self->ArmTimer();
    }
  }

  static asio::awaitable<void> TimerLoop(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      // Setting a new expiry in `ArmTimer` cancels this wait, which then arrives as an error code
      // rather than an exception, and the loop waits again on the new time.
      auto [ec] = co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed) break;
      if (ec) continue;  // re-armed
      // Without this the passed deadline would make the next wait finish immediately, and the loop
      // would spin until the write loop set a new one.
      self->timer.expires_at(Clock::time_point::max());
      int rv = ngtcp2_conn_handle_expiry(self->conn, Now());
      if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          self->Terminate(Error::New("quic: idle timeout"));
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          self->Terminate(Error::New("quic: handshake timeout"));
        } else {
          self->Terminate(LibError("quic", rv));
        }
        break;
      }
      self->RequestWrite();
    }
  }

  void RequestWrite() {
    write_requested = true;
    write_signal.Notify();
  }

  // UINT64_MAX means that ngtcp2 has no deadline. It needs its own branch because converted to
  // signed nanoseconds it would become -1, a time long past, and the timer would fire at once. A
  // real deadline that has already passed does fire at once, as intended.
  void ArmTimer() {
    if (closed) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == UINT64_MAX) {
      timer.expires_at(Clock::time_point::max());
    } else {
      timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
    }
  }

  // Returns the front stream without removing it, so it keeps its turn until it has nothing
  // unsent, is blocked or has failed. Streams that cannot send are dropped on the way with
  // `queued` cleared, so that a later `Enqueue` takes them again.
  std::shared_ptr<Stream::State> NextSender() {
    while (!send_queue.empty()) {
      auto s = send_queue.front();
      if (!s->quic_closed && !s->blocked && s->send_error.ok() && s->HasUnsent()) return s;
      s->queued = false;
      send_queue.pop_front();
    }
    return nullptr;
  }

  void Enqueue(const std::shared_ptr<Stream::State>& s) {
    if (s->queued) return;
    s->queued = true;
    send_queue.push_back(s);
  }

  // Asks ngtcp2 for packets until it has none to give and sends them in batches of up to kBatch.
  // The write loop is its one caller, so `out_bufs` is never filled by two runs at once.
  asio::awaitable<Status> WritePackets() {
    if (out_bufs.empty()) {
      out_bufs.assign(internal::kBatch, std::vector<uint8_t>(internal::kMaxDatagram));
    }
    std::vector<std::span<const uint8_t>> batch;
    for (;;) {
      // The connection may have been terminated while the previous batch was being sent.
      if (closed) co_return Ok();
      auto s = NextSender();
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      int64_t id = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      bool fin = false;
      if (s) {
        id = s->id;
        nvec = s->Unsent(vec, 16);
        // Lets ngtcp2 keep a packet open for data of further streams. Once no stream is left to
        // send, the call is made without this flag and the open packet gets finished.
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t offered = 0;
        for (size_t i = 0; i < nvec; ++i) offered += vec[i].len;
        // The FIN may go only with the last byte. Twenty unsent chunks of 10 bytes fill 16 entries
        // and offer 160 of 200 bytes, so it waits for a later pass. With nothing unsent, 0 bytes
        // are offered and the FIN goes alone.
        if (s->fin_requested && !s->fin_sent && s->sent + offered == s->end) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          fin = true;
        }
      }
      ngtcp2_ssize taken = -1;
      ngtcp2_pkt_info pi{};
      // The index does not move after NGTCP2_ERR_WRITE_MORE, so the open packet continues in the
      // same buffer, as ngtcp2 requires.
      auto& buf = out_bufs[batch.size()];
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                 &taken, flags, id, vec, nvec, Now());
      // Must come before the check of `n`: with NGTCP2_ERR_WRITE_MORE the result is negative
      // although the bytes were taken, and skipping them here would offer them twice. A count of 0
      // is valid for a lone FIN, while -1 means that no stream data was accepted.
      if (s && taken >= 0) {
        s->sent += static_cast<uint64_t>(taken);
        // If ngtcp2 took only part of the data, the FIN was not sent with it and stays due.
        if (fin && s->sent == s->end) s->fin_sent = true;
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
          // `NextSender` now passes over this stream, so the loop goes on with the others instead
          // of retrying it forever.
          s->blocked = true;
          continue;
        }
        if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
          // The recorded error takes the stream out of the queue on the next pass and is what a
          // waiting writer gets. An earlier, more precise cause is kept.
          if (s->send_error.ok()) s->send_error = Error::New("quic: stream closed for writing");
          s->writable.Notify();
          continue;
        }
        co_return LibError("quic: write", static_cast<int>(n));
      }
      // Nothing to send, or congestion control holds it back. In the second case a later
      // acknowledgement or the timer starts another round.
      if (n == 0) break;
      batch.emplace_back(buf.data(), static_cast<size_t>(n));
      if (batch.size() == internal::kBatch) {
        // The batch points into `out_bufs`, so the buffers are reused only after the send has
        // finished.
        Status sent = co_await io->Send(batch);
        batch.clear();
        if (!sent.ok()) co_return Error::Wrap("quic: write", sent.error());
      }
    }
    if (!batch.empty()) {
      Status sent = co_await io->Send(batch);
      if (!sent.ok()) co_return Error::Wrap("quic: write", sent.error());
    }
    co_return Ok();
  }

  // --- failures and closing ---

  asio::awaitable<void> OnReadError(int rv) {
    // The peer has closed the connection. Nothing may be sent in reply, so this branch terminates
    // without a close packet.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      // QUIC carries a TLS alert as 256 plus the alert number: error code 296 is alert 40, a
      // handshake failure, and subtracting the base gives the number GnuTLS can name.
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
          ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 256) {
        // The server refused the handshake with a TLS alert.
        const char* alert = gnutls_alert_get_strname(
            static_cast<gnutls_alert_description_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR));
        Terminate(Error::New(std::string("tls: handshake failed: remote error: ") +
                             (alert ? alert : std::to_string(ccerr.error_code).c_str())));
        co_return;
      }
      std::string text = "quic: closed by peer (code " + std::to_string(ccerr.error_code);
      if (ccerr.reasonlen > 0) {
        text += ": " + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      }
      Terminate(Error::New(text + ")"));
      co_return;
    }
    // A discarded packet leaves the connection running. A dropped connection ends without notice
    // to the peer.
    if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DROP_CONN) {
      if (rv == NGTCP2_ERR_DROP_CONN) Terminate(Error::New("quic: connection dropped"));
      co_return;
    }
    Error why = LibError("quic", rv);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      why = TLSError();
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    // The order matters: `SendClose` does nothing once `closed` is set, and `Terminate` closes the
    // socket it needs.
    co_await SendClose(ccerr);
    Terminate(why);
  }

  Error TLSError() {
    unsigned status = gnutls_session_get_verify_cert_status(session);
    if (status != 0) {
      gnutls_datum_t out{};
      std::string text = "tls: failed to verify certificate";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
        // GnuTLS allocated the text, so it is freed here after being copied.
        gnutls_free(out.data);
      }
      return Error::New(text);
    }
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert != 0) {
      return Error::New(
          "tls: handshake failed: " +
          std::string(gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))));
    }
    return Error::New("tls: handshake failed");
  }

  // Builds one close packet and sends it directly, past the write loop, which is about to stop. It
  // does nothing if the connection is already closing, draining or closed. The send result is
  // ignored because the connection ends either way. It leaves `closed` alone, so callers follow it
  // with `Terminate`.
  asio::awaitable<void> SendClose(const ngtcp2_connection_close_error& ccerr) {
    if (!conn || closed || ngtcp2_conn_is_in_closing_period(conn) ||
        ngtcp2_conn_is_in_draining_period(conn)) {
      co_return;
    }
    std::vector<uint8_t> buf(internal::kMaxDatagram);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                        &ccerr, Now());
    if (n > 0) {
      std::vector<std::span<const uint8_t>> batch{{buf.data(), static_cast<size_t>(n)}};
      (void)co_await io->Send(batch);
    }
  }

  // `ccerr` only points at the reason text. Taking `reason` by value keeps it in the coroutine's
  // frame until the packet is built.
  asio::awaitable<void> CloseAsync(uint64_t code, std::string reason) {
    if (closed) co_return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    co_await SendClose(ccerr);
    Terminate(adapter::ErrClosed());
  }

  // The first cause wins and later calls return at once. `closed` is set before any waiter is
  // woken, since each one checks it or its stream's errors to learn why it was woken.
  void Terminate(const Error& why) {
    if (closed) return;
    closed = true;
    {
      std::lock_guard lock(info_mu);
      closed_any = true;
      close_error = why;
    }
    io->Close();
    timer.cancel();
    handshake_signal.Notify();
    streams_signal.Notify();
    accept_signal.Notify();
    write_signal.Notify();
    for (auto& [id, s] : streams) {
      // A stream whose end has arrived keeps its normal end of data. For the others the error
      // comes after the buffered bytes, because `Read` looks at the buffer first.
      if (!s->recv_fin && s->recv_error.ok()) s->recv_error = why;
      if (s->send_error.ok()) s->send_error = why;
      s->quic_closed = true;
      s->readable.Notify();
      s->writable.Notify();
    }
    // Stream handles keep their own reference to the state. `accepted` is left alone, so streams
    // already waiting there can still be handed out.
    streams.clear();
    send_queue.clear();
  }

  Error StreamError(const Status& own) const {
    if (!own.ok()) return own.error();
    return adapter::ErrClosed();
  }

  // --- ngtcp2 events ---

  void OnHandshakeCompleted() {
    // The selected name points into memory of the session, so it is copied. If nothing was
    // negotiated the name stays empty, and `WaitHandshake` treats that as a failure.
    gnutls_datum_t selected{};
    std::string protocol;
    if (gnutls_alpn_get_selected_protocol(session, &selected) == 0) {
      protocol.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    {
      std::lock_guard lock(info_mu);
      alpn = protocol;
    }
    handshake_done = true;
    handshake_signal.Notify();
  }

  std::shared_ptr<Stream::State> Find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void OnStreamData(int64_t id, const uint8_t* data, size_t len, bool fin) {
    auto s = Find(id);
    if (!s || s->local_closed) {
      // Nobody reads it: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return;
    }
    // The reader has caught up, so the buffer can start over instead of growing behind consumed
    // bytes.
    if (s->recv_pos > 0 && s->recv_pos == s->recv.size()) {
      s->recv.clear();
      s->recv_pos = 0;
    }
    // `data` is valid only during the callback, hence the copy. The size needs no check here: the
    // server cannot exceed its flow control window, and `Read` extends the window only by what was
    // taken.
    s->recv.append(reinterpret_cast<const char*>(data), len);
    if (fin) s->recv_fin = true;
    s->readable.Notify();
  }

  void OnAcked(int64_t id, uint64_t acked_end) {
    if (auto s = Find(id)) {
      s->Acked(acked_end);
      // A writer held back by the buffer limit may have room now.
      s->writable.Notify();
    }
  }

  void OnRemoteStream(int64_t id) {
    auto s = std::make_shared<Stream::State>(strand);
    s->id = id;
    streams[id] = s;
    if (!ngtcp2_is_bidi_stream(id)) {
      // Nothing is sent on the server's unidirectional streams.
      s->fin_sent = true;
      s->send_error = Error::New("quic: receive-only stream");
    }
    // The queue holds its own reference, so a stream that ends before anyone accepts it is still
    // delivered with its data.
    accepted.push_back(s);
    accept_signal.Notify();
  }

  // ngtcp2 is done with the stream. If the FIN had arrived, the reader still gets its normal end.
  // The write side gets an error only if data or a FIN was left unsent. The state leaves the map
  // here but lives on in any handle that still reads from it.
  void OnStreamClose(int64_t id, bool has_code, uint64_t code) {
    auto s = Find(id);
    if (!s) return;
    s->quic_closed = true;
    if (!s->recv_fin && s->recv_error.ok()) {
      s->recv_error = has_code
                          ? Error::New("quic: stream reset (code " + std::to_string(code) + ")")
                          : Error::New("quic: stream closed");
    }
    if (s->send_error.ok() && (s->sent < s->end || (s->fin_requested && !s->fin_sent))) {
      s->send_error = Error::New("quic: stream closed");
    }
    s->readable.Notify();
    s->writable.Notify();
    streams.erase(id);
    // ngtcp2 leaves the server's stream limits to us: one that ended may be replaced.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
  }

  // Affects receiving only. Bytes that came before the reset can still be read, and then the error
  // follows.
  void OnStreamReset(int64_t id, uint64_t code) {
    if (auto s = Find(id)) {
      if (s->recv_error.ok()) {
        s->recv_error =
            Error::New("quic: stream reset by peer (code " + std::to_string(code) + ")");
      }
      s->readable.Notify();
    }
  }

  // Affects sending only; the server may go on sending and we may go on reading.
  void OnStopSending(int64_t id, uint64_t code) {
    if (auto s = Find(id)) {
      if (s->send_error.ok()) {
        s->send_error =
            Error::New("quic: stream stopped by peer (code " + std::to_string(code) + ")");
      }
      s->writable.Notify();
    }
  }

  // The server granted more credit to this stream. It has to be queued again, because `NextSender`
  // took it out when it was blocked.
  void OnStreamCredit(int64_t id) {
    if (auto s = Find(id)) {
      s->blocked = false;
      Enqueue(s);
      RequestWrite();
    }
  }

  // --- operations (on the strand) ---

  asio::awaitable<Status> WaitHandshake(Context ctx) {
    // The context may end on another thread, so the callback posts to the strand before it touches
    // the signal. The weak pointer keeps the registration from prolonging the connection's life.
    auto weak = weak_from_this();
    auto registration = ctx.OnDone([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [self] { self->handshake_signal.Notify(); });
      }
    });
    while (!handshake_done && !closed && !ctx.Done()) co_await handshake_signal.Wait();
    // Checked first so that a connection that failed on its own reports that cause. If it is
    // neither closed nor done, the loop can only have ended because of the context.
    if (closed) co_return CloseStatus();
    if (!handshake_done) {
      Error why = Error::Wrap("quic: handshake", ctx.Err());
      co_await SendClose(DefaultClose());
      Terminate(why);
      co_return why;
    }
    // Read without the lock: `alpn` is written on the strand, where this runs too.
    if (alpn.empty()) {
      Error why = Error::New("tls: no application protocol");
      co_await SendClose(DefaultClose());
      Terminate(why);
      co_return why;
    }
    co_return Ok();
  }

  static ngtcp2_connection_close_error DefaultClose() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    return ccerr;
  }

  // Never returns success, so callers can take `.error()` from it without checking.
  Status CloseStatus() const {
    std::lock_guard lock(info_mu);
    return close_error.ok() ? Status(adapter::ErrClosed()) : close_error;
  }

  // Tries to open until the server's stream limit allows it. At the limit it sleeps until the
  // limit grows, the context ends or the connection closes, then checks everything again. Opening
  // sends nothing by itself; the server learns of the stream from its first data or FIN.
  asio::awaitable<Result<std::shared_ptr<Stream::State>>> Open(Context ctx, bool uni) {
    auto weak = weak_from_this();
    auto registration = ctx.OnDone([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [self] { self->streams_signal.Notify(); });
      }
    });
    for (;;) {
      if (closed) co_return CloseStatus().error();
      if (ctx.Done()) co_return ctx.Err();
      int64_t id = -1;
      int rv = uni ? ngtcp2_conn_open_uni_stream(conn, &id, nullptr)
                   : ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<Stream::State>(strand);
        s->id = id;
        if (uni) s->recv_fin = true;  // nothing comes back on our unidirectional streams
        streams[id] = s;
        co_return s;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return LibError("quic: open stream", rv);
      co_await streams_signal.Wait();
    }
  }

  // Streams already queued are handed out before a closed connection or an ended context is
  // reported.
  asio::awaitable<Result<std::shared_ptr<Stream::State>>> Accept(Context ctx) {
    auto weak = weak_from_this();
    auto registration = ctx.OnDone([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [self] { self->accept_signal.Notify(); });
      }
    });
    for (;;) {
      // Only unidirectional streams are accepted (the server may open no others).
      while (!accepted.empty() && ngtcp2_is_bidi_stream(accepted.front()->id)) {
        accepted.pop_front();
      }
      if (!accepted.empty()) {
        auto s = accepted.front();
        accepted.pop_front();
        co_return s;
      }
      if (closed) co_return CloseStatus().error();
      if (ctx.Done()) co_return ctx.Err();
      co_await accept_signal.Wait();
    }
  }

  // The order of the checks is the contract: a local close first, then buffered bytes, then the
  // normal end, then an error. Data that arrived ahead of a FIN or a reset is therefore never lost
  // to the reader.
  asio::awaitable<Result<size_t>> Read(std::shared_ptr<Stream::State> s, std::span<uint8_t> buf) {
    for (;;) {
      if (s->local_closed) co_return adapter::ErrClosed();
      size_t avail = s->recv.size() - s->recv_pos;
      if (avail > 0) {
        size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), s->recv.data() + s->recv_pos, n);
        s->recv_pos += n;
        // A drained buffer is reset. Otherwise the read part is cut off once it reaches 64 KiB and
        // at least half of the buffer: position 70000 of 130000 is cut, 70000 of 200000 is not.
        // Each cut thus moves no more bytes than it removes.
        if (s->recv_pos == s->recv.size()) {
          s->recv.clear();
          s->recv_pos = 0;
        } else if (s->recv_pos >= kChunk && s->recv_pos * 2 >= s->recv.size()) {
          // A reader that never quite catches up must not keep what it has read.
          s->recv.erase(0, s->recv_pos);
          s->recv_pos = 0;
        }
        if (!closed) {
          // The reader took the bytes: the server may send as many more.
          if (!s->quic_closed) ngtcp2_conn_extend_max_stream_offset(conn, s->id, n);
          // Connection credit is owed even for a stream that ngtcp2 has closed. Without it the
          // shared window would shrink for good with each stream read late.
          ngtcp2_conn_extend_max_offset(conn, n);
          RequestWrite();
        }
        co_return n;
      }
      if (s->recv_fin) co_return adapter::ErrEOF();
      if (!s->recv_error.ok()) co_return s->recv_error.error();
      co_await s->readable.Wait();
    }
  }

  // Returns when the data is buffered, not when it is sent or acknowledged. `buf` must stay valid
  // while the call waits for room. An empty `buf` succeeds without looking at the state of the
  // stream.
  asio::awaitable<Status> Write(std::shared_ptr<Stream::State> s, std::span<const uint8_t> buf) {
    while (!buf.empty()) {
      if (s->local_closed) co_return adapter::ErrClosed();
      if (!s->send_error.ok()) co_return s->send_error;
      if (s->fin_requested) co_return Error::New("quic: write after close");
      // Tested before a chunk is added, so the buffer may pass the limit by one chunk less a byte.
      // Acknowledgements make the room.
      if (s->Buffered() >= kMaxStreamBuffer) {
        co_await s->writable.Wait();
        continue;
      }
      size_t n = std::min(buf.size(), kChunk);
      s->chunks.emplace_back(buf.begin(), buf.begin() + n);
      s->end += n;
      buf = buf.subspan(n);
      Enqueue(s);
      RequestWrite();
    }
    co_return Ok();
  }

  // Data written earlier still goes out, with the FIN after its last byte. Calling it again is
  // harmless and does not queue a second FIN.
  Status CloseWrite(const std::shared_ptr<Stream::State>& s) {
    if (s->local_closed) return adapter::ErrClosed();
    if (!s->send_error.ok()) return s->send_error;
    if (!s->fin_requested) {
      s->fin_requested = true;
      Enqueue(s);
      RequestWrite();
    }
    return Ok();
  }

  // Closing shuts both directions abruptly unless everything was received, read and sent with its
  // FIN, so a writer that wants its data delivered must call `CloseWrite` first and not close
  // before the FIN has gone out. `force` shuts the stream down regardless, even after an ordinary
  // close.
  void CloseStream(const std::shared_ptr<Stream::State>& s, uint64_t code, bool force) {
    if (s->local_closed && !force) return;
    s->local_closed = true;
    if (!closed && !s->quic_closed) {
      bool finished = s->recv_fin && s->recv_pos == s->recv.size() && s->fin_sent;
      if (!finished || force) {
        ngtcp2_conn_shutdown_stream(conn, s->id, code);
        RequestWrite();
      }
      // Unread bytes go back to the connection's window.
      size_t unread = s->recv.size() - s->recv_pos;
      // Only the connection's window is refilled, since nobody will read this stream again. The
      // count has to be taken before the buffer is cleared below.
      if (unread > 0) ngtcp2_conn_extend_max_offset(conn, unread);
    }
    s->recv.clear();
    s->recv_pos = 0;
    s->readable.Notify();
    s->writable.Notify();
  }

  // Declared before the signals and the timer, which are constructed from it.
  adapter::Executor strand;
  ClientOptions options;
  std::unique_ptr<internal::PacketIO> io;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage ps{};
  sockaddr_storage local_sa{};
  sockaddr_storage remote_sa{};

  // The streams ngtcp2 still knows. Its callbacks find their state here by id, and data waiting
  // for acknowledgement stays alive through this map even when the handle is gone.
  std::map<int64_t, std::shared_ptr<Stream::State>> streams;
  std::deque<std::shared_ptr<Stream::State>> send_queue;
  std::deque<std::shared_ptr<Stream::State>> accepted;
  std::vector<std::vector<uint8_t>> out_bufs;
  bool handshake_done = false;
  // For use on the strand; `closed_any` is its copy for other threads.
  bool closed = false;
  bool write_requested = false;
  Signal handshake_signal;
  Signal streams_signal;
  Signal accept_signal;
  Signal write_signal;
  asio::steady_timer timer;

  // Read from any thread.
  mutable std::mutex info_mu;
  bool closed_any = false;  // guarded by info_mu
  Status close_error;       // guarded by info_mu
  std::string alpn;         // guarded by info_mu after the handshake
};

// ---------------------------------------------------------------------------------------------
// Stream.

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// The work is posted together with references to the connection state and the stream state, so a
// handle may be dropped on any thread and the destructor does not wait.
Stream::~Stream() { Close(); }

int64_t Stream::id() const { return state_->id; }

adapter::Executor Stream::GetExecutor() { return conn_->GetExecutor(); }

asio::awaitable<Result<size_t>> Stream::ReadSome(std::span<uint8_t> buf) {
  // With data buffered, an empty read would return 0 anyway; without data it would wait, so it is
  // answered here.
  if (buf.empty()) co_return size_t{0};
  auto& impl = conn_->impl();
  co_return co_await asio::co_spawn(impl.strand, impl.Read(state_, buf), asio::use_awaitable);
}

asio::awaitable<Status> Stream::Write(std::span<const uint8_t> buf) {
  auto& impl = conn_->impl();
  co_return co_await asio::co_spawn(impl.strand, impl.Write(state_, buf), asio::use_awaitable);
}

asio::awaitable<Status> Stream::CloseWrite() {
  auto& impl = conn_->impl();
  auto state = state_;
  // The coroutine uses the captures stored in `run`, so `run` must outlive it; it does, as a local
  // of this suspended function.
  auto run = [&impl, state]() -> asio::awaitable<Status> { co_return impl.CloseWrite(state); };
  co_return co_await asio::co_spawn(impl.strand, run(), asio::use_awaitable);
}

void Stream::Close() {
  auto impl = conn_->impl().shared_from_this();
  asio::post(impl->strand, [impl, state = state_] { impl->CloseStream(state, 0, false); });
}

// Unlike `Close`, it takes effect after an earlier close and even when the stream had finished
// normally, as long as ngtcp2 still knows the stream.
void Stream::Reset(uint64_t code) {
  auto impl = conn_->impl().shared_from_this();
  asio::post(impl->strand, [impl, state = state_, code] { impl->CloseStream(state, code, true); });
}

Destination Stream::LocalAddr() const { return conn_->LocalAddr(); }
Destination Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

// ---------------------------------------------------------------------------------------------
// Connection.

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Needed because the loops hold the inner state: without a close they would keep the connection
// running with no owner. Streams hold the `Connection`, so this runs only after the last of them
// is gone.
Connection::~Connection() { Close(); }

adapter::Executor Connection::GetExecutor() { return impl_->strand; }

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::OpenStream(Context ctx) {
  auto state = co_await asio::co_spawn(impl_->strand, impl_->Open(std::move(ctx), false),
                                       asio::use_awaitable);
  if (!state.ok()) co_return state.error();
  // The stream takes a reference to this object, which therefore must itself be owned by a shared
  // pointer, as `Start` arranges.
  co_return std::make_shared<Stream>(shared_from_this(), std::move(*state));
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::OpenUniStream(Context ctx) {
  auto state = co_await asio::co_spawn(impl_->strand, impl_->Open(std::move(ctx), true),
                                       asio::use_awaitable);
  if (!state.ok()) co_return state.error();
  co_return std::make_shared<Stream>(shared_from_this(), std::move(*state));
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::AcceptUniStream(Context ctx) {
  auto state =
      co_await asio::co_spawn(impl_->strand, impl_->Accept(std::move(ctx)), asio::use_awaitable);
  if (!state.ok()) co_return state.error();
  co_return std::make_shared<Stream>(shared_from_this(), std::move(*state));
}

std::string Connection::ALPN() const {
  std::lock_guard lock(impl_->info_mu);
  return impl_->alpn;
}

bool Connection::IsClosed() const {
  std::lock_guard lock(impl_->info_mu);
  return impl_->closed_any;
}

// Success while the connection is open; after a local close it holds the closed error.
Status Connection::CloseError() const {
  std::lock_guard lock(impl_->info_mu);
  return impl_->close_error;
}

void Connection::Close() { CloseWithError(impl_->options.close_error_code, ""); }

// Returns before anything is sent. The coroutine holds the inner state, so the close packet can
// still go out after this object is destroyed.
void Connection::CloseWithError(uint64_t code, std::string reason) {
  auto impl = impl_;
  asio::co_spawn(
      impl->strand,
      [impl, code, reason = std::move(reason)]() -> asio::awaitable<void> {
        co_await impl->CloseAsync(code, reason);
      },
      asio::detached);
}

Destination Connection::LocalAddr() const { return impl_->io->LocalAddr(); }
Destination Connection::RemoteAddr() const { return impl_->io->RemoteAddr(); }

// ---------------------------------------------------------------------------------------------
// Dialling.

namespace {

asio::awaitable<Result<ConnectionPtr>> Start(Context ctx, adapter::Executor strand,
                                             std::unique_ptr<internal::PacketIO> io,
                                             ClientOptions options) {
  if (options.server_name.empty()) co_return Error::New("quic: missing server name");
  if (options.alpn.empty()) co_return Error::New("quic: missing ALPN protocols");
  auto impl = std::make_shared<Connection::Impl>(strand, std::move(options), std::move(io));
  // Set-up, loops and handshake all run on the strand, because callbacks can fire as soon as the
  // loops start. On a failed set-up `Terminate` closes the socket, and no loop has been started.
  auto run = [impl, ctx]() -> asio::awaitable<Status> {
    Status setup = impl->Setup();
    if (!setup.ok()) {
      impl->Terminate(setup.error());
      co_return setup;
    }
    impl->StartLoops();
    co_return co_await impl->WaitHandshake(ctx);
  };
  Status started = co_await asio::co_spawn(strand, run(), asio::use_awaitable);
  if (!started.ok()) co_return started.error();
  // The public object is made only after a completed handshake, so callers never see a half-open
  // connection.
  co_return std::make_shared<Connection>(impl);
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> Dial(Context ctx, adapter::PacketConnPtr packet_conn,
                                            Destination remote, ClientOptions options) {
  if (!packet_conn) co_return Error::New("quic: missing packet connection");
  // Taken in a statement of its own, before `packet_conn` is moved away in the next one.
  auto strand = asio::make_strand(packet_conn->GetExecutor());
  co_return co_await Start(std::move(ctx), strand,
                           internal::NewEnginePacketIO(std::move(packet_conn), std::move(remote)),
                           std::move(options));
}

asio::awaitable<Result<ConnectionPtr>> DialUDP(Context ctx, adapter::Executor executor,
                                               Destination remote, ClientOptions options) {
  auto strand = asio::make_strand(executor);
  auto io = internal::NewSocketPacketIO(strand, remote);
  if (!io.ok()) co_return Error::Wrap("quic: dial", io.error());
  co_return co_await Start(std::move(ctx), strand, std::move(*io), std::move(options));
}

asio::awaitable<Result<ConnectionPtr>> DialWith(Context ctx, adapter::Dialer& dialer,
                                                Destination remote, ClientOptions options) {
  // The same context limits both steps, so it is copied here and moved only into the second.
  auto packet_conn = co_await dialer.ListenPacket(ctx, remote);
  if (!packet_conn.ok()) co_return packet_conn.error();
  co_return co_await Dial(std::move(ctx), std::move(*packet_conn), std::move(remote),
                          std::move(options));
}

}  // namespace tarvex::common::quic
