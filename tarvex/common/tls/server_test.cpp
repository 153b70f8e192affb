#include "tarvex/common/tls/server.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <thread>

#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/tls/certificate.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/log_test_support.h"

namespace tarvex::common::tls {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestPKI;

using Clock = std::chrono::system_clock;

const TestPKI& Pki() {
  static const TestPKI pki;  // removed at exit
  return pki;
}

std::shared_ptr<X509> ParseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::shared_ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::string CommonName(X509* cert) {
  char buf[512] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
  return buf;
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       ASN1_STRING_length(name->d.dNSName));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

Clock::time_point TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return Clock::from_time_t(timegm(&tm));
}

std::string Serial(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

option::InboundTLSOptions ServerOptions() { return Pki().ServerOptions(); }

// The leaf the server presents to an insecure client asking for `sni`.
asio::awaitable<Result<std::string>> PresentedLeaf(ServerConfigPtr server, std::string sni,
                                                   Context server_ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto [a, b] = adapter::MakePipe(executor);
  asio::co_spawn(
      executor,
      [](adapter::StreamPtr conn, ServerConfigPtr server, Context ctx) -> asio::awaitable<void> {
        auto tls = co_await ServerHandshake(ctx, conn, server);
        if (!tls.ok()) co_return;
        uint8_t buf[16];
        (void)co_await (*tls)->ReadSome(buf);
      }(b, server, server_ctx),
      asio::detached);
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  o.server_name = sni;
  auto client = NewClient(Context(), "", o);
  if (!client.ok()) co_return client.error();
  auto tls = co_await ClientHandshake(Context(), a, *client);
  if (!tls.ok()) co_return tls.error();
  auto state = (*tls)->ConnectionState();
  (*tls)->Close();
  if (state.peer_certificates.empty()) co_return Error::New("no certificate");
  co_return state.peer_certificates[0];
}

TEST(TLSServerTest, ConstructionTexts) {
  struct Case {
    const char* name;
    std::function<void(option::InboundTLSOptions&)> edit;
    std::string error;  // prefix; empty: success
  };
  auto key_only = [](option::InboundTLSOptions& o) {
    o.certificate_path.clear();
    o.insecure = true;
  };
  const Case cases[] = {
      {"files", [](auto&) {}, ""},
      {"inline",
       [](auto& o) {
         o.certificate = option::Listable<std::string>{Pki().cert()};
         o.key = option::Listable<std::string>{Pki().key()};
         o.certificate_path = o.key_path = "/nonexistent";
       },
       ""},
      {"insecure without files",
       [](auto& o) {
         o.certificate_path.clear();
         o.key_path.clear();
         o.insecure = true;
       },
       ""},
      {"no certificate",
       [](auto& o) {
         o.certificate_path.clear();
         o.key_path.clear();
       },
       "missing certificate"},
      {"key without certificate, insecure", key_only, "missing certificate"},
      {"certificate without key", [](auto& o) { o.key_path.clear(); }, "missing key"},
      {"mismatched key", [](auto& o) { o.key_path = Pki().key_path("leaf2"); },
       "parse x509 key pair: tls: private key does not match public key"},
      {"key text without PEM", [](auto& o) { o.key = option::Listable<std::string>{"x"}; },
       "parse x509 key pair: tls: failed to find any PEM data in key input"},
      {"unreadable certificate", [](auto& o) { o.certificate_path = "/nonexistent/c.pem"; },
       "read certificate: open /nonexistent/c.pem: No such file or directory"},
      {"unreadable key", [](auto& o) { o.key_path = "/nonexistent/k.pem"; },
       "read key: open /nonexistent/k.pem"},
      {"unknown suite",
       [](auto& o) { o.cipher_suites = option::Listable<std::string>{"TLS_RSA_WITH_RC4_128_SHA"}; },
       "unknown cipher_suite: TLS_RSA_WITH_RC4_128_SHA"},
      {"bad version", [](auto& o) { o.min_version = "2"; },
       "parse min_version: unknown tls version:2"},
      {"acme", [](auto& o) { o.acme.emplace().domain = option::Listable<std::string>{"a.test"}; },
       "ACME is not included in this build, rebuild with -tags with_acme"},
      {"reality", [](auto& o) { o.reality.emplace().enabled = true; },
       "reality server is not included in this build, rebuild with -tags with_reality_server"},
      {"ech", [](auto& o) { o.ech.emplace().enabled = true; },
       "ECH server is not included in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ServerOptions();
    c.edit(options);
    auto server = NewServer(Context(), nullptr, options);
    if (c.error.empty()) {
      ASSERT_TRUE(server.ok()) << server.error().message();
      EXPECT_NE(*server, nullptr);
    } else {
      ASSERT_FALSE(server.ok());
      EXPECT_THAT(server.error().message(), StartsWith(c.error));
    }
  }
  option::InboundTLSOptions off = ServerOptions();
  off.enabled = false;
  off.reality.emplace().enabled = true;
  auto none = NewServer(Context(), nullptr, off);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

class FixedTime final : public TimeService {
 public:
  explicit FixedTime(Clock::time_point t) : t_(t) {}
  Clock::time_point Now() const override { return t_; }

 private:
  Clock::time_point t_;
};

TEST(TLSServerTest, InsecureModeMakesACertificatePerName) {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.insecure = true;
  auto server = *NewServer(Context(), nullptr, o);
  asio::io_context io;
  auto before = Clock::now();
  for (std::string name : {"foo.test", "bar.example"}) {
    SCOPED_TRACE(name);
    auto der = RunTask(io, PresentedLeaf(server, name, Context()));
    ASSERT_TRUE(der.ok()) << der.error().message();
    auto cert = ParseCert(*der);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(CommonName(cert.get()), name);
    EXPECT_EQ(DnsNames(cert.get()), std::vector<std::string>{name});
    auto not_before = TimeOf(X509_get0_notBefore(cert.get()));
    auto not_after = TimeOf(X509_get0_notAfter(cert.get()));
    EXPECT_LE(not_before, before - std::chrono::minutes(59));
    EXPECT_GE(not_before, before - std::chrono::minutes(61));
    EXPECT_EQ(not_after - not_before, std::chrono::hours(2));
  }
  // Without SNI the name is empty; the engine's clock is the one the handshake's context has.
  auto registry = std::make_shared<ServiceRegistry>();
  auto fixed = Clock::from_time_t(1700000000);
  registry->Register<TimeService>(std::make_shared<FixedTime>(fixed));
  auto der = RunTask(io, PresentedLeaf(server, "", WithRegistry(Context(), registry)));
  ASSERT_TRUE(der.ok()) << der.error().message();
  auto cert = ParseCert(*der);
  EXPECT_EQ(CommonName(cert.get()), "");
  EXPECT_EQ(TimeOf(X509_get0_notBefore(cert.get())), fixed - std::chrono::hours(1));
}

TEST(TLSServerTest, GenerateKeyPairFields) {
  FixedTime time(Clock::from_time_t(1700000000));
  auto expiry = Clock::from_time_t(1700000000) + std::chrono::hours(24);
  auto pem = GenerateKeyPair(&time, "gen.test", expiry);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_THAT(pem->first, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(pem->second, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  auto pair = ParseX509KeyPair(pem->second, pem->first);
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  X509* cert = (*pair)->leaf();
  EXPECT_EQ(EVP_PKEY_get_bits((*pair)->key()), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id((*pair)->key()), EVP_PKEY_RSA);
  EXPECT_EQ(CommonName(cert), "gen.test");
  EXPECT_EQ(DnsNames(cert), std::vector<std::string>{"gen.test"});
  EXPECT_EQ(TimeOf(X509_get0_notBefore(cert)), time.Now() - std::chrono::hours(1));
  EXPECT_EQ(TimeOf(X509_get0_notAfter(cert)), expiry);
  EXPECT_EQ(X509_get_key_usage(cert),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);  // self-signed
  // Serials are random.
  auto other = GenerateCertificate(nullptr, "gen.test");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(Serial((*other)->leaf()), Serial(cert));
}

TEST(TLSServerTest, ReloadFollowsFileChanges) {
  tarvex::testing::TempDir dir;
  std::string cert_path = dir.File("cert.pem"), key_path = dir.File("key.pem");
  tarvex::testing::WriteText(cert_path, Pki().cert());
  tarvex::testing::WriteText(key_path, Pki().key());
  auto logger = std::make_shared<tarvex::testing::RecordingLogger>();
  option::InboundTLSOptions o;
  o.enabled = true;
  o.certificate_path = cert_path;
  o.key_path = key_path;
  auto server = *NewServer(Context(), logger, o);
  ASSERT_TRUE(server->Start().ok());

  asio::io_context io;
  auto serial_now = [&] {
    auto der = RunTask(io, PresentedLeaf(server, "example.test", Context()));
    return der.ok() ? Serial(ParseCert(*der).get()) : der.error().message();
  };
  auto wait_for_log = [&](const std::string& text, size_t count) {
    for (int i = 0; i < 100 && logger->Count(text) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return logger->Count(text);
  };
  std::string first = serial_now();

  // A key that does not match the certificate in use: logged, and the old pair stays.
  tarvex::testing::WriteText(key_path, Pki().key("leaf2"));
  EXPECT_EQ(wait_for_log("reload key pair", 1), 1u);
  EXPECT_THAT(logger->Messages().back(),
              HasSubstr("reload key pair: tls: private key does not match public key"));
  EXPECT_EQ(serial_now(), first);

  // The matching certificate, written twice in quick succession: one reload.
  tarvex::testing::WriteText(cert_path, Pki().cert("leaf2"));
  tarvex::testing::WriteText(cert_path, Pki().cert("leaf2"));
  EXPECT_EQ(wait_for_log("reloaded TLS certificate", 1), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logger->Count("reloaded TLS certificate"), 1u);
  std::string second = serial_now();
  EXPECT_NE(second, first);

  // A clone keeps the pair it was made with and follows no file.
  auto clone = std::dynamic_pointer_cast<ServerConfig>(server->Clone());
  ASSERT_TRUE(server->Close().ok());
  ASSERT_TRUE(server->Close().ok());
  tarvex::testing::WriteText(cert_path, Pki().cert());
  tarvex::testing::WriteText(key_path, Pki().key());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logger->Count("reloaded TLS certificate"), 1u);
  EXPECT_EQ(serial_now(), second);
  auto der = RunTask(io, PresentedLeaf(clone, "example.test", Context()));
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(Serial(ParseCert(*der).get()), second);
}

TEST(TLSServerTest, SilentClientTimesOut) {
  asio::io_context io;
  auto server = *NewServer(Context(), nullptr, ServerOptions());
  auto error = RunTask(io, [](ServerConfigPtr server) -> asio::awaitable<Error> {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor);
    auto tls = co_await ServerHandshake(Context(), b, server, std::chrono::milliseconds(100));
    co_return tls.error();
  }(server));
  EXPECT_TRUE(error.Is(ErrDeadlineExceeded())) << error.message();
}

// Accepts one connection through the TLS listener and echoes what it reads once.
asio::awaitable<void> EchoOnce(adapter::ListenerPtr listener) {
  auto conn = co_await listener->Accept();
  if (!conn.ok()) co_return;
  uint8_t buf[64];
  auto n = co_await (*conn)->ReadSome(buf);  // runs the handshake
  if (n.ok()) (void)co_await (*conn)->Write(std::span<const uint8_t>(buf, *n));
  auto* tls = FindConn(conn->get());
  if (tls != nullptr && tls->ConnectionState().negotiated_protocol == "h2") {
    (void)co_await (*conn)->Write(Bytes("+h2"));
  }
  (void)co_await (*conn)->CloseWrite();
  while ((co_await (*conn)->ReadSome(buf)).ok()) {
  }
}

asio::awaitable<std::string> DialAndEcho(Destination server) {
  auto executor = co_await asio::this_coro::executor;
  auto tcp = co_await adapter::DialTcp(executor, server);
  if (!tcp.ok()) co_return tcp.error().message();
  option::OutboundTLSOptions o = Pki().ClientOptions();
  o.alpn = option::Listable<std::string>{"h2"};
  auto config = NewClient(Context(), "", o);
  auto tls = co_await ClientHandshake(Context(), *tcp, *config);
  if (!tls.ok()) co_return tls.error().message();
  (void)co_await (*tls)->Write(Bytes("hello"));
  std::string out;
  uint8_t buf[64];
  for (;;) {
    auto n = co_await (*tls)->ReadSome(buf);
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return out;
}

TEST(TLSServerTest, ListenerHandshakesOnFirstUseOverTCP) {
  asio::io_context io;
  auto options = ServerOptions();
  options.alpn = option::Listable<std::string>{"h2", "http/1.1"};
  auto server = *NewServer(Context(), nullptr, options);
  auto tcp =
      adapter::TcpListener::Listen(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(tcp.ok());
  auto listener = NewListener(*tcp, server);
  asio::co_spawn(io, EchoOnce(listener), asio::detached);
  EXPECT_EQ(RunTask(io, DialAndEcho(listener->LocalAddr())), "hello+h2");
  listener->Close();
}

}  // namespace
}  // namespace tarvex::common::tls
