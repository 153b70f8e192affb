// Loads the built library as the application does (dlopen, C types only) and drives its
// exports.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvex/testing/process_test_support.h"

namespace {

using SetupFn = char* (*)(const char*, const char*, const char*, int32_t, const char*,
                          const char*, int64_t, uint8_t);
using TextFn = char* (*)(void);
using PemFn = char* (*)(const char*);
using ModeFn = void (*)(int32_t);
using FreeFn = void (*)(char*);

// Opens the library once for the suite and looks its functions up by name. The casts are
// unchecked: the type given to Sym must match the C signature in exports.h. The handle is not
// closed, so function pointers stay valid until the process ends.
class ExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves undefined functions at load, so a missing dependency fails here and not in
    // the middle of a test. RTLD_LOCAL keeps the library's symbols out of the global scope, which
    // leaves dlsym as the way to them.
    handle_ = ::dlopen(QUARN_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  template <class F>
  static F Sym(const char* name) {
    void* p = ::dlsym(handle_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  // The text, released.
  static std::string Take(char* p) {
    EXPECT_NE(p, nullptr);
    std::string out = p != nullptr ? p : "";
    // The copy above comes first because the pointer is dead after this call.
    Sym<FreeFn>("freeString")(p);
    return out;
  }
  static void* handle_;
};

void* ExportsTest::handle_ = nullptr;

// A new key's PKIX public key PEM, made by openssl.
std::string PublicKeyOf(const std::string& genpkey_args) {
  // The private key passes only through the pipe, and the second command prints its public half.
  // The redirect drops what genpkey writes to standard error. If openssl can't run, the result is
  // empty, which the caller has to check.
  std::string cmd = "openssl genpkey " + genpkey_args + " 2>/dev/null | openssl pkey -pubout";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  return out;
}

TEST_F(ExportsTest, ExportsExactlyTheTwelveNames) {
  // -D reads the dynamic symbol table, the one dlsym searches, and --defined-only leaves out
  // imports such as malloc.
  std::string cmd = std::string("nm -D --defined-only ") + QUARN_CORE_LIBRARY;
  FILE* nm = ::popen(cmd.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof(line), nm) != nullptr) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Takes the text after the last space: a line such as "0000000000001a30 T setup" gives
    // "setup". Without a space, rfind returns npos, and npos + 1 wraps to 0, so the whole line is
    // taken.
    names.insert(text.substr(text.rfind(' ') + 1));
  }
  // Separates a failed nm run from a library that lacks exports; both would leave names missing
  // from the set.
  ASSERT_EQ(::pclose(nm), 0);
  EXPECT_EQ(names, (std::set<std::string>{"setup", "start", "stop", "restart", "parseCli",
                                          "getGrpcClientCredentials", "GetServerPublicKey",
                                          "AddGrpcClientPublicKey", "StartCoreGrpcServer",
                                          "closeGrpc", "cleanup", "freeString"}));
}

TEST_F(ExportsTest, CredentialsAreEqualTextsInTwoAllocations) {
  auto get = Sym<TextFn>("getGrpcClientCredentials");
  char* first = get();
  char* second = get();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both texts are still allocated here, so different addresses prove separate allocations. Had
  // the first been released already, malloc could have handed out the same address again. Equal
  // contents show that the second call did not make new credentials.
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, second);
  auto json = nlohmann::json::parse(Take(first));
  Take(second);
  std::set<std::string> keys;
  for (auto& [key, value] : json.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"ca_certificate", "client_certificate",
                                         "client_private_key"}));
  EXPECT_NE(Take(Sym<TextFn>("GetServerPublicKey")()).find("BEGIN CERTIFICATE"),
            std::string::npos);
}

TEST_F(ExportsTest, SetupStartsTheModeServerOnce) {
  // The process id keeps test runs that happen at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("qcore-exports-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto previous = std::filesystem::current_path();
  auto setup = Sym<SetupFn>("setup");
  uint16_t port = tarvex::testing::FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string d = dir.string();
  EXPECT_EQ(Take(setup(d.c_str(), d.c_str(), d.c_str(), 1, listen.c_str(), nullptr, 0, 0)), "");
  // The port is already taken by the first call, so "" here shows that repeating mode 1 does not
  // try to bind it again. The null secret also exercises the reading of null as "".
  EXPECT_EQ(Take(setup(d.c_str(), d.c_str(), d.c_str(), 1, listen.c_str(), nullptr, 0, 0)), "");
  // A second mode on the busy port.
  EXPECT_EQ(Take(setup(d.c_str(), d.c_str(), d.c_str(), 2, listen.c_str(), nullptr, 0, 0)),
            "port " + std::to_string(port) + " is already in use");
  Sym<ModeFn>("closeGrpc")(1);
  // The second close finds mode 1 already closed and must simply return.
  Sym<ModeFn>("closeGrpc")(1);
  // TextFn returns char* but cleanup returns nothing, so the pointer is cast to its real type
  // before the call.
  reinterpret_cast<void (*)(void)>(Sym<TextFn>("cleanup"))();
  // Restored before the folder goes, so that a directory change made during the calls can't leave
  // the process in a deleted folder or affect later tests.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

TEST_F(ExportsTest, ClientPublicKeyTexts) {
  auto add = Sym<PemFn>("AddGrpcClientPublicKey");
  auto pem = Take(Sym<TextFn>("GetServerPublicKey")());
  // Relabels the server's certificate as a public key without touching its body. "CERTIFICATE" has
  // 11 letters, so cutting 11 from the 17 of "BEGIN CERTIFICATE" leaves "BEGIN ", to which "PUBLIC
  // KEY" is added. The table below expects this text to be accepted, while the same body under its
  // own label is refused.
  std::string as_public_key = pem;
  for (auto* marker : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
    auto at = as_public_key.find(marker);
    as_public_key.replace(at, std::strlen(marker),
                          std::string(marker, std::strlen(marker) - 11) + "PUBLIC KEY");
  }
  std::string ec_key = PublicKeyOf("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  std::string rsa_key = PublicKeyOf("-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  ASSERT_NE(ec_key.find("BEGIN PUBLIC KEY"), std::string::npos);
  struct Case {
    const char* pem;
    // The start of the expected text, since the parser's own detail may follow it. Empty means
    // that the key must be accepted.
    std::string want;
  };
  for (const Case& c :
       {Case{nullptr, "failed to decode client public key"},
        Case{"", "failed to decode client public key"},
        Case{pem.c_str(), "failed to decode client public key"},
        Case{"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
             "failed to parse client public key: "},
        Case{as_public_key.c_str(), ""},
        Case{ec_key.c_str(), ""}, Case{rsa_key.c_str(), ""}}) {
    std::string got = Take(add(c.pem));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << (c.pem ? c.pem : "NULL");
    // Every text starts with "", so the prefix check alone would pass for any error; success needs
    // this exact comparison.
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    }
  }
  Sym<FreeFn>("freeString")(nullptr);
}

}  // namespace
