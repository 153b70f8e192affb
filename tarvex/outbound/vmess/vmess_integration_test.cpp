/*
 * Runs the VMess outbound against a real v2ray server, once per row of the parameter table. For
 * each row SetUp starts a server that knows one user, and Make builds a client from the same row,
 * so both ends agree on the alter id count. The tests then move a download and datagrams through
 * the pair. Rows vary the body security, the padding and length options, the header kind and the
 * carrying transport.
 */
#include "tarvex/outbound/vmess/vmess.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "tarvex/adapter/pipe.h"
#include "tarvex/option/transport.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/vless/protocol.h"
#include "tarvex/outbound/vmess/internal/shake.h"
#include "tarvex/outbound/vmess/legacy_body.h"

namespace tarvex::outbound::vmess {
namespace {

using namespace proxy::testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Param {
  const char* name;
  std::string security;
  StreamKind stream = StreamKind::kTcp;
  bool global_padding = false;
  bool authenticated_length = false;
  int alter_id = 0;
  // Has no counterpart among the outbound options, so Make applies it after construction.
  bool unmasked = false;
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.name; }

class VMessV2Ray : public V2RayPeerTest<Param> {
 protected:
  void SetUp() override {
    // The server is told only the user and the alter id count; security and options reach it in
    // each request header.
    StartServer("vmess", std::string("{\"clients\":[{\"id\":\"") + kUser +
                             "\",\"alterId\":" + std::to_string(GetParam().alter_id) + "}]}");
  }

  // Returns null after recording a failure, so callers assert on the result before using it.
  std::shared_ptr<VMess> Make(const std::string& uuid) {
    option::VMessOutboundOptions options;
    ServerOptions(options);
    options.uuid = uuid;
    options.security = GetParam().security;
    options.global_padding = GetParam().global_padding;
    options.authenticated_length = GetParam().authenticated_length;
    options.alter_id = GetParam().alter_id;
    auto outbound = NewVMess(Context(), nullptr, nullptr, "m", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    if (outbound.ok() && GetParam().unmasked) {
      // The object behind the const reference is itself not const, so the write is well defined.
      // It must come before the first connection, which reads these options.
      const_cast<vmess::ClientOptions&>(outbound.value()->client_options()).chunk_masking = false;
    }
    return outbound.ok() ? outbound.value() : nullptr;
  }
};

TEST_P(VMessV2Ray, DownloadMatchesAndWrongUUIDFails) {
  auto good = Make(kUser);
  // The all-zero id is well-formed text, so construction succeeds and the refusal has to come from
  // the server.
  auto bad = Make("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(good && bad);
  ExpectDownloadAndRefusal(*good, *bad, *server_);
}

TEST_P(VMessV2Ray, DatagramsEcho) {
  // Make sets no packet encoding, so these datagrams go as plain VMess UDP.
  auto outbound = Make(kUser);
  ASSERT_TRUE(outbound);
  ExpectDatagramEcho(*outbound, *server_);
}

// Rows with an alter id above 0 use the legacy header, the others the AEAD one; both are paired
// with sealed, plain and CFB bodies. The empty security over TLS exercises the switch from "auto"
// to "zero".
INSTANTIATE_TEST_SUITE_P(
    Security, VMessV2Ray,
    ::testing::Values(
        Param{"AES128GCM", "aes-128-gcm"}, Param{"Chacha20Poly1305", "chacha20-poly1305"},
        Param{"None", "none"}, Param{"Zero", "zero"}, Param{"AutoOverTLS", "", StreamKind::kTls},
        Param{.name = "GlobalPadding", .security = "aes-128-gcm", .global_padding = true},
        Param{.name = "LegacyHeader",
              .security = "aes-128-gcm",
              .global_padding = true,
              .alter_id = 4},
        Param{.name = "LegacyHeaderNone", .security = "none", .alter_id = 2},
        Param{"AES128CFB", "aes-128-cfb"},
        Param{.name = "AES128CFBGlobalPadding", .security = "aes-128-cfb", .global_padding = true},
        // Lengths stay masked only: the legacy body has no cipher to seal them.
        Param{.name = "AES128CFBAuthenticatedLength",
              .security = "aes-128-cfb",
              .authenticated_length = true},
        Param{.name = "LegacyHeaderAES128CFB", .security = "aes-128-cfb", .alter_id = 3},
        Param{.name = "LegacyHeaderAES128CFBPadding",
              .security = "aes-128-cfb",
              .global_padding = true,
              .alter_id = 1},
        Param{.name = "AES128CFBUnmasked", .security = "aes-128-cfb", .unmasked = true},
        Param{.name = "LegacyHeaderAES128CFBUnmasked",
              .security = "aes-128-cfb",
              .alter_id = 2,
              .unmasked = true},
        Param{"WebSocket", "aes-128-gcm", StreamKind::kWebSocket},
        Param{"HTTP2", "aes-128-gcm", StreamKind::kHttp2}),
    VMessV2Ray::RowName);

}  // namespace
}  // namespace tarvex::outbound::vmess
