/*
 * Tests the VMess protocol helpers and the outbound against servers written here, with no outside
 * program. The first tests call the sealing helpers and NewVMess directly. LegacyCFBServer then
 * plays the server end of an in-memory pipe for the legacy header and CFB body, which lets a test
 * corrupt a chunk hash or fail single stream operations. DatagramServer listens on a loopback
 * port, answers datagrams in each encoding and records what arrived, so the last test can compare
 * both the answers and the exact request bytes.
 */
#include "tarvex/outbound/vmess/vmess.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/packetencoding/packetencoding.h"
#include "tarvex/common/packetencoding/packetencoding_test_support.h"
#include "tarvex/option/transport.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/vless/protocol.h"
#include "tarvex/outbound/vmess/internal/shake.h"
#include "tarvex/outbound/vmess/legacy_body.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/loopback_test_support.h"

namespace tarvex::outbound::vmess {
namespace {

using namespace proxy::testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The server side of the AEAD response header, built from the same derivations.
std::vector<uint8_t> SealResponseHeader(const vmess::RequestKeys& response,
                                        std::span<const uint8_t> header) {
  // The high length byte is fixed at 0, so `header` has to stay below 256 bytes. The 4-byte
  // headers used here give {0, 4}.
  std::vector<uint8_t> length = {0, static_cast<uint8_t>(header.size())};
  // Keys come from the body key and nonces from the body IV, each under its own label, so the
  // length and the header do not share a key and nonce pair. The KDF yields 32 bytes, of which
  // AES-128-GCM takes 16 for the key and 12 for the nonce.
  auto lk = vmess::KDF(response.body_key, {"AEAD Resp Header Len Key"});
  auto li = vmess::KDF(response.body_iv, {"AEAD Resp Header Len IV"});
  auto hk = vmess::KDF(response.body_key, {"AEAD Resp Header Key"});
  auto hi = vmess::KDF(response.body_iv, {"AEAD Resp Header IV"});
  auto a = vmess::Seal(vmess::Security::kAES128GCM, std::span(lk).first(16),
                       std::span(li).first(12), length, {});
  auto b = vmess::Seal(vmess::Security::kAES128GCM, std::span(hk).first(16),
                       std::span(hi).first(12), header, {});
  // The sealed length goes first, since the client must open it to learn how much follows. For a
  // 4-byte header that is 2 + 16 and then 4 + 16, 38 bytes in all.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VMessProtocol, ResponseHeaderRoundTripAndTampering) {
  vmess::RequestKeys request;
  request.body_key.fill(7);
  request.body_iv.fill(9);
  request.response_auth = 0x42;
  auto response = vmess::ResponseKeys(request);
  // Byte 0 repeats the request's check byte, which is how the client ties a response to its own
  // request.
  std::vector<uint8_t> header = {0x42, 0, 0, 0};
  auto wire = SealResponseHeader(response, header);
  auto length = vmess::OpenResponseLength(response, std::span<const uint8_t, 18>(wire.data(), 18));
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(length.value(), 4);
  EXPECT_TRUE(vmess::OpenResponseHeader(response, 0x42, std::span(wire).subspan(18)).ok());
  // The header still decrypts here; only the comparison with the expected check byte fails, hence
  // a different message from the tampering below.
  EXPECT_EQ(
      vmess::OpenResponseHeader(response, 0x43, std::span(wire).subspan(18)).error().message(),
      "unexpected response header");
  // Byte 20 lies in the sealed header, which starts at 18, so the sealed length before it is still
  // intact. Byte 0, flipped further down, lies in the length.
  wire[20] ^= 1;
  EXPECT_EQ(
      vmess::OpenResponseHeader(response, 0x42, std::span(wire).subspan(18)).error().message(),
      "failed to decrypt response header");
  wire[0] ^= 1;
  EXPECT_EQ(vmess::OpenResponseLength(response, std::span<const uint8_t, 18>(wire.data(), 18))
                .error()
                .message(),
            "failed to decrypt response header length");
}

TEST(VMessProtocol, ChunkCipherMatchesOneShotAndRefusesTampering) {
  for (auto security : {vmess::Security::kAES128GCM, vmess::Security::kChacha20Poly1305}) {
    vmess::Bytes16 raw;
    raw.fill(5);
    // The key length depends on the cipher: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
    auto key = vmess::BodyCipherKey(security, raw);
    vmess::ChunkCipher sealer(security, key, true);
    vmess::ChunkCipher opener(security, key, false);
    // One sealer and one opener serve all three rounds, which checks that changing the nonce alone
    // is enough between chunks. The payloads of 100, 101 and 102 bytes end in a partial 16-byte
    // block.
    for (uint16_t counter = 0; counter < 3; ++counter) {
      auto nonce = vmess::ChunkNonce(counter, raw);
      std::vector<uint8_t> plain(100 + counter, static_cast<uint8_t>(counter));
      std::vector<uint8_t> sealed(plain.size() + 16);
      sealer.Seal(nonce, plain, sealed.data());
      // The one-shot function with the same key and nonce is the reference; body chunks have no
      // associated data.
      EXPECT_EQ(sealed, vmess::Seal(security, key, nonce, plain, {}));
      std::vector<uint8_t> opened(plain.size());
      ASSERT_TRUE(opener.Open(nonce, sealed, opened.data()));
      EXPECT_EQ(opened, plain);
      // The tampered copy is tried after the good one, so the next round also shows that a refused
      // tag leaves the opener usable.
      sealed[3] ^= 1;
      EXPECT_FALSE(opener.Open(nonce, sealed, opened.data()));
    }
  }
}

TEST(VMessOutbound, SecurityChoiceAndConstructionErrors) {
  option::VMessOutboundOptions options;
  options.server.server = "127.0.0.1";
  // Nothing is dialled in this test, so no server has to listen on the port.
  options.server.server_port = 1;
  options.uuid = kUser;
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  proxy::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  options.tls = pki.ClientOptions();
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kZero);
  // An explicit choice holds although TLS is still on from the step before.
  options.security = "aes-128-gcm";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  // A TLS block that is present but disabled counts as no TLS, so "auto" falls back to
  // AES-128-GCM.
  options.tls->enabled = false;
  options.security = "";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  options.security = "aes-128-cfb";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128CFB);

  // Each row breaks a single option. The bogus encoding goes with a valid security because the
  // encoding is parsed first, and the row with "rc4" needs a valid encoding to get as far as the
  // security check.
  struct Case {
    std::string security;
    int alter_id;
    std::string encoding;
    std::string error;
  } cases[] = {
      {"rc4", 0, "", "vmess: unsupported security type: rc4"},
      {"", 0, "bogus", "unknown packet encoding: bogus"},
  };
  for (const auto& c : cases) {
    options.security = c.security;
    options.alter_id = c.alter_id;
    options.packet_encoding = c.encoding;
    auto failed = NewVMess(Context(), nullptr, nullptr, "m", options);
    ASSERT_FALSE(failed.ok()) << c.error;
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

// The server side of one legacy-header "aes-128-cfb" connection (alter id `id`, a clock at
// `now`): reads the request, checks its body carries `upload`, and answers `download` in one
// chunk whose hash byte 0 is XORed with `hash_flip`, then the terminating chunk.
asio::awaitable<Status> LegacyCFBServer(adapter::Stream& conn, const vmess::Bytes16& cmd_key,
                                        const std::array<uint8_t, 16>& id, int64_t now,
                                        size_t header_size, std::string upload,
                                        std::string download, uint8_t hash_flip) {
  std::vector<uint8_t> in;
  // The request is a 16-byte authenticator, the header, a 2-byte chunk length and the chunk with
  // its hash. The header's size comes from the caller, because its contents cannot be read until
  // the time stamp is found.
  const size_t want = 16 + header_size + 2 + vmess::kLegacyChunkOverhead + upload.size();
  // A read may return any part of the request, so bytes collect until the first chunk is complete.
  while (in.size() < want) {
    std::vector<uint8_t> buf(4096);
    auto n = co_await conn.ReadSome(buf);
    if (!n.ok()) co_return n.error();
    in.insert(in.end(), buf.begin(), buf.begin() + n.value());
  }
  // The time stamp lies within half a minute of the client's clock.
  std::optional<int64_t> stamp;
  // The wire carries only the HMAC-MD5 of the time under the alter id, not the time itself, so all
  // 61 seconds of the window are tried until one matches.
  for (int64_t t = now - 30; t <= now + 30 && !stamp; ++t) {
    uint8_t time[8];
    // The time is hashed as 8 big-endian bytes, so i = 0 takes the top byte with a shift of 56.
    for (int i = 0; i < 8; ++i)
      time[i] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * i));
    uint8_t mac[16];
    unsigned int len = 0;
    HMAC(EVP_md5(), id.data(), 16, time, 8, mac, &len);
    if (std::equal(mac, mac + 16, in.begin())) stamp = t;
  }
  if (!stamp) co_return Error::New("no matching auth");
  uint8_t times4[32];
  // Writes the stamp four times in a row; `i % 8` starts the big-endian bytes over every 8. The
  // MD5 of these 32 bytes is the header IV, so it has to be the stamp that matched and not `now`.
  for (int i = 0; i < 32; ++i)
    times4[i] = static_cast<uint8_t>(static_cast<uint64_t>(*stamp) >> (56 - 8 * (i % 8)));
  vmess::Bytes16 header_iv;
  unsigned int md_len = 0;
  EVP_Digest(times4, 32, header_iv.data(), &md_len, EVP_md5(), nullptr);
  vmess::CFBStream(cmd_key, header_iv, false).Apply(std::span(in).subspan(16, header_size));
  const uint8_t* h = in.data() + 16;
  vmess::RequestKeys keys;
  // Byte 0 is skipped; the IV comes before the key, then the check byte at 33, the options at 34
  // and the security at 35.
  std::copy_n(h + 1, 16, keys.body_iv.begin());
  std::copy_n(h + 17, 16, keys.body_key.begin());
  keys.response_auth = h[33];
  // Byte 35 holds the padding length in its high four bits, so comparing the whole byte also
  // demands a header without padding, as `header_size` assumes.
  if (h[35] != (static_cast<uint8_t>(vmess::Security::kAES128CFB)) ||
      h[34] != (vmess::kOptionChunkStream | vmess::kOptionChunkMasking)) {
    co_return Error::New("unexpected security or options");
  }
  // The body: one masked chunk of `upload` with its hash, all under the request body stream.
  auto body = std::span(in).subspan(16 + header_size);
  vmess::CFBStream(keys.body_key, keys.body_iv, false).Apply(body);
  vmess::internal::Shake128 up_mask(keys.body_iv);
  // The first two bytes of the mask stream cover the first length. With the 4-byte hash, "hello"
  // must unmask to 9.
  size_t length = static_cast<uint16_t>((body[0] << 8 | body[1]) ^ up_mask.NextUint16());
  std::vector<uint8_t> data(upload.size());
  // The length is compared first, so the later checks read only bytes that have arrived and write
  // no more than `data` holds.
  if (length != vmess::kLegacyChunkOverhead + upload.size() ||
      !vmess::OpenLegacyChunk(body.subspan(2, length), data.data()) ||
      std::string(data.begin(), data.end()) != upload) {
    co_return Error::New("unexpected request body");
  }
  // The response has its own key and IV, so its length mask starts a new stream and does not
  // continue `up_mask`.
  auto response = vmess::LegacyResponseKeys(keys);
  vmess::internal::Shake128 down_mask(response.body_iv);
  std::vector<uint8_t> out = {keys.response_auth, 0, 0, 0};
  // The empty chunk ends the body. It still carries a hash, and its length takes the next two
  // bytes of the mask.
  for (const std::string& chunk : {download, std::string()}) {
    uint16_t field =
        static_cast<uint16_t>(vmess::kLegacyChunkOverhead + chunk.size()) ^ down_mask.NextUint16();
    out.push_back(static_cast<uint8_t>(field >> 8));
    out.push_back(static_cast<uint8_t>(field));
    // Kept as an index, because the resize below may move the buffer.
    size_t at = out.size();
    out.resize(at + vmess::kLegacyChunkOverhead + chunk.size());
    vmess::SealLegacyChunk(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()),
                           out.data() + at);
    // Only the chunk with data is damaged, and before encryption, so the client decrypts exactly
    // this flipped bit and the hash check alone can catch it.
    if (!chunk.empty()) out[at] ^= hash_flip;
  }
  // The response header's stream goes on into the body.
  vmess::CFBStream(response.body_key, response.body_iv, true).Apply(out);
  co_return co_await conn.Write(out);
}

asio::awaitable<Result<std::string>> UploadAndReadAll(adapter::Stream& conn, std::string upload) {
  auto status = co_await conn.Write(
      std::span(reinterpret_cast<const uint8_t*>(upload.data()), upload.size()));
  if (!status.ok()) co_return status.error();
  std::string got;
  // End of stream is the one way to succeed. On any other error the text read so far is dropped
  // and the error is returned.
  for (;;) {
    std::vector<uint8_t> buf(4096);
    auto n = co_await conn.ReadSome(buf);
    if (!n.ok()) {
      if (n.error().Is(adapter::ErrEOF())) co_return got;
      co_return n.error();
    }
    got.append(buf.begin(), buf.begin() + n.value());
  }
}

TEST(VMessLegacyBody, ChunkHashFromTheServerIsChecked) {
  auto user = vless::ParseUUID(kUser).value();
  auto options = std::make_shared<vmess::ClientOptions>();
  options->cmd_key = vmess::CommandKey(user);
  options->security = vmess::Security::kAES128CFB;
  options->alter_ids = vmess::AlterIDs(user, 1);
  constexpr int64_t kNow = 1700000000;
  // A fixed clock lets the server search around the same second the client started from.
  options->clock = [] { return kNow; };
  Destination destination(IPAddr::V4(192, 0, 2, 1), 80);
  // The header's fields are of fixed width except the destination and the padding, so empty keys
  // and options give the same size as the real request. The padding is 0 here.
  size_t header_size =
      vmess::EncodeHeader({}, vmess::Security::kAES128CFB, 0, vmess::kCommandTCP, destination, 0)
          .value()
          .size();
  struct Case {
    uint8_t hash_flip;
    std::string result;
  } cases[] = {{0, "ok:world, and more"}, {0x01, "message authentication failed"}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto [client_end, server_end] = adapter::MakePipe(io.get_executor());
    vmess::ClientConn conn(client_end, options, destination);
    // Starts as a failure, so a server that does not finish is reported instead of passing
    // unnoticed.
    auto server_status = std::make_shared<Status>(Error::New("server not done"));
    // The coroutine holds the stream, the command key and the alter id by reference, so they must
    // outlive its run; the texts are copied in.
    auto server = LegacyCFBServer(*server_end, options->cmd_key, options->alter_ids[0], kNow,
                                  header_size, "hello", "world, and more", c.hash_flip);
    asio::co_spawn(io, std::move(server), [server_status](std::exception_ptr, Status s) {
      *server_status = std::move(s);
    });
    auto got = proxy::testing::RunTask(io, UploadAndReadAll(conn, "hello"));
    // Expected to be OK in the damaged case too: the server has done its part once the response is
    // written, and the client finds the bad hash afterwards.
    EXPECT_TRUE(server_status->ok()) << server_status->error().message();
    EXPECT_EQ(got.ok() ? "ok:" + got.value() : got.error().message(), c.result);
  }

  // The exchange that gets through, with the client's stream failing at each of its operations
  // in turn.
  size_t failed = adapter::testing::FailAtEveryOperation(
      adapter::testing::FaultyEnd::kA, [&](const adapter::PipeFault& fault) -> Status {
        asio::io_context io;
        auto [client_end, server_end] = adapter::MakePipe(io.get_executor(), fault);
        vmess::ClientConn conn(client_end, options, destination);
        auto server_status = std::make_shared<Status>(Error::New("server not done"));
        asio::co_spawn(
            io,
            LegacyCFBServer(*server_end, options->cmd_key, options->alter_ids[0], kNow, header_size,
                            "hello", "world, and more", 0),
            [server_status](std::exception_ptr, Status s) { *server_status = std::move(s); });
        // The closure is a temporary, but it lives to the end of this full expression and so
        // through RunTask, which the coroutine's captures depend on.
        auto got = proxy::testing::RunTask(io, [&]() -> asio::awaitable<Result<std::string>> {
          auto got = co_await UploadAndReadAll(conn, "hello");
          conn.Close();  // a client that gave up ends the server's read
          co_return got;
        }());
        // The client's error is returned first, because a failure on the server's side may merely
        // follow from it.
        if (!got.ok()) return got.error();
        TVX_RETURN_IF_ERROR(*server_status);
        // Wrong or shortened text is turned into an error, so a run that loses data quietly does
        // not count as success.
        if (*got != "world, and more") return Error::New("read " + *got);
        return Ok();
      });
  EXPECT_GT(failed, 1u);
}

// A test-side VMess server for the datagram encodings (v2ray has no packet-address encoding,
// and its XUDP sessions keep to their first peer): it opens the AEAD request header, takes
// bodies of security "none" (unmasked chunks) and "zero" (no chunks), and answers every
// datagram with "re:" and the payload, as coming from the address it was sent to. It keeps the
// command and destination of each request and the first datagram as the body carried it.
class DatagramServer {
 public:
  // `server_` is also constructed last, being declared last, so the lock and the list exist before
  // its callback can use them.
  explicit DatagramServer(const vmess::Bytes16& cmd_key)
      : cmd_key_(cmd_key), server_([this](int c) { Serve(c); }) {}
  uint16_t port() const { return server_.port(); }
  // "command destination" of each request ("3" alone for the multiplex command, which names
  // none), and its first datagram.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seen() {
    // Returns a copy made under the lock, since Serve adds entries while the test reads.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The body of one connection in either direction: chunks of a plain 2-byte length, or the
  // bare stream.
  struct Body {
    int fd;
    bool chunked;
    // Bytes of a chunk that Take has read but not yet handed out.
    std::vector<uint8_t> in;

    bool ReadN(uint8_t* out, size_t n) { return tarvex::testing::ReadExactly(fd, out, n); }
    std::optional<std::vector<uint8_t>> Chunk() {
      uint8_t length[2];
      if (!ReadN(length, 2)) return std::nullopt;
      // Big-endian: the bytes 1 and 2 announce 258 bytes.
      std::vector<uint8_t> out(size_t{length[0]} << 8 | length[1]);
      // The empty chunk that ends the stream and a short read give the same result, and either one
      // ends Serve.
      if (out.empty() || !ReadN(out.data(), out.size())) return std::nullopt;
      return out;
    }
    // `n` bytes of the stream the body carries.
    std::optional<std::vector<uint8_t>> Take(size_t n) {
      if (!chunked) {
        std::vector<uint8_t> out(n);
        if (!ReadN(out.data(), n)) return std::nullopt;
        return out;
      }
      // Chunk edges need not match the pieces asked for. If one chunk holds a whole 27-byte XUDP
      // frame, Take(2) reads all of it and leaves 25 bytes in `in` for the next calls.
      while (in.size() < n) {
        auto chunk = Chunk();
        if (!chunk) return std::nullopt;
        in.insert(in.end(), chunk->begin(), chunk->end());
      }
      std::vector<uint8_t> out(in.begin(), in.begin() + n);
      in.erase(in.begin(), in.begin() + n);
      return out;
    }
    bool Send(std::vector<uint8_t> bytes) {
      if (chunked) {
        // Both length bytes are computed before the insertion changes the size: 300 bytes get the
        // prefix 1, 44. The vector is passed by value, so the caller's copy stays as it was.
        bytes.insert(bytes.begin(),
                     {static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())});
      }
      return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
  };

  void Record(std::string request, std::vector<uint8_t> first) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(std::move(request), std::move(first));
  }

  void Serve(int c) {
    // `chunked` is only a starting value: the header is read with ReadN, which ignores it, and the
    // request's options set it afterwards.
    Body body{c, true, {}};
    // Auth id, sealed length and connection nonce, so the nonce starts at 16 + 18 = 34.
    uint8_t head[16 + 18 + 8];
    if (!body.ReadN(head, sizeof(head))) return;
    std::string_view id(reinterpret_cast<const char*>(head), 16);
    std::string_view nonce(reinterpret_cast<const char*>(head + 34), 8);
    // Key and nonce both depend on the auth id and the connection nonce, and the auth id is the
    // associated data as well. A request made for another user therefore fails at the tag, without
    // the auth id being decrypted here.
    auto open = [&](std::string_view key, std::string_view iv, std::span<const uint8_t> sealed) {
      auto k = vmess::KDF(cmd_key_, {key, id, nonce});
      auto n = vmess::KDF(cmd_key_, {iv, id, nonce});
      return vmess::Open(vmess::Security::kAES128GCM, std::span(k).first(16),
                         std::span(n).first(12), sealed, std::span(head, 16));
    };
    auto length = open("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length",
                       std::span(head + 16, 18));
    if (!length.ok()) return;
    std::vector<uint8_t> sealed(size_t{common::LoadBig16(length.value().data())} + 16);
    if (!body.ReadN(sealed.data(), sealed.size())) return;
    auto header = open("VMess Header AEAD Key", "VMess Header AEAD Nonce", sealed);
    if (!header.ok()) return;
    const std::vector<uint8_t>& h = header.value();
    // The fixed part runs through the command at byte 37; everything read below relies on it.
    if (h.size() < 38) return;
    vmess::RequestKeys keys;
    std::copy_n(h.begin() + 1, 16, keys.body_iv.begin());
    std::copy_n(h.begin() + 17, 16, keys.body_key.begin());
    keys.response_auth = h[33];
    body.chunked = (h[34] & vmess::kOptionChunkStream) != 0;
    uint8_t command = h[37];
    std::string request = std::to_string(command);
    // The multiplex command names no destination: its header ends with the command, the
    // padding and the check.
    if (command == vmess::kCommandMux && h.size() != 38 + (h[35] >> 4) + 4) return;
    if (command != vmess::kCommandMux) {
      auto dest = common::packetencoding::ParsePortAddress(std::span(h).subspan(38));
      if (!dest.ok() || !dest.value()) return;
      request += " " + dest.value()->first.ToString();
    }
    // The response header goes out before any datagram is read, so the replies in the loop are
    // body only.
    std::vector<uint8_t> response_header = {keys.response_auth, 0, 0, 0};
    auto response = SealResponseHeader(vmess::ResponseKeys(keys), response_header);
    if (write(c, response.data(), response.size()) != static_cast<ssize_t>(response.size())) {
      return;
    }
    for (bool first = true;; first = false) {
      std::vector<uint8_t> datagram;
      std::vector<uint8_t> reply;
      if (command == vmess::kCommandMux) {
        // One XUDP frame: its metadata names the datagram's peer.
        auto length = body.Take(2);
        if (!length) return;
        // A failed Take leaves every later piece empty too, so testing `data` below covers them
        // all before `meta` is used.
        auto meta = body.Take(common::LoadBig16(length->data()));
        auto data_length = meta ? body.Take(2) : std::nullopt;
        auto data = data_length ? body.Take(common::LoadBig16(data_length->data())) : std::nullopt;
        if (!data || meta->size() < 5) return;
        // Session id (2), status, options and network fill the first 5 metadata bytes; the port
        // and address come next.
        auto to = common::packetencoding::ParsePortAddress(std::span(*meta).subspan(5));
        if (!to.ok() || !to.value()) return;
        // The frame is put together again with both length fields, so the record can be compared
        // with the bytes on the wire.
        for (const auto* part : {&*length, &*meta, &*data_length, &*data}) {
          datagram.insert(datagram.end(), part->begin(), part->end());
        }
        std::string re = "re:" + std::string(data->begin(), data->end());
        // A keep-alive frame first, which the client skips.
        reply = {0, 4, 0, 0, 4, 0};
        if (!common::packetencoding::AppendXUDPFrame(reply, false, to.value()->first,
                                                     tarvex::testing::Bytes(re))
                 .ok()) {
          return;
        }
      } else {
        // Read with Chunk and not Take, because in plain UDP one chunk is one datagram and its
        // edges matter.
        auto chunk = body.Chunk();
        if (!chunk) return;
        datagram = *chunk;
        // Packet address: the address stays in front of the answer.
        size_t address = 0;
        // The prefix is a type byte, the address and a 2-byte port: 1 + 4 + 2 = 7 for IPv4, 1 + 16
        // + 2 = 19 otherwise. Chunk refuses empty payloads, so byte 0 exists.
        if (request == "2 sp.packet-addr.v2fly.arpa:0") address = datagram[0] == 1 ? 7 : 19;
        if (datagram.size() < address) return;
        reply.assign(datagram.begin(), datagram.begin() + address);
        reply.insert(reply.end(), {'r', 'e', ':'});
        reply.insert(reply.end(), datagram.begin() + address, datagram.end());
      }
      // Recorded before the answer is sent, so a client that has its answer can count on finding
      // the entry in seen().
      if (first) Record(request, datagram);
      if (!body.Send(reply)) return;
    }
  }

  const vmess::Bytes16 cmd_key_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seen_;
  tarvex::testing::SerialServer server_;  // last: its thread ends before the rest goes
};

// Datagram connections in each encoding, with and without chunks: datagrams to two peers
// over one connection (and, in XUDP, to a domain); datagram dials stay plain UDP.
TEST(VMessDatagrams, ListenPacketTakesThePacketEncoding) {
  DatagramServer server(vmess::CommandKey(vless::ParseUUID(kUser).value()));
  const Destination a(IPAddr::V4(10, 0, 0, 1), 53);
  const Destination b(IPAddr::V4(10, 0, 0, 2), 5353);
  const Destination named("example.test", 7);
  // The first XUDP frame: new session 0 with data, UDP to 10.0.0.1:53, a zero global id.
  const std::vector<uint8_t> first_frame = {0, 20, 0, 0, 1, 1, 2, 0, 53, 1, 10,  0,   0,  1,
                                            0, 0,  0, 0, 0, 0, 0, 0, 0,  3, 'o', 'n', 'e'};
  // The first packet-address datagram: 10.0.0.1:53 in front of the payload.
  const std::vector<uint8_t> first_packet = {1, 10, 0, 0, 1, 0, 53, 'o', 'n', 'e'};
  // Each answer is listed as payload, "@", the peer it came from and ";". The third goes back to
  // the first peer after the second, so a connection that stuck to one address would show.
  const std::string answers = "re:one@10.0.0.1:53;re:two@10.0.0.2:5353;re:three@10.0.0.1:53;";
  struct Case {
    std::string encoding;
    std::string security;
    // `seen` is the client's transcript, ending in the error text when a datagram is refused;
    // `request` and `first` are what the server recorded.
    std::string seen;
    std::string request;
    std::vector<uint8_t> first;
  } cases[] = {
      {"xudp", "none", answers + "re:four@example.test:7;", "3", first_frame},
      {"xudp", "zero", answers + "re:four@example.test:7;", "3", first_frame},
      {"packetaddr", "none", answers + "packetaddr: domain destination is not supported",
       "2 sp.packet-addr.v2fly.arpa:0", first_packet},
      {"packetaddr", "zero", answers + "packetaddr: domain destination is not supported",
       "2 sp.packet-addr.v2fly.arpa:0", first_packet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + " " + c.security);
    option::VMessOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = server.port();
    options.uuid = kUser;
    options.security = c.security;
    options.packet_encoding = c.encoding;
    auto outbound = NewVMess(Context(), nullptr, nullptr, "m", options);
    ASSERT_TRUE(outbound.ok()) << outbound.error().message();
    asio::io_context io;
    auto run = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await outbound.value()->ListenPacket(Context(), a);
      if (!conn.ok()) co_return conn.error().message();
      const std::pair<Destination, std::string> datagrams[] = {
          {a, "one"}, {b, "two"}, {a, "three"}, {named, "four"}};
      auto seen =
          co_await common::packetencoding::testing::ExchangeDatagrams(*conn.value(), datagrams);
      conn.value()->Close();
      co_return seen;
    };
    EXPECT_EQ(proxy::testing::RunTask(io, run()), c.seen);
    // One server handles all the cases and its list only grows, so the last entry belongs to the
    // connection just made.
    auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, c.request);
    EXPECT_EQ(seen.back().second, c.first);

    // A datagram dial is plain UDP to its destination, whatever the encoding.
    auto dialed = proxy::testing::RunTask(io, [&]() -> asio::awaitable<Result<std::string>> {
      // The dial names a domain even in the "packetaddr" cases, where it works because the
      // destination goes in the request header and not in front of the datagram.
      auto conn = co_await outbound.value()->DialContext(Context(), "udp", named);
      if (!conn.ok()) co_return conn.error();
      auto st = co_await conn.value()->Write(tarvex::testing::Bytes("one"));
      if (!st.ok()) co_return st.error();
      std::vector<uint8_t> buf(64);
      auto n = co_await conn.value()->ReadSome(buf);
      conn.value()->Close();
      if (!n.ok()) co_return n.error();
      co_return std::string(buf.begin(), buf.begin() + n.value());
    }());
    ASSERT_TRUE(dialed.ok()) << dialed.error().message();
    EXPECT_EQ(dialed.value(), "re:one");
    EXPECT_EQ(server.seen().back().first, "2 example.test:7");
    // The body holds the bare payload, with neither an XUDP frame nor an address prefix.
    EXPECT_EQ(server.seen().back().second, tarvex::testing::ByteVector("one"));

    // Only the packet-address encoding refuses a domain destination.
    auto listened = proxy::testing::RunTask(io, outbound.value()->ListenPacket(Context(), named));
    if (c.encoding == "packetaddr") {
      ASSERT_FALSE(listened.ok());
      EXPECT_EQ(listened.error().message(), "packetaddr: domain destination is not supported");
    } else {
      ASSERT_TRUE(listened.ok()) << listened.error().message();
      listened.value()->Close();
    }
  }
}

}  // namespace
}  // namespace tarvex::outbound::vmess
