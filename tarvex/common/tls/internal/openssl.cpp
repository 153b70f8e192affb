/*
 * Turns configuration text into OpenSSL settings, and OpenSSL failures into the program's own
 * errors. A context comes from NewSslCtx, and ApplyCipherSuites and ApplyVersions then narrow it;
 * the remaining functions convert or check text, PEM data and files before use. The functions keep
 * no changing state of their own, but they share OpenSSL's per-thread error queue.
 * TakeOpenSSLError reads that queue and empties it, so it has to follow the failing call on the
 * same thread, with no other OpenSSL call in between.
 */
#include "tarvex/common/tls/internal/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tarvex/common/netip.h"
#include "tarvex/common/tls/config.h"

namespace tarvex::common::tls::internal {

namespace {

// The last column picks which of OpenSSL's two separate lists a suite goes into. The order of the
// rows is no preference, since ApplyCipherSuites keeps the order of its caller.
constexpr CipherSuite kSecureSuites[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009, "ECDHE-ECDSA-AES128-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a, "ECDHE-ECDSA-AES256-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013, "ECDHE-RSA-AES128-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014, "ECDHE-RSA-AES256-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f, "ECDHE-RSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030, "ECDHE-RSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8, "ECDHE-RSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305",
     false},
    {"TLS_AES_128_GCM_SHA256", 0x1301, "TLS_AES_128_GCM_SHA256", true},
    {"TLS_AES_256_GCM_SHA384", 0x1302, "TLS_AES_256_GCM_SHA384", true},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "TLS_CHACHA20_POLY1305_SHA256", true},
};

// 16 << 20 is 16,777,216 bytes. ReadSmallFile spells this limit out in its error text, so the two
// change together.
constexpr size_t kMaxFileSize = 16 << 20;

// OpenSSL frees a thread's state (its error queue) when the thread ends, up to its own clean-up
// at exit; a thread that ends after that clean-up (a worker of gRPC's winding down while the
// process exits) keeps its state for good, and leak checks report it. The process's memory goes
// with it anyway, so that clean-up is left out; the first initialisation decides, so it is asked
// for when the program loads, before anything else uses the library.
[[maybe_unused]] const bool kNoCleanupAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

Result<SslCtxPtr> NewSslCtx(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return TakeOpenSSLError("create TLS context");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The shared pointer takes over the one reference SSL_CTX_new returned, and SSL_CTX_free drops
  // it with the last owner.
  return SslCtxPtr(ctx, SSL_CTX_free);
}

Error TakeOpenSSLError(std::string_view prefix, std::string_view fallback) {
  // The oldest entry is usually the root cause; 0 means the queue is empty, and then `fallback` is
  // the reason.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    // Null when OpenSSL has no text for the code; the formatted form below then at least carries
    // the numbers.
    const char* r = ERR_reason_error_string(code);
    if (r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof(buf));
      reason = buf;
    }
  } else {
    reason = fallback;
  }
  // Later entries are dropped as well, because one left behind would be blamed on the next call
  // that SSL_get_error explains.
  ERR_clear_error();
  if (prefix.empty()) return Error::New(reason);
  return Error::New(std::string(prefix) + ": " + reason);
}

const CipherSuite* FindSecureCipherSuite(std::string_view name) {
  for (const auto& suite : kSecureSuites) {
    if (name == suite.name) return &suite;
  }
  return nullptr;
}

Status ApplyCipherSuites(SSL_CTX* ctx, const std::vector<std::string>& names) {
  // No names means no restriction: OpenSSL's defaults stay in place.
  if (names.empty()) return Ok();
  std::string tls12, tls13;
  for (const auto& name : names) {
    const CipherSuite* suite = FindSecureCipherSuite(name);
    // Each name is looked up before the context is touched, so an unknown one leaves `ctx` as it
    // was.
    if (suite == nullptr) return Error::New("unknown cipher_suite: " + name);
    // Naming TLS_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 and
    // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 gives tls13 one entry and makes tls12
    // "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384".
    std::string& list = suite->tls13 ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += suite->openssl;
  }
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return TakeOpenSSLError("set cipher suites");
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return TakeOpenSSLError("set cipher suites");
  }
  return Ok();
}

Status ApplyVersions(SSL_CTX* ctx, std::string_view min_version, std::string_view max_version) {
  if (!min_version.empty()) {
    auto v = ParseTLSVersion(min_version);
    if (!v.ok()) return Error::Wrap("parse min_version", v.error());
    SSL_CTX_set_min_proto_version(ctx, *v);
  }
  if (!max_version.empty()) {
    auto v = ParseTLSVersion(max_version);
    // The minimum is already set on `ctx` when this parse fails.
    if (!v.ok()) return Error::Wrap("parse max_version", v.error());
    SSL_CTX_set_max_proto_version(ctx, *v);
  }
  return Ok();
}

std::vector<std::shared_ptr<X509>> ParsePEMCertificates(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> out;
  // The BIO reads straight from the memory of `pem` without copying it, so it is freed before the
  // function returns.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Running out of blocks is reported as a failure too, which is how the loop ends; the
    // ERR_clear_error below removes that entry.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 moves the pointer it is given, so it gets a copy and `data` still points at the
      // block to free.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) out.emplace_back(cert, X509_free);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string JoinLines(const option::Listable<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes only between items: "a" and "b" become "a\nb", with no line feed at the
    // end.
    if (i > 0) out += '\n';
    out += items[i];
  }
  return out;
}

Result<std::string> ReadSmallFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return Error::FromCode(std::error_code(errno, std::generic_category()),
                           "open " + path + ": " + std::generic_category().message(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof(buf), f);
    out.append(buf, n);
    // Checked after each append, so at most one 16 KiB buffer is held beyond the limit, and a file
    // of exactly 16 MiB passes.
    if (out.size() > kMaxFileSize) {
      std::fclose(f);
      return Error::New("read " + path + ": file is larger than 16 MiB");
    }
    // A short count means either the end of the file or a read error; ferror tells them apart
    // after the loop.
    if (n < sizeof(buf)) break;
  }
  bool failed = std::ferror(f) != 0;
  // Saved first because fclose may overwrite errno.
  int err = errno;
  std::fclose(f);
  if (failed) {
    return Error::FromCode(std::error_code(err, std::generic_category()),
                           "read " + path + ": " + std::generic_category().message(err));
  }
  return out;
}

Result<std::string> AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    // The length has to fit the single byte written in front of each name.
    if (p.empty() || p.size() > 255) return Error::New("invalid ALPN protocol: " + p);
    // "h2" and "http/1.1" become 12 bytes: 2, "h2", 8, "http/1.1". An empty list gives an empty
    // string, which SslConn::Init takes as no ALPN.
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

bool IsIPLiteral(std::string_view text) { return ParseAddr(text).ok(); }

}  // namespace tarvex::common::tls::internal
