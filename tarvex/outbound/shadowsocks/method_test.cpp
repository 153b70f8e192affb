// The methods over pipes, against a test-side server written here from the published layouts
// (the legacy AEAD and the 2022 ones; the stream ciphers and AEAD methods also meet ss-server in
// the integration tests).

#include "tarvex/outbound/shadowsocks/method.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/io.h"
#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/socksaddr/socksaddr.h"
#include "tarvex/outbound/shadowsocks/blake3.h"
#include "tarvex/outbound/shadowsocks/cipher.h"
#include "tarvex/outbound/socks/socks_test_support.h"

namespace tarvex::outbound::shadowsocks {
namespace {

using namespace socks::testing;
using adapter::ReadFull;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;  // NOLINT(build/namespaces)

const std::string kPSK16 = "AAECAwQFBgcICQoLDA0ODw==";                      // bytes 0..15
const std::string kPSK32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// Counts up from 0, so Bytes0(16) and Bytes0(32) are the decoded forms of kPSK16 and kPSK32: the
// client gets the text, the test server the bytes.
std::vector<uint8_t> Bytes0(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Whole seconds, the unit of the 2022 timestamps, used both to stamp replies and to judge the
// client's requests.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the low `n` bytes of `v`, filling from the end: 300 in two bytes puts 0x2C at p[1], then
// 0x01 at p[0]. Higher bytes are dropped, so the value must fit.
void PutBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
// Undoes PutBE for up to eight bytes. The shift binds tighter than the OR, so 0x01 0x2C becomes 1
// * 256 + 44 = 300.
uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The server side of an AEAD stream, legacy or 2022.
class TestServer {
 public:
  TestServer(AEADKind kind, std::vector<uint8_t> key, bool v2022)
      : kind_(kind), key_(std::move(key)), v2022_(v2022) {}

  // The 2022 key material is the key followed by the salt, and the derived key is as long as the
  // master key. Both directions use this, each with its own salt.
  std::vector<uint8_t> Subkey(std::span<const uint8_t> salt) const {
    if (!v2022_) return HKDFSubkey(key_, salt);
    std::vector<uint8_t> material(key_);
    material.insert(material.end(), salt.begin(), salt.end());
    std::vector<uint8_t> out(key_.size());
    Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
    return out;
  }

  // Reads the request; returns the destination and the payload that came with it.
  asio::awaitable<Result<std::pair<Destination, std::string>>> ReadRequest(adapter::Stream& s) {
    // The salt is as long as the key and stays in `salt_`, because the 2022 Response echoes it;
    // ReadRequest therefore has to run first. The nonces are not reset here, so one TestServer
    // serves one stream.
    salt_.resize(key_.size());
    TVX_CO_RETURN_IF_ERROR(co_await ReadFull(s, salt_));
    open_ = NewAEAD(kind_, Subkey(salt_));
    std::vector<uint8_t> first;
    if (v2022_) {
      // The fixed header is 11 bytes: the type at 0, the timestamp at 1 to 8, and at 9 and 10 the
      // length of the record that follows.
      TVX_CO_ASSIGN_OR_RETURN(auto fixed, co_await OpenRecord(s, 11));
      if (fixed[0] != 0) co_return Error::New("server: bad type");
      // The limit is inclusive: a difference of 30 seconds passes, 31 fails.
      if (std::abs(Now() - static_cast<int64_t>(GetBE(fixed.data() + 1, 8))) > 30) {
        co_return Error::New("server: bad timestamp");
      }
      // This record holds the address, a two-byte padding length, the padding and the first
      // payload, all sealed together.
      TVX_CO_ASSIGN_OR_RETURN(first, co_await OpenRecord(s, GetBE(fixed.data() + 9, 2)));
    } else {
      // A legacy stream has no header: its first chunk starts with the address, and what is left
      // of that chunk counts as the payload.
      TVX_CO_ASSIGN_OR_RETURN(first, co_await ReadChunk(s));
    }
    TVX_CO_ASSIGN_OR_RETURN(auto addr, common::socksaddr::Parse(first));
    // `addr.second` is the number of bytes the address took. For "site.test" that is 1 type + 1
    // length + 9 name + 2 port = 13, so a 2022 request without padding has its payload at 13 + 2 =
    // 15.
    size_t at = addr.second;
    if (v2022_) {
      size_t padding = GetBE(first.data() + at, 2);
      at += 2 + padding;
      padding_seen = padding;
    }
    co_return std::pair<Destination, std::string>(
        addr.first, std::string(first.begin() + static_cast<ptrdiff_t>(at), first.end()));
  }

  // A chunk is two records, a two-byte length and then the payload, each with its own tag and its
  // own nonce step. With 16-byte tags, "hello" takes 18 + 21 = 39 bytes on the wire.
  asio::awaitable<Result<std::vector<uint8_t>>> ReadChunk(adapter::Stream& s) {
    TVX_CO_ASSIGN_OR_RETURN(auto len, co_await OpenRecord(s, 2));
    co_return co_await OpenRecord(s, GetBE(len.data(), 2));
  }

  // The server's first bytes: salt, the 2022 response header with `payload` as its first
  // record (or a legacy chunk). `skew` moves the timestamp; `salt_override` replaces the
  // request salt it echoes.
  std::vector<uint8_t> Response(std::string_view payload, int64_t skew = 0,
                                bool wrong_salt = false) {
    // `out` starts as a fresh random salt and stays unsealed at the front, since the client needs
    // it to derive the key. Call this once per server: `seal_` is replaced but its nonce runs on.
    std::vector<uint8_t> out(key_.size());
    RandomBytes(out);
    seal_ = NewAEAD(kind_, Subkey(out));
    if (v2022_) {
      // Type, timestamp, echoed request salt and the length of the first payload: 27 bytes for a
      // 16-byte key, 43 for a 32-byte one.
      std::vector<uint8_t> header(1 + 8 + key_.size() + 2);
      header[0] = 1;
      PutBE(header.data() + 1, static_cast<uint64_t>(Now() + skew), 8);
      std::copy(salt_.begin(), salt_.end(), header.begin() + 9);
      // The bit is flipped before sealing, so the record still authenticates and the client can
      // only object to the salt itself.
      if (wrong_salt) header[9] ^= 1;
      PutBE(header.data() + 9 + key_.size(), payload.size(), 2);
      AppendSealed(out, header);
      // This payload has no length record of its own because the header already gave its size;
      // later data goes through AppendChunk.
      AppendSealed(out, std::vector<uint8_t>(payload.begin(), payload.end()));
    } else {
      AppendChunk(out, payload);
    }
    return out;
  }

  // Chunks of at most the method's largest payload.
  void AppendChunk(std::vector<uint8_t>& out, std::string_view payload) {
    size_t max = v2022_ ? 0xFFFF : 0x3FFF;
    // The body runs before the test, so an empty payload still yields one chunk, with length 0.
    do {
      std::string_view piece = payload.substr(0, max);
      uint8_t len[2];
      PutBE(len, piece.size(), 2);
      AppendSealed(out, std::vector<uint8_t>(len, len + 2));
      AppendSealed(out, std::vector<uint8_t>(piece.begin(), piece.end()));
      payload.remove_prefix(piece.size());
    } while (!payload.empty());
  }

  // Set by ReadRequest for 2022 streams; it stays 0 for legacy ones, which have no padding field.
  size_t padding_seen = 0;

 private:
  // `n` counts plain bytes; the tag is read on top of them. The nonce moves on only after a
  // successful open, which keeps it in step with the sender's record count.
  asio::awaitable<Result<std::vector<uint8_t>>> OpenRecord(adapter::Stream& s, size_t n) {
    std::vector<uint8_t> sealed(n + kTagSize);
    TVX_CO_RETURN_IF_ERROR(co_await ReadFull(s, sealed));
    std::vector<uint8_t> plain(n);
    if (!open_->Open(open_nonce_.data(), sealed, plain.data())) {
      co_return Error::New("server: open failed");
    }
    Increment(open_nonce_);
    co_return plain;
  }

  void AppendSealed(std::vector<uint8_t>& out, const std::vector<uint8_t>& plain) {
    // The offset is taken before the resize and the pointer after it, because growing the vector
    // may move its storage.
    size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    seal_->Seal(seal_nonce_.data(), plain, out.data() + at);
    Increment(seal_nonce_);
  }

  // A little-endian counter with carry: FF 00 becomes 00 01, and the loop stops at the first byte
  // that does not wrap to zero.
  static void Increment(std::vector<uint8_t>& n) {
    for (auto& b : n) {
      if (++b != 0) break;
    }
  }

  // Must stay declared above the nonces: their initializers call AEADNonceSize(kind_), and members
  // are initialized in declaration order.
  AEADKind kind_;
  std::vector<uint8_t> key_;
  bool v2022_;
  std::vector<uint8_t> salt_;
  // `open_` is null until ReadRequest and `seal_` until Response, so ReadChunk and AppendChunk may
  // only follow those calls.
  std::unique_ptr<AEADCipher> open_, seal_;
  std::vector<uint8_t> open_nonce_ = std::vector<uint8_t>(AEADNonceSize(kind_));
  std::vector<uint8_t> seal_nonce_ = std::vector<uint8_t>(AEADNonceSize(kind_));
};

// Two loopback UDP sockets, each seen as a datagram stream to the other.
asio::awaitable<std::pair<adapter::StreamPtr, adapter::StreamPtr>> DatagramPair() {
  auto ex = co_await asio::this_coro::executor;
  // Both sockets are bound before either is wrapped, since each wrapper needs the other's address,
  // and port 0 gets its real number only on binding.
  auto x = adapter::ListenUdp(ex, Loopback(0)).value();
  auto y = adapter::ListenUdp(ex, Loopback(0)).value();
  co_return std::pair(adapter::NewBoundPacketStream(x, y->LocalAddr()),
                      adapter::NewBoundPacketStream(y, x->LocalAddr()));
}

// `password` goes to the client and `key` to the test server; the two must describe the same key
// or the server cannot open the request.
struct StreamCase {
  std::string method, password;
  AEADKind kind;
  std::vector<uint8_t> key;
  bool v2022;
};

// Legacy rows derive the server key from the password at the method's key size; 2022 rows use the
// bytes that the base64 text decodes to.
std::vector<StreamCase> StreamCases() {
  return {
      {"aes-128-gcm", "pw", AEADKind::kAES128GCM, PasswordToKey("pw", 16), false},
      {"aes-256-gcm", "pw", AEADKind::kAES256GCM, PasswordToKey("pw", 32), false},
      {"chacha20-ietf-poly1305", "pw", AEADKind::kChaCha20Poly1305, PasswordToKey("pw", 32), false},
      {"xchacha20-ietf-poly1305", "pw", AEADKind::kXChaCha20Poly1305, PasswordToKey("pw", 32),
       false},
      {"2022-blake3-aes-128-gcm", kPSK16, AEADKind::kAES128GCM, Bytes0(16), true},
      {"2022-blake3-aes-256-gcm", kPSK32, AEADKind::kAES256GCM, Bytes0(32), true},
      {"2022-blake3-chacha20-poly1305", kPSK32, AEADKind::kChaCha20Poly1305, Bytes0(32), true},
  };
}

// Takes one connection per method through request, bulk write, reply and end of stream. The order
// is fixed, because both sides count nonces and every record has to be opened in the order it was
// sealed.
TEST(ShadowsocksMethodTest, AEADStreamsCarryRequestPayloadAndReplies) {
  asio::io_context io;
  // Larger than either chunk limit: at 0x3FFF bytes it needs at least 13 chunks (12 * 16383 =
  // 196596), at 0xFFFF at least 4.
  const std::string big = socks::testing::RandomBytes(200000, 3);
  for (const auto& c : StreamCases()) {
    SCOPED_TRACE(c.method);
    auto method = CreateMethod(Context(), c.method, c.password);
    ASSERT_TRUE(method.ok()) << method.error().message();
    EXPECT_EQ((*method)->Name(), c.method);
    RunTask(io, [&]() -> asio::awaitable<void> {
      // Client and server take turns in one coroutine, so each write must finish with nobody
      // reading; the pipe has to hold the whole bulk write by itself.
      auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
      auto conn = (*method)->DialEarlyConn(a, Destination("site.test", 443));
      EXPECT_TRUE(adapter::NeedHandshake(conn.get()));
      // The first write goes out as one request with the payload.
      EXPECT_TRUE((co_await conn->Write(Bytes("hello"))).ok());
      EXPECT_FALSE(adapter::NeedHandshake(conn.get()));
      TestServer server(c.kind, c.key, c.v2022);
      auto request = co_await server.ReadRequest(*b);
      EXPECT_TRUE(request.ok()) << request.error().message();
      // The ASSERT macros expand to a plain return, which a coroutine may not contain, so checks
      // in here use EXPECT and leave by co_return.
      if (!request.ok()) co_return;
      EXPECT_EQ(request->first, Destination("site.test", 443));
      EXPECT_EQ(request->second, "hello");
      if (c.v2022) {
        EXPECT_EQ(server.padding_seen, 0u);  // a payload came, so no padding is needed
      }

      // A large write is cut into chunks; read them back on the server.
      EXPECT_TRUE((co_await conn->Write(Bytes(big))).ok());
      std::string got;
      while (got.size() < big.size()) {
        auto chunk = co_await server.ReadChunk(*b);
        EXPECT_TRUE(chunk.ok());
        if (!chunk.ok()) co_return;
        EXPECT_LE(chunk->size(), c.v2022 ? 0xFFFFu : 0x3FFFu);
        got.append(chunk->begin(), chunk->end());
      }
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200000 bytes.
      EXPECT_TRUE(got == big);

      // The reply, delivered to the client byte by byte, and read with small buffers.
      auto reply = server.Response("world");
      // Has to follow Response, which creates the sealing cipher and uses the first nonces; these
      // chunks continue the same count.
      server.AppendChunk(reply, big);
      // 400 single bytes cover the salt, any header, "world" and the next length record, and end
      // inside the first bulk payload. With a 32-byte 2022 key those parts take 32 + 59 + 21 + 18
      // = 130 bytes.
      for (size_t i = 0; i < 400; ++i)
        EXPECT_TRUE((co_await b->Write(std::span(reply).subspan(i, 1))).ok());
      EXPECT_TRUE((co_await b->Write(std::span(reply).subspan(400))).ok());
      EXPECT_EQ(co_await ReadN(*conn, 5), "world");
      std::string back;
      // Smaller than a full record, so the client must keep the rest of an opened record for the
      // following reads.
      std::vector<uint8_t> buf(1000);
      while (back.size() < big.size()) {
        auto n = co_await conn->ReadSome(buf);
        EXPECT_TRUE(n.ok());
        if (!n.ok()) break;
        back.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      EXPECT_TRUE(back == big);

      // A clean end at a record boundary is the end of the stream.
      (void)co_await b->CloseWrite();
      auto end = co_await conn->ReadSome(buf);
      EXPECT_TRUE(end.error().Is(adapter::ErrEOF()));
      conn->Close();
      b->Close();
    }());
  }
}

// The request with its payload and the reply, with the client's stream failing at each of its
// operations in turn.
TEST(ShadowsocksMethodTest, AEADHandshakeFailsAtEveryOperation) {
  asio::io_context io;
  for (const auto& c : StreamCases()) {
    SCOPED_TRACE(c.method);
    auto method = CreateMethod(Context(), c.method, c.password);
    ASSERT_TRUE(method.ok()) << method.error().message();
    // The callback plays the whole exchange under one fault and returns the first error it meets.
    // Pipe, connection and server are built anew each time, since a failed run leaves nonces and
    // buffers half used; only the method object is shared.
    size_t failed = adapter::testing::FailAtEveryOperation(
        adapter::testing::FaultyEnd::kA, [&](const adapter::PipeFault& fault) -> Status {
          return RunTask(io, [&]() -> asio::awaitable<Status> {
            auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, fault, 1 << 20);
            auto conn = (*method)->DialEarlyConn(a, Destination("site.test", 443));
            Status status = co_await conn->Write(Bytes("hello"));
            // A failed client ends its stream: the server reads no request then.
            if (!status.ok()) conn->Close();
            TestServer server(c.kind, c.key, c.v2022);
            auto request = co_await server.ReadRequest(*b);
            // Every step from here on is guarded by `status.ok()`, so the first error is the one
            // returned. The guard also protects the next line: `request` is read only when it
            // holds a value.
            if (status.ok() && !request.ok()) status = request.error();
            if (status.ok() && request->second != "hello") status = Error::New("bad request");
            if (status.ok()) status = co_await b->Write(server.Response("world"));
            std::string reply(5, '\0');
            if (status.ok()) {
              status = co_await ReadFull(
                  *conn, std::span(reinterpret_cast<uint8_t*>(reply.data()), reply.size()));
            }
            if (status.ok() && reply != "world") status = Error::New("reply " + reply);
            // Reached on every path, whatever failed before, so no run leaves an end of its pipe
            // open.
            conn->Close();
            b->Close();
            co_return status;
          }());
        });
    // The exchange takes at least one write and one read on the client's stream, so a count of 0
    // or 1 would mean that the faults did not reach both.
    EXPECT_GT(failed, 1u);
  }
}

TEST(ShadowsocksMethodTest, EmptyFirstWriteSendsThePaddedRequestAlone) {
  asio::io_context io;
  auto method = CreateMethod(Context(), "2022-blake3-aes-128-gcm", kPSK16);
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
    auto conn = (*method)->DialEarlyConn(a, Destination(IPAddr::V4(10, 0, 0, 1), 22));
    // A write of no bytes has to produce a complete request by itself; without it the server would
    // have no destination to read.
    EXPECT_TRUE((co_await conn->Write({})).ok());
    TestServer server(AEADKind::kAES128GCM, Bytes0(16), true);
    auto request = co_await server.ReadRequest(*b);
    EXPECT_TRUE(request.ok());
    if (!request.ok()) co_return;
    EXPECT_EQ(request->first, Destination(IPAddr::V4(10, 0, 0, 1), 22));
    // An empty rest also checks the padding length: an IPv4 address takes 7 bytes, so with 100
    // bytes of padding the record must end at 7 + 2 + 100 = 109.
    EXPECT_EQ(request->second, "");
    // Without a payload the padding is at least 1 and at most kMaxPadding bytes, unlike a request
    // that carries data, where 0 is expected.
    EXPECT_GE(server.padding_seen, 1u);
    EXPECT_LE(server.padding_seen, 900u);
    conn->Close();
  }());
}

// Each case lets a good request through and spoils only the reply, so the error must come from the
// client's read side. The skew of -60 lies well outside the 30 seconds allowed.
TEST(ShadowsocksMethodTest, BadServerStreamsFail) {
  asio::io_context io;
  struct Case {
    std::string method, password;
    bool v2022;
    // Called after ReadRequest, because a 2022 reply echoes the salt that ReadRequest stored.
    std::function<std::vector<uint8_t>(TestServer&)> reply;
    std::string error;
  } cases[] = {
      {"aes-128-gcm", "pw", false,
       [](TestServer& s) {
         auto r = s.Response("data");
         // Bytes 0 to 15 are the salt and 16 to 33 the two length bytes with their tag, so index
         // 20 falls in that tag.
         r[20] ^= 1;  // inside the sealed length
         return r;
       },
       "cipher: message authentication failed"},
      {"aes-128-gcm", "pw", false,
       [](TestServer& s) {
         auto r = s.Response("data");
         // The full reply is 16 + 18 + 20 = 54 bytes. Cut to 51, the length record still opens and
         // the payload record stops at 17 of its 20 bytes.
         r.resize(r.size() - 3);  // cut inside the payload record
         return r;
       },
       "unexpected EOF"},
      {"2022-blake3-aes-128-gcm", kPSK16, true,
       [](TestServer& s) { return s.Response("data", /*skew=*/-60); }, "bad timestamp"},
      {"2022-blake3-aes-128-gcm", kPSK16, true,
       [](TestServer& s) { return s.Response("data", 0, /*wrong_salt=*/true); },
       "bad request salt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto method = CreateMethod(Context(), c.method, c.password);
    RunTask(io, [&]() -> asio::awaitable<void> {
      auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
      auto conn = (*method)->DialEarlyConn(a, Destination("site.test", 80));
      EXPECT_TRUE((co_await conn->Write(Bytes("x"))).ok());
      TestServer server(c.v2022 ? AEADKind::kAES128GCM : AEADKind::kAES128GCM,
                        c.v2022 ? Bytes0(16) : PasswordToKey("pw", 16), c.v2022);
      EXPECT_TRUE((co_await server.ReadRequest(*b)).ok());
      // The server closes its write side after sending this, so the shortened reply meets an end
      // of stream instead of a read that waits for three more bytes.
      auto reply = c.reply(server);
      (void)co_await b->Write(reply);
      (void)co_await b->CloseWrite();
      std::vector<uint8_t> buf(100);
      auto n = co_await conn->ReadSome(buf);
      EXPECT_FALSE(n.ok());
      if (!n.ok()) {
        // The exact text is compared, so a case cannot pass because some other check failed first.
        EXPECT_EQ(n.error().message(), c.error);
      }
      conn->Close();
      b->Close();
    }());
  }
}

// With a large read buffer, one read takes every whole record already buffered; a corrupt
// record after good ones fails the next read, once the good bytes are out.
TEST(ShadowsocksMethodTest, LargeReadsTakeSeveralRecordsAndKeepLaterFailures) {
  asio::io_context io;
  auto method = CreateMethod(Context(), "aes-128-gcm", "pw");
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
    auto conn = (*method)->DialEarlyConn(a, Destination("site.test", 80));
    EXPECT_TRUE((co_await conn->Write(Bytes("x"))).ok());
    TestServer server(AEADKind::kAES128GCM, PasswordToKey("pw", 16), false);
    EXPECT_TRUE((co_await server.ReadRequest(*b)).ok());
    // The three chunks go out in a single write before the client reads, so all of them can be
    // buffered when the first read starts.
    auto reply = server.Response("one");
    server.AppendChunk(reply, "two");
    server.AppendChunk(reply, "three");
    reply[reply.size() - 1] ^= 1;  // the tag of "three"
    (void)co_await b->Write(reply);
    // Far more than the 6 good bytes, so the buffer's size cannot be what ends the first read.
    std::vector<uint8_t> buf(65536);
    auto n = co_await conn->ReadSome(buf);
    EXPECT_TRUE(n.ok());
    if (n.ok()) EXPECT_EQ(Text(std::span(buf).first(*n)), "onetwo");
    // The client has to return "onetwo" first and still report the failure here; neither the good
    // bytes nor the error may be lost to the other.
    auto bad = co_await conn->ReadSome(buf);
    EXPECT_TRUE(bad.error().Is(ErrAuthentication()));
    conn->Close();
    b->Close();
  }());
}

// Over a kernel socket the client batches its reads while the server sends in bulk; every
// record still arrives: a tail shorter than a batch while the server waits for an answer, a
// record whose second half comes late, and bulk from a server too slow to fill batches.
TEST(ShadowsocksMethodTest, BatchedReadsOverTcpDeliverTailsAndLateHalves) {
  asio::io_context io;
  for (const char* name : {"aes-128-gcm", "2022-blake3-aes-128-gcm"}) {
    SCOPED_TRACE(name);
    // The first character of the name is enough to tell the two layouts apart in this list.
    bool v2022 = name[0] == '2';
    auto method = CreateMethod(Context(), name, v2022 ? kPSK16 : "pw");
    ASSERT_TRUE(method.ok());
    RunTask(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = adapter::TcpListener::Listen(ex, Loopback(0)).value();
      // Dialing can finish before Accept is called, because the kernel completes the connection
      // while it waits in the listener's queue.
      auto dialed = co_await adapter::DialTcp(ex, listener->LocalAddr());
      auto accepted = co_await listener->Accept();
      EXPECT_TRUE(dialed.ok() && accepted.ok());
      if (!dialed.ok() || !accepted.ok()) co_return;
      adapter::StreamPtr b = *accepted;
      auto conn = (*method)->DialEarlyConn(*dialed, Destination("site.test", 80));
      // Every wait below ends well within this unless a read waits for bytes never sent.
      conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      EXPECT_TRUE((co_await conn->Write(Bytes("get"))).ok());
      TestServer server(AEADKind::kAES128GCM, v2022 ? Bytes0(16) : PasswordToKey("pw", 16), v2022);
      EXPECT_TRUE((co_await server.ReadRequest(*b)).ok());

      // Bulk, one record per write, then a short tail a little later; the server then waits
      // for the client.
      // Whole records only, so that the last bulk read is a large one.
      const std::string big = socks::testing::RandomBytes(37 * 0x3FFF, 5);
      // 4 + 37 * 16383 + 4 = 606179 bytes in all.
      const std::string expected = "head" + big + "tail";
      auto send_bulk = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await b->Write(server.Response("head"))).ok());
        for (size_t at = 0; at < big.size(); at += 0x3FFF) {
          std::vector<uint8_t> record;
          // The slice is exactly one legacy chunk and below the 2022 limit, so AppendChunk makes
          // one length and one payload record for it with either method.
          server.AppendChunk(record, std::string_view(big).substr(at, 0x3FFF));
          EXPECT_TRUE((co_await b->Write(record)).ok());
        }
        // The client waits for more by then.
        asio::steady_timer later(ex, std::chrono::milliseconds(50));
        co_await later.async_wait(asio::use_awaitable);
        std::vector<uint8_t> tail;
        server.AppendChunk(tail, "tail");
        EXPECT_TRUE((co_await b->Write(tail)).ok());
      };
      // `&&` runs both coroutines at once and waits for both; the void one adds nothing to the
      // result, which is the text read. One after the other could stall, since the server's writes
      // may fill the socket buffers with no reader.
      auto got = co_await (send_bulk() && ReadN(*conn, expected.size()));
      EXPECT_TRUE(got == expected);
      EXPECT_TRUE((co_await conn->Write(Bytes("ack"))).ok());
      auto ack = co_await server.ReadChunk(*b);
      // A failed read becomes an empty vector here, which fails the comparison without touching a
      // missing value.
      EXPECT_EQ(Text(ack.value_or(std::vector<uint8_t>())), "ack");

      // A large record in two halves with a pause between them.
      const std::string piece = big.substr(0, 0x3FFF);
      asio::steady_timer pause(ex);
      auto send_halves = [&]() -> asio::awaitable<void> {
        // The chunk is 18 + 16383 + 16 = 16417 bytes. The first 9000 hold the length record and
        // 8982 bytes of the payload record; the other 7417 follow after the pause.
        std::vector<uint8_t> record;
        server.AppendChunk(record, piece);
        EXPECT_TRUE((co_await b->Write(std::span(record).first(9000))).ok());
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_TRUE((co_await b->Write(std::span(record).subspan(9000))).ok());
      };
      got = co_await (send_halves() && ReadN(*conn, piece.size()));
      EXPECT_TRUE(got == piece);

      // A bulk sender too slow to fill a batch: each record comes on its own.
      for (int i = 0; i < 12; ++i) {
        std::vector<uint8_t> record;
        server.AppendChunk(record, piece);
        EXPECT_TRUE((co_await b->Write(record)).ok());
        // The next record is not sent until this one has been read, so a client that held out for
        // a full batch would run into the read deadline.
        EXPECT_TRUE(co_await ReadN(*conn, piece.size()) == piece);
        pause.expires_after(std::chrono::milliseconds(3));
        co_await pause.async_wait(asio::use_awaitable);
      }
      conn->Close();
      b->Close();
    }());
  }
}

TEST(ShadowsocksMethodTest, CreateRefusesUnknownMethodsAndBadKeys) {
  // The first two names differ from real ones by a suffix or by case, to show that neither is
  // forgiven. In the ChaCha20 case both keys have the right size, so the failure can only come
  // from the identity key rule.
  struct Case {
    std::string method, password, error;
  } cases[] = {
      {"aes-128-cfb8", "pw", "unknown method: aes-128-cfb8"},
      {"AES-128-GCM", "pw", "unknown method: AES-128-GCM"},
      {"2022-blake3-aes-128-gcm", "", "missing psk"},
      {"2022-blake3-aes-128-gcm", "not base64!", "decode psk: illegal base64 data at input byte 3"},
      {"2022-blake3-aes-128-gcm", kPSK32, "bad key length: expected 16, got 32"},
      {"2022-blake3-aes-256-gcm", kPSK16, "bad key length: expected 32, got 16"},
      {"2022-blake3-chacha20-poly1305", kPSK32 + ":" + kPSK32,
       "identity headers require an AES method"},
  };
  for (const auto& c : cases) {
    auto m = CreateMethod(Context(), c.method, c.password);
    ASSERT_FALSE(m.ok()) << c.method;
    EXPECT_EQ(m.error().message(), c.error);
  }
  // One "none", five AEAD, three 2022 and nine stream ciphers.
  EXPECT_EQ(MethodNames().size(), 18u);
  for (const auto& name : MethodNames()) {
    // The longer prefix is tested first because "2022" matches it as well. The 2022 methods need a
    // key of their exact size in base64, while the rest derive one from plain text.
    std::string password = name.rfind("2022-blake3-aes-128", 0) == 0 ? kPSK16
                           : name.rfind("2022", 0) == 0              ? kPSK32
                                                                     : "pw";
    EXPECT_TRUE(CreateMethod(Context(), name, password).ok()) << name;
  }
  // Relays: identity keys before the user key.
  EXPECT_TRUE(CreateMethod(Context(), "2022-blake3-aes-256-gcm", kPSK32 + ":" + kPSK32).ok());
}

// The 2022 packet layout, decoded here the way a server does.
TEST(ShadowsocksMethodTest, Packets2022AES) {
  asio::io_context io;
  auto method = CreateMethod(Context(), "2022-blake3-aes-128-gcm", kPSK16);
  auto psk = Bytes0(16);
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = co_await DatagramPair();
    auto conn = (*method)->DialPacketConn(a);
    EXPECT_TRUE(
        (co_await conn->WriteTo(Bytes("query"), Destination(IPAddr::V4(9, 9, 9, 9), 53))).ok());
    std::vector<uint8_t> d(2048);
    auto n = co_await b->ReadSome(d);
    EXPECT_TRUE(n.ok());
    d.resize(*n);
    // The first 16 bytes are one AES block encrypted directly under the pre-shared key: eight
    // bytes of session ID, then eight of packet ID.
    AESBlock block(psk);
    uint8_t header[16];
    block.Decrypt(d.data(), header);
    EXPECT_EQ(GetBE(header + 8, 8), 0u);  // the first packet ID
    std::vector<uint8_t> material(psk);
    // In packets the session ID takes the place that the random salt has in streams.
    material.insert(material.end(), header, header + 8);
    std::vector<uint8_t> key(16);
    Blake3DeriveKey("shadowsocks 2022 session subkey", material, key);
    auto cipher = NewAEAD(AEADKind::kAES128GCM, key);
    // What remains after the 16-byte header and the tag is the plain body.
    std::vector<uint8_t> body(d.size() - 16 - kTagSize);
    // The nonce is the decrypted header from byte 4 to 15, the last four bytes of the session ID
    // and the whole packet ID, so it changes with each packet.
    EXPECT_TRUE(cipher->Open(header + 4, std::span(d).subspan(16), body.data()));
    // The body has type 0 for a client, the timestamp at 1 to 8, the padding length at 9 and 10,
    // then padding, address and payload.
    EXPECT_EQ(body[0], 0);
    // Much tighter than the protocol's 30 seconds, as both times come from the same run; the slack
    // covers a second ticking over in between.
    EXPECT_LE(std::abs(Now() - static_cast<int64_t>(GetBE(body.data() + 1, 8))), 2);
    size_t padding = GetBE(body.data() + 9, 2);
    auto addr = common::socksaddr::Parse(std::span(body).subspan(11 + padding));
    EXPECT_EQ(addr->first, Destination(IPAddr::V4(9, 9, 9, 9), 53));
    // The IPv4 address takes 7 bytes, so without padding the payload would begin at 11 + 7 = 18.
    EXPECT_EQ(std::string(body.begin() + 11 + padding + addr->second, body.end()), "query");

    // The server's answer: its own session, the client's session ID in the body.
    auto answer = [&](uint64_t packet_id, bool wrong_client) {
      // The session ID is the same in each answer, so they all belong to one server session and
      // differ by packet ID.
      uint8_t sh[16] = {1, 2, 3, 4, 5, 6, 7, 8};
      PutBE(sh + 8, packet_id, 8);
      std::vector<uint8_t> mat(psk);
      mat.insert(mat.end(), sh, sh + 8);
      std::vector<uint8_t> skey(16);
      Blake3DeriveKey("shadowsocks 2022 session subkey", mat, skey);
      // Type 1 marks a server packet. The timestamp fills bytes 1 to 8, the client's session ID 9
      // to 16 and a zero padding length 17 and 18; address and payload follow.
      std::vector<uint8_t> plain = {1};
      plain.resize(9);
      PutBE(plain.data() + 1, static_cast<uint64_t>(Now()), 8);
      plain.insert(plain.end(), header, header + 8);
      // At this point the last byte belongs to the client's session ID, so this must stay ahead of
      // the next insert. The packet is sealed afterwards and still authenticates.
      if (wrong_client) plain.back() ^= 1;
      plain.insert(plain.end(), {0, 0});
      (void)common::socksaddr::Append(plain, Destination(IPAddr::V4(9, 9, 9, 9), 53));
      plain.insert(plain.end(), {'a', 'n', 's'});
      std::vector<uint8_t> out(16 + plain.size() + kTagSize);
      // The header is sent encrypted, but the nonce on the next line comes from its plain form,
      // matching what a receiver has after decrypting.
      block.Encrypt(sh, out.data());
      NewAEAD(AEADKind::kAES128GCM, skey)->Seal(sh + 4, plain, out.data() + 16);
      return out;
    };
    // Dropped: a replay of packet 0, a wrong client session, garbage. Then packet 1 arrives.
    auto first = answer(0, false);
    (void)co_await b->Write(first);
    (void)co_await b->Write(first);
    (void)co_await b->Write(answer(5, true));
    (void)co_await b->Write(Bytes("garbage that is long enough to be looked at"));
    auto last = answer(1, false);
    last.back() ^= 0;
    (void)co_await b->Write(last);
    std::vector<uint8_t> buf(100);
    auto r1 = co_await conn->ReadFrom(buf);
    EXPECT_TRUE(r1.ok());
    EXPECT_EQ(Text(std::span(buf).first(r1->first)), "ans");
    EXPECT_EQ(r1->second, Destination(IPAddr::V4(9, 9, 9, 9), 53));
    // Three datagrams lie between the two good ones. They have to be skipped inside ReadFrom
    // rather than returned as errors, and the refused packet 5 must not make the later packet 1
    // look too old.
    auto r2 = co_await conn->ReadFrom(buf);
    EXPECT_TRUE(r2.ok());
    conn->Close();
    b->Close();
  }());
}

}  // namespace
}  // namespace tarvex::outbound::shadowsocks
