#include "tarvex/outbound/vmess/vmess.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/option/transport.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/vless/protocol.h"
#include "tarvex/outbound/vmess/internal/shake.h"
#include "tarvex/outbound/vmess/legacy_body.h"

namespace tarvex::outbound::vmess {
namespace {

using namespace proxy::testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VMessProtocol, ResponseHeaderRoundTripAndTampering) {
  vmess::RequestKeys request;
  request.body_key.fill(7);
  request.body_iv.fill(9);
  request.response_auth = 0x42;
  auto response = vmess::ResponseKeys(request);
  // The server side of the response header, built from the same derivations.
  auto seal = [&](std::span<const uint8_t> header) {
    std::vector<uint8_t> length = {0, static_cast<uint8_t>(header.size())};
    auto lk = vmess::KDF(response.body_key, {"AEAD Resp Header Len Key"});
    auto li = vmess::KDF(response.body_iv, {"AEAD Resp Header Len IV"});
    auto hk = vmess::KDF(response.body_key, {"AEAD Resp Header Key"});
    auto hi = vmess::KDF(response.body_iv, {"AEAD Resp Header IV"});
    auto a = vmess::Seal(vmess::Security::kAES128GCM, std::span(lk).first(16),
                         std::span(li).first(12), length, {});
    auto b = vmess::Seal(vmess::Security::kAES128GCM, std::span(hk).first(16),
                         std::span(hi).first(12), header, {});
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> header = {0x42, 0, 0, 0};
  auto wire = seal(header);
  auto length = vmess::OpenResponseLength(response, std::span<const uint8_t, 18>(wire.data(), 18));
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(length.value(), 4);
  EXPECT_TRUE(vmess::OpenResponseHeader(response, 0x42, std::span(wire).subspan(18)).ok());
  EXPECT_EQ(
      vmess::OpenResponseHeader(response, 0x43, std::span(wire).subspan(18)).error().message(),
      "unexpected response header");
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
    auto key = vmess::BodyCipherKey(security, raw);
    vmess::ChunkCipher sealer(security, key, true);
    vmess::ChunkCipher opener(security, key, false);
    for (uint16_t counter = 0; counter < 3; ++counter) {
      auto nonce = vmess::ChunkNonce(counter, raw);
      std::vector<uint8_t> plain(100 + counter, static_cast<uint8_t>(counter));
      std::vector<uint8_t> sealed(plain.size() + 16);
      sealer.Seal(nonce, plain, sealed.data());
      EXPECT_EQ(sealed, vmess::Seal(security, key, nonce, plain, {}));
      std::vector<uint8_t> opened(plain.size());
      ASSERT_TRUE(opener.Open(nonce, sealed, opened.data()));
      EXPECT_EQ(opened, plain);
      sealed[3] ^= 1;
      EXPECT_FALSE(opener.Open(nonce, sealed, opened.data()));
    }
  }
}

TEST(VMessOutbound, SecurityChoiceAndConstructionErrors) {
  option::VMessOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = 1;
  options.uuid = kUser;
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  proxy::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  options.tls = pki.ClientOptions();
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kZero);
  options.security = "aes-128-gcm";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  options.tls->enabled = false;
  options.security = "";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128GCM);
  options.security = "aes-128-cfb";
  EXPECT_EQ(NewVMess(Context(), nullptr, nullptr, "m", options).value()->security(),
            vmess::Security::kAES128CFB);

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
  const size_t want = 16 + header_size + 2 + vmess::kLegacyChunkOverhead + upload.size();
  while (in.size() < want) {
    std::vector<uint8_t> buf(4096);
    auto n = co_await conn.ReadSome(buf);
    if (!n.ok()) co_return n.error();
    in.insert(in.end(), buf.begin(), buf.begin() + n.value());
  }
  // The time stamp lies within half a minute of the client's clock.
  std::optional<int64_t> stamp;
  for (int64_t t = now - 30; t <= now + 30 && !stamp; ++t) {
    uint8_t time[8];
    for (int i = 0; i < 8; ++i)
      time[i] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * i));
    uint8_t mac[16];
    unsigned int len = 0;
    HMAC(EVP_md5(), id.data(), 16, time, 8, mac, &len);
    if (std::equal(mac, mac + 16, in.begin())) stamp = t;
  }
  if (!stamp) co_return Error::New("no matching auth");
  uint8_t times4[32];
  for (int i = 0; i < 32; ++i)
    times4[i] = static_cast<uint8_t>(static_cast<uint64_t>(*stamp) >> (56 - 8 * (i % 8)));
  vmess::Bytes16 header_iv;
  unsigned int md_len = 0;
  EVP_Digest(times4, 32, header_iv.data(), &md_len, EVP_md5(), nullptr);
  vmess::CFBStream(cmd_key, header_iv, false).Apply(std::span(in).subspan(16, header_size));
  const uint8_t* h = in.data() + 16;
  vmess::RequestKeys keys;
  std::copy_n(h + 1, 16, keys.body_iv.begin());
  std::copy_n(h + 17, 16, keys.body_key.begin());
  keys.response_auth = h[33];
  if (h[35] != (static_cast<uint8_t>(vmess::Security::kAES128CFB)) ||
      h[34] != (vmess::kOptionChunkStream | vmess::kOptionChunkMasking)) {
    co_return Error::New("unexpected security or options");
  }
  // The body: one masked chunk of `upload` with its hash, all under the request body stream.
  auto body = std::span(in).subspan(16 + header_size);
  vmess::CFBStream(keys.body_key, keys.body_iv, false).Apply(body);
  vmess::internal::Shake128 up_mask(keys.body_iv);
  size_t length = static_cast<uint16_t>((body[0] << 8 | body[1]) ^ up_mask.NextUint16());
  std::vector<uint8_t> data(upload.size());
  if (length != vmess::kLegacyChunkOverhead + upload.size() ||
      !vmess::OpenLegacyChunk(body.subspan(2, length), data.data()) ||
      std::string(data.begin(), data.end()) != upload) {
    co_return Error::New("unexpected request body");
  }
  auto response = vmess::LegacyResponseKeys(keys);
  vmess::internal::Shake128 down_mask(response.body_iv);
  std::vector<uint8_t> out = {keys.response_auth, 0, 0, 0};
  for (const std::string& chunk : {download, std::string()}) {
    uint16_t field =
        static_cast<uint16_t>(vmess::kLegacyChunkOverhead + chunk.size()) ^ down_mask.NextUint16();
    out.push_back(static_cast<uint8_t>(field >> 8));
    out.push_back(static_cast<uint8_t>(field));
    size_t at = out.size();
    out.resize(at + vmess::kLegacyChunkOverhead + chunk.size());
    vmess::SealLegacyChunk(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()),
                           out.data() + at);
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
  options->clock = [] { return kNow; };
  Destination destination(IPAddr::V4(192, 0, 2, 1), 80);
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
    auto server_status = std::make_shared<Status>(Error::New("server not done"));
    auto server = LegacyCFBServer(*server_end, options->cmd_key, options->alter_ids[0], kNow,
                                  header_size, "hello", "world, and more", c.hash_flip);
    asio::co_spawn(io, std::move(server), [server_status](std::exception_ptr, Status s) {
      *server_status = std::move(s);
    });
    auto got = proxy::testing::RunTask(io, UploadAndReadAll(conn, "hello"));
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
        auto got = proxy::testing::RunTask(io, [&]() -> asio::awaitable<Result<std::string>> {
          auto got = co_await UploadAndReadAll(conn, "hello");
          conn.Close();  // a client that gave up ends the server's read
          co_return got;
        }());
        if (!got.ok()) return got.error();
        TVX_RETURN_IF_ERROR(*server_status);
        if (*got != "world, and more") return Error::New("read " + *got);
        return Ok();
      });
  EXPECT_GT(failed, 1u);
}

}  // namespace
}  // namespace tarvex::outbound::vmess
