#include "core/v2/qcore/mtls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace core::v2::qcore {
namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

CertPtr ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// Verifies `leaf` against `ca` alone for `purpose`.
bool Verifies(X509* ca, X509* leaf, int purpose) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(LocalMTLSBundle, CredentialsJSONHoldsExactlyTheClientHalf) {
  auto json = GetGrpcClientCredentialsJSON();
  ASSERT_TRUE(json.ok()) << json.error().message();
  auto object = nlohmann::json::parse(*json);
  std::vector<std::string> keys;
  for (auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ca_certificate", "client_certificate",
                                            "client_private_key"}));
  EXPECT_EQ(json->find('\n'), std::string::npos);  // compact, line breaks escaped

  auto bundle = EnsureLocalMTLSBundle();
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(object["ca_certificate"], (*bundle)->ca_certificate);
  EXPECT_EQ(object["client_certificate"], (*bundle)->client_certificate);
  EXPECT_EQ(object["client_private_key"], (*bundle)->client_private_key);
  EXPECT_EQ((*bundle)->client_private_key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ((*bundle)->server_private_key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST(LocalMTLSBundle, ConcurrentFirstUsersShareOneBundle) {
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& text : texts) {
    threads.emplace_back([&text] { text = GetGrpcClientCredentialsJSON().value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (auto& text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_FALSE(texts[0].empty());
}

TEST(LocalMTLSBundle, CertificatesFollowTheTable) {
  auto made = GenerateLocalMTLSBundle();
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto ca = ParseCert(made->ca_certificate);
  auto server = ParseCert(made->server_certificate);
  auto client = ParseCert(made->client_certificate);
  ASSERT_TRUE(ca && server && client);

  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(X509_check_ca(client.get()), 0);

  EXPECT_TRUE(Verifies(ca.get(), server.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(Verifies(ca.get(), server.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_TRUE(Verifies(ca.get(), client.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(Verifies(ca.get(), client.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_d2i(client.get(), NID_subject_alt_name, nullptr, nullptr), nullptr);

  // 128-bit serials, validity of 397 days from 60 s back.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(server.get());
  EXPECT_LE(ASN1_STRING_length(serial), 16);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(ca.get()),
                           X509_get0_notAfter(server.get())),
            1);
  EXPECT_EQ(days, 397);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(ca.get()), nullptr), -1);

  // Another making is another CA.
  auto other = GenerateLocalMTLSBundle();
  ASSERT_TRUE(other.ok());
  auto other_ca = ParseCert(other->ca_certificate);
  EXPECT_FALSE(Verifies(other_ca.get(), client.get(), X509_PURPOSE_SSL_CLIENT));
}

TEST(LocalMTLSBundle, ServerLeafNames) {
  auto bundle = EnsureLocalMTLSBundle();
  ASSERT_TRUE(bundle.ok());
  auto server = ParseCert((*bundle)->server_certificate);
  struct Case {
    const char* name;
    bool ip;
    bool matches;
  };
  for (const Case& c : {Case{"localhost", false, true}, Case{"127.0.0.1", true, true},
                        Case{"::1", true, true}, Case{"example.com", false, false},
                        Case{"127.0.0.2", true, false}, Case{"QuarnVPN Core", false, false}}) {
    int got = c.ip ? X509_check_ip_asc(server.get(), c.name, 0)
                   : X509_check_host(server.get(), c.name, 0, 0, nullptr);
    EXPECT_EQ(got == 1, c.matches) << c.name;
  }
}

TEST(LocalMTLSBundle, ServerConfigLoads) {
  auto config = LocalMTLSServerConfig();
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->get()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

TEST(WebCertificate, PairIsSelfSignedRSA) {
  auto pair = GenerateCertificatePair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_EQ(pair->private_key.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  auto cert = ParseCert(pair->certificate);
  ASSERT_TRUE(cert);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  EXPECT_NE(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);  // CA:TRUE, no path length
  EXPECT_TRUE(Verifies(cert.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(Verifies(cert.get(), cert.get(), X509_PURPOSE_SSL_CLIENT));
}

class CertificateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qcore-cert-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_, previous_;
};

TEST_F(CertificateFileTest, KeepExistingOnlyWhenBothFilesExist) {
  struct Case {
    bool cert_before, key_before, keep, rewritten;
  };
  for (const Case& c : {Case{true, true, true, false}, Case{false, true, true, true},
                        Case{true, true, false, true}, Case{false, false, true, true}}) {
    std::filesystem::remove_all("f");
    std::filesystem::create_directory("f");
    if (c.cert_before) std::ofstream("f/c.pem") << "old";
    if (c.key_before) {
      std::ofstream("f/k.pem") << "old";
      ::chmod("f/k.pem", 0644);
    }
    ASSERT_TRUE(GenerateCertificateFile("f/c.pem", "f/k.pem", c.keep).ok());
    EXPECT_EQ(Read("f/c.pem") != "old", c.rewritten);
    EXPECT_EQ(Read("f/k.pem") != "old", c.rewritten);
    if (c.rewritten) {
      struct stat st;
      ASSERT_EQ(::stat("f/k.pem", &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(std::filesystem::is_directory("data/cert"));
      EXPECT_NE(Read("f/c.pem").find("BEGIN CERTIFICATE"), std::string::npos);
    }
  }
}

TEST(PortProbe, BusyWhileAnotherListenerHoldsIt) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  EXPECT_TRUE(IsPortInUse(port));
  ::close(fd);
  EXPECT_FALSE(IsPortInUse(port));
  EXPECT_FALSE(IsPortInUse(port));  // the probe leaves no listener behind
}

}  // namespace
}  // namespace core::v2::qcore
