/*
 * Runs a small QUIC endpoint on one UDP socket: a single thread reads datagrams, hands them to
 * ngtcp2 and sends whatever ngtcp2 has ready. Stream data arrives by callback, OnStreamData passes
 * it to nghttp3 or to the plain stream code, and replies wait in the connection's stream table
 * until Write packs them into packets. Start loads the certificate and binds the socket before it
 * launches the thread, and from then until the join the connection state belongs to that thread.
 * Other threads work with it through atomic flags and counters and through two lists guarded by a
 * mutex.
 */
#include "tests/tools/quic-test-server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "tarvex/dns/message/message.h"

namespace tarvex::common::quic::testing {
namespace {

// The timestamps given to ngtcp2 all come from this one monotonic clock, in nanoseconds. Expiry
// times are compared with it directly, so mixing in another clock would fire timers at the wrong
// moment.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Random(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// The answer to one wire query, or an empty vector for one that does not parse.
std::vector<uint8_t> Answer(std::span<const uint8_t> wire, uint16_t* id) {
  auto query = dns::message::Unpack(wire);
  // `*id` is written only after a successful parse, so callers must look at the returned vector
  // before they use the id.
  if (!query.ok()) return {};
  *id = query->id;
  dns::message::Message reply;
  const dns::message::Question* q = dns::message::FirstQuestion(*query);
  // The name matches with or without its final dot. Another type for the same name, or a message
  // without a question, takes the name error branch.
  if (q && q->type == dns::message::kTypeA && (q->name == "a.test." || q->name == "a.test")) {
    IPAddr addr = IPAddr::V4(192, 0, 2, 1);
    reply = dns::message::AddressReply(*query, std::span<const IPAddr>(&addr, 1), 60);
  } else {
    reply = dns::message::RcodeReply(*query, dns::message::kRcodeNameError);
  }
  auto packed = dns::message::Pack(reply);
  return packed.ok() ? *packed : std::vector<uint8_t>{};
}

// The plain protocols use `in`, `out` and the send position, while HTTP/3 uses the request and
// body fields. `out` is a deque because push_back leaves its existing strings where they are; a
// growing vector would move short strings along with their inline bytes, and ngtcp2 still points
// at those.
struct StreamData {
  std::string in;
  // What goes back, kept for the stream's life (ngtcp2 refers to it until acknowledged): pieces
  // never change once added; `chunk` and `offset` point at the first byte not yet sent.
  std::deque<std::string> out;
  size_t chunk = 0;
  size_t offset = 0;
  bool fin = false;  // nothing is added to `out` any more
  bool fin_sent = false;

  // A bare FIN counts as unsent too: an echo stream that ends without data has no pieces in `out`
  // but must still be closed towards the client.
  bool HasUnsent() const { return chunk < out.size() || (fin && !fin_sent); }
  // HTTP/3 request parts.
  SeenRequest request;
  std::string body;
  std::string response_body;
  bool body_given = false;
};

}  // namespace

// Holds what the server thread works on. `owner` points back to the TestServer for the counters
// and the recorded lists, so the thread has to end before that object's members do.
struct TestServer::Impl {
  // ngtcp2, nghttp3 and the TLS session keep raw pointers to a Conn or to its `ref`, so a Conn
  // must stay at one address; the map holds it by unique_ptr for that reason.
  struct Conn {
    Impl* server = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    ngtcp2_path_storage ps{};
    nghttp3_conn* h3 = nullptr;
    bool doq = false;
    bool dead = false;
    // Map nodes do not move, so pointers into a stream's strings stay valid while other streams
    // come and go, until stream_close erases the entry.
    std::map<int64_t, StreamData> streams;
    // Ids with something to send, for DoQ and echo. An id may be queued twice or outlive its
    // stream; Write drops such entries when they reach the front.
    std::deque<int64_t> send_queue;

    ~Conn() {
      // The libraries' objects go first, while `streams` still exists, because members are
      // destroyed only after this body and the connections may refer to bytes held there.
      if (h3) nghttp3_conn_del(h3);
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
    }
  };

  TestServer* owner = nullptr;
  ServerOptions options;
  int fd = -1;
  sockaddr_in local{};
  gnutls_certificate_credentials_t cred = nullptr;
  std::atomic<bool> stop{false};
  // The two request flags are set by a caller and cleared by the loop once the work is done, so
  // the cleared flag is also the signal the caller waits for.
  std::atomic<bool> close_requested{false};
  std::atomic<bool> goaway_requested{false};
  std::thread thread;
  std::map<std::string, std::unique_ptr<Conn>> conns;

  ~Impl() {
    // The order matters: the thread must be joined before its connections are freed, and the
    // sessions in those connections must go before the credentials they use. The join can wait for
    // one poll, at most about 50 ms plus the work of that pass.
    stop = true;
    if (thread.joinable()) thread.join();
    conns.clear();
    if (fd >= 0) close(fd);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // A connection is found by the raw bytes of the client's address and port, not by its QUIC
  // connection id, so a client that changes its port is looked up as a new peer.
  static std::string Key(const sockaddr_storage& sa, socklen_t len) {
    return std::string(reinterpret_cast<const char*>(&sa), len);
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      ngtcp2_tstamp now = Now();
      // The wait is capped at 50 ms so that `stop` and the request flags are noticed on an idle
      // socket. A nearer connection timer shortens it: one due in 7.9 ms gives a timeout of 7, and
      // one already due gives 0.
      ngtcp2_tstamp next = now + 50 * NGTCP2_MILLISECONDS;
      for (auto& [key, c] : conns) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
      int timeout = next > now ? static_cast<int>((next - now) / NGTCP2_MILLISECONDS) : 0;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, timeout);
      // The socket is drained before timers are handled, so an acknowledgement already waiting
      // there can be read before a loss timer fires.
      for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof(peer);
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (n <= 0) break;
        OnPacket(peer, peer_len, buf.data(), static_cast<size_t>(n));
      }
      if (goaway_requested) {
        for (auto& [key, c] : conns) {
          if (c->h3 && !c->dead) {
            (void)nghttp3_conn_shutdown(c->h3);
            // GOAWAY is written out here, before the flag is cleared, because GoAway returns as
            // soon as it sees the flag drop.
            Write(*c);
          }
        }
        goaway_requested = false;
      }
      if (close_requested) {
        for (auto& [key, c] : conns) CloseConnection(*c);
        close_requested = false;
      }
      // The time is read again because the wait and the packets took some, and a timer may have
      // come due meanwhile.
      now = Now();
      for (auto& [key, c] : conns) {
        if (c->dead) continue;
        // A nonzero result, such as an idle timeout, ends the connection without a packet to the
        // client.
        if (ngtcp2_conn_get_expiry(c->conn) <= now &&
            ngtcp2_conn_handle_expiry(c->conn, now) != 0) {
          c->dead = true;
          continue;
        }
        Write(*c);
      }
      // Connections are erased only here, after the loops over the map; elsewhere they are just
      // marked dead, which keeps iterators and references valid during the pass.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->second->dead) {
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void OnPacket(const sockaddr_storage& peer, socklen_t peer_len, const uint8_t* data, size_t len) {
    std::string key = Key(peer, peer_len);
    auto it = conns.find(key);
    if (it == conns.end()) {
      // An unknown peer's first datagram creates the connection and is then read below like any
      // later one, since Accept looks only at its header. If Accept refuses it, the datagram is
      // dropped without a reply.
      auto c = Accept(peer, peer_len, data, len);
      if (!c) return;
      it = conns.emplace(key, std::move(c)).first;
    }
    Conn& c = *it->second;
    if (c.dead) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &c.ps.path, &pi, data, len, Now());
    if (rv != 0) {
      // Draining means the client sent CONNECTION_CLOSE: it is counted and gets no reply. A
      // discarded packet leaves the connection alive, and other errors are reported to the client
      // before the connection is marked dead.
      if (rv == NGTCP2_ERR_DRAINING) ++owner->closes_received_;
      if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DISCARD_PKT) {
        // Tell the client (a failed handshake ends with the TLS alert).
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (rv == NGTCP2_ERR_CRYPTO) {
          ngtcp2_connection_close_error_set_transport_error_tls_alert(
              &ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
        } else {
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        }
        uint8_t out[1500];
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &c.ps.path, &pi, out,
                                                            sizeof(out), &ccerr, Now());
        if (n > 0) SendTo(c, out, static_cast<size_t>(n));
      }
      if (rv != NGTCP2_ERR_DISCARD_PKT) c.dead = true;
      return;
    }
    Write(c);
  }

  void CloseConnection(Conn& c) {
    if (c.dead) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // HTTP/3 has its own code for a clean close, while the other protocols here use 0.
    ngtcp2_connection_close_error_set_application_error(&ccerr, c.h3 ? NGHTTP3_H3_NO_ERROR : 0,
                                                        nullptr, 0);
    uint8_t out[1500];
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &c.ps.path, &pi, out, sizeof(out),
                                                        &ccerr, Now());
    if (n > 0) SendTo(c, out, static_cast<size_t>(n));
    c.dead = true;
  }

  void SendTo(Conn& c, const uint8_t* data, size_t len) {
    sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&c.peer), c.peer_len);
  }

  std::unique_ptr<Conn> Accept(const sockaddr_storage& peer, socklen_t peer_len,
                               const uint8_t* data, size_t len) {
    ngtcp2_pkt_hd hd;
    // A nonzero result means the datagram cannot open a connection, for example a late packet for
    // one that has already been erased.
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    auto c = std::make_unique<Conn>();
    c->server = this;
    c->peer = peer;
    c->peer_len = peer_len;
    ngtcp2_path_storage_init(&c->ps, reinterpret_cast<sockaddr*>(&local), sizeof(local),
                             reinterpret_cast<const sockaddr*>(&c->peer), peer_len, nullptr);

    // The callbacks are C function pointers, so the lambdas capture nothing and get their Conn
    // from the user pointer given to ngtcp2_conn_server_new.
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t n, void*) {
      Random(cid->data, n);
      cid->datalen = n;
      Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      return static_cast<Conn*>(user)->server->OnHandshake(*static_cast<Conn*>(user));
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t n, void* user, void*) {
      auto* c = static_cast<Conn*>(user);
      return c->server->OnStreamData(*c, id, data, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t n, void* user,
                                     void*) {
      auto* c = static_cast<Conn*>(user);
      // nghttp3 needs the acknowledged count to let go of its buffers. The plain protocols keep
      // their pieces until the stream closes, so nothing is done for them.
      if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, id, n) != 0) {
        return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
      }
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                         void*) {
      auto* c = static_cast<Conn*>(user);
      if (c->h3) {
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
        // nghttp3 is told before the entry is erased, because it may still hold a pointer to the
        // stream's response body. A stream it does not know is no error.
        int rv = nghttp3_conn_close_stream(c->h3, id, code);
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
          return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
        }
      }
      c->streams.erase(id);
      // The client may open another one in its place.
      if (!ngtcp2_conn_is_local_stream(c->conn, id)) {
        if (ngtcp2_is_bidi_stream(id)) {
          ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
        } else {
          ngtcp2_conn_extend_max_streams_uni(c->conn, 1);
        }
      }
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
      auto* c = static_cast<Conn*>(user);
      if (c->h3) (void)nghttp3_conn_shutdown_stream_read(c->h3, id);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      auto* c = static_cast<Conn*>(user);
      if (c->h3) {
        (void)nghttp3_conn_unblock_stream(c->h3, id);
      } else {
        // Write takes a blocked stream off the queue; this puts it back when the client raises
        // that stream's limit.
        c->send_queue.push_back(id);
      }
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = options.stream_window;
    params.initial_max_stream_data_bidi_remote = options.stream_window;
    params.initial_max_stream_data_uni = options.stream_window;
    params.initial_max_data = options.connection_window;
    params.initial_max_streams_bidi = 100;
    // An HTTP/3 client needs three of these: its control stream and the two QPACK streams.
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // The client compares this with the destination id of its own first packet and fails the
    // handshake if they differ.
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 16;
    Random(scid.data, scid.datalen);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &settings,
                               &params, nullptr, c.get()) != 0) {
      // On this and the later failures the unique_ptr destroys the Conn, whose destructor frees
      // just the parts that were already made.
      return nullptr;
    }

    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Conn*>(ref->user_data)->conn;
    };
    c->ref.user_data = c.get();
    if (gnutls_init(&c->session, GNUTLS_SERVER) != 0 ||
        gnutls_priority_set_direct(c->session,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                   "+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0 ||
        gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
      return nullptr;
    }
    // The ngtcp2 TLS glue goes from the session to `ref` and through get_conn to the connection,
    // so this must be set before the first packet is read.
    gnutls_session_set_ptr(c->session, &c->ref);
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : options.alpn) {
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                           static_cast<unsigned>(p.size())});
    }
    // A client without a protocol in common fails the handshake. With several in common the
    // server's order wins: for {"doq", "h3"} a client offering both gets "doq".
    gnutls_alpn_set_protocols(
        c->session, protocols.data(), static_cast<unsigned>(protocols.size()),
        static_cast<unsigned>(GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE));
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    return c;
  }

  int OnHandshake(Conn& c) {
    ++owner->handshakes_;
    gnutls_datum_t selected{};
    std::string alpn;
    if (gnutls_alpn_get_selected_protocol(c.session, &selected) == 0) {
      alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    if (alpn == "doq" || alpn == "echo") {
      c.doq = alpn == "doq";
      return 0;
    }
    // `c.h3` is set nowhere else, so a non-null value is what marks a connection as HTTP/3 in the
    // rest of the code. Echo is the case with neither `h3` nor `doq` set.
    if (alpn == "h3") return SetupH3(c) ? 0 : static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
    return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
  }

  bool SetupH3(Conn& c) {
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void* user, void*) {
      auto* c = static_cast<Conn*>(user);
      nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
      nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
      std::string key(reinterpret_cast<const char*>(n.base), n.len);
      std::string text(reinterpret_cast<const char*>(v.base), v.len);
      SeenRequest& r = c->streams[id].request;
      if (key == ":method") r.method = text;
      if (key == ":path") r.path = text;
      if (key == "content-type") r.content_type = text;
      if (key == "accept") r.accept = text;
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* user, void*) {
      auto* c = static_cast<Conn*>(user);
      c->streams[id].body.append(reinterpret_cast<const char*>(data), n);
      // The count nghttp3_conn_read_stream returns leaves out body bytes, so their flow control
      // credit is given back here, for the stream and for the connection. Otherwise large bodies
      // would use up the windows and stall.
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
      return 0;
    };
    // Bytes nghttp3 had to hold back, as when headers wait for QPACK data, are credited once it
    // has processed them.
    cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t n, void* user, void*) {
      auto* c = static_cast<Conn*>(user);
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t id, void* user, void*) {
      auto* c = static_cast<Conn*>(user);
      return c->server->Respond(*c, id) ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_server_new(&c.h3, &cb, &settings, nghttp3_mem_default(), &c) != 0) {
      return false;
    }
    nghttp3_conn_set_max_client_streams_bidi(c.h3, 100);
    int64_t control, encoder, decoder;
    // These streams count against the limit the client grants, so setup fails for a client that
    // allows fewer than three. It runs after the handshake, when that limit is known.
    if (ngtcp2_conn_open_uni_stream(c.conn, &control, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(c.h3, control) != 0 ||
        ngtcp2_conn_open_uni_stream(c.conn, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(c.conn, &decoder, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(c.h3, encoder, decoder) != 0) {
      return false;
    }
    return true;
  }

  bool Respond(Conn& c, int64_t id) {
    StreamData& s = c.streams[id];
    SeenRequest& r = s.request;
    std::string status = "404";
    // A wrong path or method gives 404 with an empty body, and a body that does not parse as DNS
    // gives 400. Only answered queries add an id to `query_ids_`.
    if (r.path == options.path && r.method == "POST") {
      uint16_t qid = 0;
      auto answer = Answer(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.body.data()), s.body.size()),
          &qid);
      if (!answer.empty()) {
        // This lock ends with the block, before the mutex is taken again below; it is not
        // recursive, so holding it longer would deadlock.
        std::lock_guard lock(owner->mu_);
        owner->query_ids_.push_back(qid);
        s.response_body.assign(answer.begin(), answer.end());
        status = "200";
      } else {
        status = "400";
      }
    }
    r.status = std::stoi(status);
    {
      // The request is recorded before its response is submitted, so a test that has received the
      // response will find it in requests().
      std::lock_guard lock(owner->mu_);
      owner->requests_.push_back(r);
    }
    static const std::string kStatus = ":status", kType = "content-type",
                             kMedia = "application/dns-message";
    std::string length = std::to_string(s.response_body.size());
    static const std::string kLength = "content-length";
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP3_NV_FLAG_NONE};
    };
    // `status` and `length` must outlive the submission only: nghttp3 copies header fields.
    std::vector<nghttp3_nv> headers = {nv(kStatus, status), nv(kLength, length)};
    if (status == "200") headers.push_back(nv(kType, kMedia));
    nghttp3_data_reader reader{[](nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t,
                                  uint32_t* flags, void* user, void*) -> nghttp3_ssize {
      auto* c = static_cast<Conn*>(user);
      StreamData& s = c->streams[id];
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      // The whole body goes out in one piece with the end flag set, and an empty body just ends
      // the stream. nghttp3 keeps the pointer, so `response_body` must not change after this.
      if (s.body_given || s.response_body.empty()) {
        s.body_given = true;
        return 0;
      }
      s.body_given = true;
      vec[0].base = reinterpret_cast<uint8_t*>(s.response_body.data());
      vec[0].len = s.response_body.size();
      return 1;
    }};
    return nghttp3_conn_submit_response(c.h3, id, headers.data(), headers.size(), &reader) == 0;
  }

  int OnStreamData(Conn& c, int64_t id, const uint8_t* data, size_t len, bool fin) {
    if (c.h3) {
      nghttp3_ssize consumed = nghttp3_conn_read_stream(c.h3, id, data, len, fin ? 1 : 0);
      if (consumed < 0) return static_cast<int>(NGTCP2_ERR_CALLBACK_FAILURE);
      // This covers the framing and header bytes; together with recv_data and deferred_consume
      // each byte is credited once.
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, static_cast<uint64_t>(consumed));
      ngtcp2_conn_extend_max_offset(c.conn, static_cast<uint64_t>(consumed));
      return 0;
    }
    StreamData& s = c.streams[id];
    // The bytes are copied into `in` or `out` in this same call, so the window can be reopened at
    // once.
    ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
    ngtcp2_conn_extend_max_offset(c.conn, len);
    if (!c.doq) {
      // Echo: every byte goes back, then the end.
      if (len > 0) s.out.emplace_back(reinterpret_cast<const char*>(data), len);
      if (fin) s.fin = true;
      c.send_queue.push_back(id);
      return 0;
    }
    s.in.append(reinterpret_cast<const char*>(data), len);
    if (!fin) return 0;
    // One query per stream: two bytes of length, the message, then FIN.
    if (s.in.size() < 2) return 0;
    size_t n = (static_cast<uint8_t>(s.in[0]) << 8) | static_cast<uint8_t>(s.in[1]);
    // The stream must hold exactly the prefix and the message: bytes 0x00 0x1D announce 29, so the
    // total must be 31. Anything shorter or longer gets no answer and is not recorded.
    if (s.in.size() != n + 2) return 0;
    uint16_t qid = 0;
    auto answer = Answer(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.in.data()) + 2, n), &qid);
    if (answer.empty()) return 0;
    {
      std::lock_guard lock(owner->mu_);
      owner->query_ids_.push_back(qid);
    }
    // The length goes high byte first: an answer of 300 bytes starts with 0x01 0x2C.
    std::string wire = {static_cast<char>(answer.size() >> 8),
                        static_cast<char>(answer.size() & 0xff)};
    wire.append(reinterpret_cast<const char*>(answer.data()), answer.size());
    s.out.push_back(std::move(wire));
    s.fin = true;
    c.send_queue.push_back(id);
    return 0;
  }

  // Sends packets until ngtcp2 has nothing more or may not send now. Each round offers data from
  // one stream, or none with id -1, which still lets acknowledgements and handshake data out.
  void Write(Conn& c) {
    uint8_t buf[1500];
    for (;;) {
      int64_t id = -1;
      int fin = 0;
      ngtcp2_vec vec[16];
      ngtcp2_ssize nvec = 0;
      StreamData* own = nullptr;  // a DoQ or echo stream
      if (c.h3) {
        nghttp3_vec hvec[16];
        nvec = nghttp3_conn_writev_stream(c.h3, &id, &fin, hvec, 16);
        if (nvec < 0) {
          c.dead = true;
          return;
        }
        for (ngtcp2_ssize i = 0; i < nvec; ++i) vec[i] = {hvec[i].base, hvec[i].len};
      } else {
        while (!c.send_queue.empty()) {
          auto it = c.streams.find(c.send_queue.front());
          if (it != c.streams.end() && it->second.HasUnsent()) {
            id = it->first;
            own = &it->second;
            break;
          }
          c.send_queue.pop_front();
        }
        if (own) {
          for (size_t i = own->chunk; i < own->out.size() && nvec < 16; ++i) {
            // Only the first piece can be partly sent already, so only there are bytes skipped.
            size_t skip = i == own->chunk ? own->offset : 0;
            vec[nvec++] = {reinterpret_cast<uint8_t*>(own->out[i].data()) + skip,
                           own->out[i].size() - skip};
          }
          // FIN may go along only if this batch holds all that is left. With 20 pieces waiting
          // just 16 fit, so `fin` stays 0; with 3 waiting it becomes 1.
          fin = own->fin && own->out.size() - own->chunk == static_cast<size_t>(nvec);
        }
      }
      // With this flag ngtcp2 leaves a packet open while there is room, so small pieces from
      // several streams can share it.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize taken = -1;
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &c.ps.path, &pi, buf, sizeof(buf), &taken,
                                                 flags, id, vec, static_cast<size_t>(nvec), Now());
      // `taken` stays -1 when no stream frame was written; 0 is a real result, as for a frame that
      // carries only FIN.
      if (taken >= 0 && id >= 0) {
        if (c.h3) {
          nghttp3_conn_add_write_offset(c.h3, id, static_cast<size_t>(taken));
        } else if (own) {
          size_t left = static_cast<size_t>(taken);
          // Moves the position over the bytes taken. With pieces of 100 and 50 bytes and 120
          // taken, it ends at chunk 1, offset 20.
          while (left > 0) {
            size_t here = std::min(left, own->out[own->chunk].size() - own->offset);
            own->offset += here;
            left -= here;
            if (own->offset == own->out[own->chunk].size()) {
              ++own->chunk;
              own->offset = 0;
            }
          }
          if (fin && own->chunk == own->out.size()) own->fin_sent = true;
        }
      }
      if (n < 0) {
        // The packet in `buf` is unfinished, so the next round must continue with the same buffer;
        // nothing is sent yet.
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && c.h3) {
          // nghttp3 stops offering this stream until extend_max_stream_data unblocks it, so the
          // loop moves on to others.
          nghttp3_conn_block_stream(c.h3, id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && c.h3) {
          nghttp3_conn_shutdown_stream_write(c.h3, id);
          continue;
        }
        if ((n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) && own) {
          // The id has to leave the front, or the next round would pick the same stream and loop
          // forever.
          c.send_queue.pop_front();
          continue;
        }
        c.dead = true;
        return;
      }
      if (n == 0) return;
      SendTo(c, buf, static_cast<size_t>(n));
    }
  }
};

Result<std::unique_ptr<TestServer>> TestServer::Start(ServerOptions options) {
  std::unique_ptr<TestServer> server(new TestServer());
  auto impl = std::make_unique<Impl>();
  // Both objects live on the heap, so this pointer and `raw` below remain valid when the
  // unique_ptrs are moved.
  impl->owner = server.get();
  impl->options = std::move(options);
  if (gnutls_certificate_allocate_credentials(&impl->cred) != 0 ||
      gnutls_certificate_set_x509_key_file(impl->cred, impl->options.cert_file.c_str(),
                                           impl->options.key_file.c_str(),
                                           GNUTLS_X509_FMT_PEM) != 0) {
    return Error::New("quic test server: cannot load the certificate");
  }
  impl->fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (impl->fd < 0) return Error::New("quic test server: socket");
  impl->local.sin_family = AF_INET;
  impl->local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one and tests can run side by side.
  // getsockname then puts the real port into `local`, which Accept also uses for the connection's
  // path.
  if (bind(impl->fd, reinterpret_cast<sockaddr*>(&impl->local), sizeof(impl->local)) != 0) {
    return Error::New("quic test server: bind");
  }
  socklen_t len = sizeof(impl->local);
  getsockname(impl->fd, reinterpret_cast<sockaddr*>(&impl->local), &len);
  server->port_ = ntohs(impl->local.sin_port);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  server->impl_ = std::move(impl);
  return server;
}

// The thread is stopped here, while the mutex, counters and lists it writes to still exist.
TestServer::~TestServer() { impl_.reset(); }

void TestServer::CloseConnections() {
  // Returns once the loop has handed the close packets to the socket, checking every 5 ms. It
  // needs the server thread to be running and would wait forever if called from it.
  impl_->close_requested = true;
  while (impl_->close_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TestServer::GoAway() {
  // Connections stay open afterwards, so requests already under way can still be answered.
  impl_->goaway_requested = true;
  while (impl_->goaway_requested) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<uint16_t> TestServer::query_ids() const {
  // Returns a copy made under the lock, because the server thread may be appending at the same
  // time.
  std::lock_guard lock(mu_);
  return query_ids_;
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace tarvex::common::quic::testing
