/*
 * Issues short-lived-in-memory certificates for the local gRPC bridge and builds the TLS server
 * context that uses them, and separately writes a self-signed RSA pair to disk.
 * GenerateLocalMTLSBundle makes a CA and has it sign a server and a client leaf;
 * EnsureLocalMTLSBundle caches that bundle for the process under a mutex. The server context and
 * the client credentials both come from the cached bundle, which is why each side accepts the
 * other. Both kinds of certificate go through Issue, driven by a Template. OpenSSL failures are
 * turned into errors by OpenSSLError, which empties the thread's error queue.
 */
#include "core/v2/qcore/mtls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/v2/qcore/log.h"

namespace core::v2::qcore {
namespace {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// 397 days, counted from not_before rather than from the moment of issue.
constexpr auto kValidity = std::chrono::hours(24 * 397);

// The oldest queued OpenSSL reason (the queue is cleared).
Error OpenSSLError() {
  // Takes the earliest error, usually the root cause, then drops the rest so that a later failure
  // on this thread is not reported with a stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New("unknown error");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error::New(buf);
}

Result<KeyPtr> NewP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return OpenSSLError();
  return KeyPtr(key, EVP_PKEY_free);
}

// Reads the bytes as a big-endian number and writes it into the serial the certificate already
// owns, so nothing has to be handed over. BN_free accepts null, which covers a failed conversion.
Status SetSerial(X509* x, const unsigned char* bytes, int len) {
  BIGNUM* serial = BN_bin2bn(bytes, len, nullptr);
  bool ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
  BN_free(serial);
  if (!ok) return OpenSSLError();
  return tarvex::Ok();
}

// Uniform in [0, 2^128).
Status SetRandomSerial(X509* x) {
  unsigned char bytes[16];
  // A failed random source ends the issue; the buffer is never used unfilled.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    return Error::Wrap("mtls: generate serial", OpenSSLError());
  }
  auto status = SetSerial(x, bytes, sizeof(bytes));
  if (!status.ok()) return Error::Wrap("mtls: generate serial", status.error());
  return tarvex::Ok();
}

// The -1 length makes OpenSSL measure the string, so both must be null-terminated. The next -1
// appends, which puts the organization before the common name.
Status SetName(X509_NAME* name, const char* organization, const char* common_name) {
  if (X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(organization), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1) {
    return OpenSSLError();
  }
  return tarvex::Ok();
}

Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  // No configuration database is attached, so a value must be complete in itself and cannot refer
  // to a named section.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return OpenSSLError();
  // X509_add_ext stores a copy, so the extension is freed here whether or not the call succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSSLError();
  return tarvex::Ok();
}

// What differs between the certificates made here. The strings are borrowed and must stay valid
// until Issue returns.
struct Template {
  const char* organization;
  const char* common_name;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  // Extension values in OpenSSL's configuration syntax; empty ones are left out.
  const char* key_usage;
  // Issue tests only this field and subject_alt_name for emptiness, by reading the first
  // character, so they may be "" but not null. key_usage and basic_constraints are added as they
  // stand and need a value.
  const char* ext_key_usage;
  const char* basic_constraints;
  const char* subject_alt_name;
};

// Fills a certificate for `key` from `t` (random serial unless `serial_one`) and signs it with
// `signer`; `issuer` null means self-signed.
Result<CertPtr> Issue(const Template& t, EVP_PKEY* key, X509* issuer, EVP_PKEY* signer,
                      bool serial_one) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return OpenSSLError();
  X509* x = cert.get();
  // Extensions exist only in version 3 certificates, and key usage and basic constraints are added
  // to each one.
  X509_set_version(x, X509_VERSION_3);
  if (serial_one) {
    const unsigned char one = 1;
    TVX_RETURN_IF_ERROR(SetSerial(x, &one, 1));
  } else {
    TVX_RETURN_IF_ERROR(SetRandomSerial(x));
  }
  if (ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(t.not_before)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(t.not_after)) ==
          nullptr) {
    return OpenSSLError();
  }
  // The subject has to be set before the issuer: for a self-signed certificate the issuer name is
  // copied from this same subject.
  TVX_RETURN_IF_ERROR(SetName(X509_get_subject_name(x), t.organization, t.common_name));
  X509* signer_cert = issuer != nullptr ? issuer : x;
  if (X509_set_issuer_name(x, X509_get_subject_name(signer_cert)) != 1 ||
      X509_set_pubkey(x, key) != 1) {
    return OpenSSLError();
  }
  TVX_RETURN_IF_ERROR(AddExtension(x, signer_cert, NID_key_usage, t.key_usage));
  if (*t.ext_key_usage != '\0') {
    TVX_RETURN_IF_ERROR(AddExtension(x, signer_cert, NID_ext_key_usage, t.ext_key_usage));
  }
  TVX_RETURN_IF_ERROR(AddExtension(x, signer_cert, NID_basic_constraints, t.basic_constraints));
  if (*t.subject_alt_name != '\0') {
    TVX_RETURN_IF_ERROR(AddExtension(x, signer_cert, NID_subject_alt_name, t.subject_alt_name));
  }
  // Signing comes last because the signature covers all the fields above; a change after it would
  // make the certificate fail verification. X509_sign returns the signature size, so 0 or less is
  // failure.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) return OpenSSLError();
  return cert;
}

// Copies the bytes out, since the memory belongs to the BIO and goes away with it. An empty BIO
// gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

Result<std::string> CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSSLError();
  return BioText(bio.get());
}

// The null cipher and passphrase leave the key unencrypted in the PEM, so the returned text must
// be handled as a secret.
Result<std::string> PKCS8PEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return OpenSSLError();
  return BioText(bio.get());
}

struct Leaf {
  std::string certificate;
  std::string private_key;
};

// Makes a fresh key and a certificate for it signed by the given CA, and returns both as PEM.
// ext_key_usage fixes the role, "serverAuth" or "clientAuth"; with_addresses adds the loopback
// names a client checks the server against.
Result<Leaf> IssueLocalLeaf(X509* ca, EVP_PKEY* ca_key,
                            std::chrono::system_clock::time_point not_before,
                            const char* common_name, const char* ext_key_usage,
                            bool with_addresses) {
  std::string quoted = std::string("\"") + common_name + "\"";
  auto key = NewP256Key();
  if (!key.ok()) return Error::Wrap("mtls: generate " + quoted + " key", key.error());
  // IPv4 addresses go in their 4-byte form: a 16-byte mapped form fails host checks for
  // 127.0.0.1 in most verifiers.
  Template t{"QuarnVPN",
             common_name,
             not_before,
             not_before + kValidity,
             "critical,digitalSignature",
             ext_key_usage,
             "critical,CA:FALSE",
             with_addresses ? "DNS:localhost,IP:127.0.0.1,IP:::1" : ""};
  auto cert = Issue(t, key->get(), ca, ca_key, false);
  if (!cert.ok()) {
    // rfind with position 0 is a prefix test. An error already labelled "mtls: ", as from
    // SetRandomSerial, passes unchanged instead of getting a second label.
    if (cert.error().message().rfind("mtls: ", 0) == 0) return cert.error();
    return Error::Wrap("mtls: create " + quoted + " certificate", cert.error());
  }
  auto cert_pem = CertPEM(cert->get());
  if (!cert_pem.ok()) return Error::Wrap("mtls: create " + quoted + " certificate", cert_pem.error());
  auto key_pem = PKCS8PEM(key->get());
  if (!key_pem.ok()) return Error::Wrap("mtls: marshal " + quoted + " key", key_pem.error());
  return Leaf{*std::move(cert_pem), *std::move(key_pem)};
}

// Guards the slot below; hold it for as long as the reference from BundleSlot is in use.
std::mutex bundle_mu;
std::shared_ptr<const LocalMTLSBundle>& BundleSlot() {
  static auto* slot = new std::shared_ptr<const LocalMTLSBundle>();
  return *slot;
}

}  // namespace

Result<LocalMTLSBundle> GenerateLocalMTLSBundle() {
  // Back-dated by a minute, so a peer whose clock runs slightly behind does not see the
  // certificates as not yet valid. The CA and both leaves share this start and therefore the same
  // end.
  auto not_before = std::chrono::system_clock::now() - std::chrono::seconds(60);
  auto ca_key = NewP256Key();
  if (!ca_key.ok()) return Error::Wrap("mtls: generate CA key", ca_key.error());
  // pathlen:0 lets this CA sign leaves but no further CA. Its private key is not part of the
  // bundle and is freed on return, so nothing more can be issued under it afterwards.
  Template ca_template{"QuarnVPN",
                       "QuarnVPN Local Bridge CA",
                       not_before,
                       not_before + kValidity,
                       "critical,digitalSignature,keyCertSign",
                       "",
                       "critical,CA:TRUE,pathlen:0",
                       ""};
  auto ca = Issue(ca_template, ca_key->get(), nullptr, ca_key->get(), false);
  if (!ca.ok()) {
    if (ca.error().message().rfind("mtls: ", 0) == 0) return ca.error();
    return Error::Wrap("mtls: create CA certificate", ca.error());
  }
  TVX_ASSIGN_OR_RETURN(auto server, IssueLocalLeaf(ca->get(), ca_key->get(), not_before,
                                                   "QuarnVPN Core", "serverAuth", true));
  TVX_ASSIGN_OR_RETURN(auto client, IssueLocalLeaf(ca->get(), ca_key->get(), not_before,
                                                   "QuarnVPN UI", "clientAuth", false));
  auto ca_pem = CertPEM(ca->get());
  if (!ca_pem.ok()) return Error::Wrap("mtls: create CA certificate", ca_pem.error());
  return LocalMTLSBundle{*std::move(ca_pem), std::move(server.certificate),
                         std::move(server.private_key), std::move(client.certificate),
                         std::move(client.private_key)};
}

// Returns the one bundle of this process, generating it on the first call. The lock is held during
// generation, so concurrent first callers wait and then receive the same CA. A failure leaves the
// slot empty, and the next call tries again.
Result<std::shared_ptr<const LocalMTLSBundle>> EnsureLocalMTLSBundle() {
  std::lock_guard lock(bundle_mu);
  auto& slot = BundleSlot();
  if (slot) return slot;
  TVX_ASSIGN_OR_RETURN(auto bundle, GenerateLocalMTLSBundle());
  slot = std::make_shared<const LocalMTLSBundle>(std::move(bundle));
  // Runs with bundle_mu held, and std::mutex is not recursive: nothing reached from this call may
  // ask for the bundle.
  Log(::qcore::LogLevel::INFO, ::qcore::LogType::CORE,
      "local mTLS bundle generated for the gRPC bridge");
  return slot;
}

// Builds a new context on each call from the cached bundle, so contexts are independent while
// their certificates are the same.
Result<std::shared_ptr<SSL_CTX>> LocalMTLSServerConfig() {
  TVX_ASSIGN_OR_RETURN(auto bundle, EnsureLocalMTLSBundle());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error::Wrap("mtls: load server key pair", OpenSSLError());
  SSL_CTX* c = ctx.get();
  {
    // The BIO reads the bundle's string in place without copying; the shared bundle pointer keeps
    // it alive for the whole function.
    BioPtr cert_bio(BIO_new_mem_buf(bundle->server_certificate.data(),
                                    static_cast<int>(bundle->server_certificate.size())),
                    BIO_free);
    BioPtr key_bio(BIO_new_mem_buf(bundle->server_private_key.data(),
                                   static_cast<int>(bundle->server_private_key.size())),
                   BIO_free);
    CertPtr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)
                          : nullptr,
                 X509_free);
    KeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                       : nullptr,
               EVP_PKEY_free);
    // The context takes its own references to the certificate and key, so the local owners may
    // free theirs. The last check confirms that the two belong together.
    if (!cert || !key || SSL_CTX_use_certificate(c, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
      return Error::Wrap("mtls: load server key pair", OpenSSLError());
    }
  }
  {
    BioPtr ca_bio(BIO_new_mem_buf(bundle->ca_certificate.data(),
                                  static_cast<int>(bundle->ca_certificate.size())),
                  BIO_free);
    CertPtr ca(ca_bio ? PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr) : nullptr,
               X509_free);
    // The message below is fixed and does not use the queue, so leftovers are cleared here for the
    // sake of later OpenSSL calls on this thread.
    ERR_clear_error();
    if (!ca) return Error::New("mtls: CA certificate is not a valid PEM");
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to the CA. Until it is given to the context it is still
    // owned here, hence the explicit free on failure, which also accepts null.
    if (store == nullptr || X509_STORE_add_cert(store, ca.get()) != 1) {
      X509_STORE_free(store);
      return Error::New("mtls: CA certificate is not a valid PEM");
    }
    SSL_CTX_set_cert_store(c, store);  // takes the store; the default paths are never loaded
    // These names only tell a client which CA is expected; verification relies on the store. That
    // is why failing to allocate the list is not an error. The context takes ownership of it.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (names != nullptr) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
      SSL_CTX_set_client_CA_list(c, names);
    }
  }
  // SSL_VERIFY_PEER alone would ask for a certificate but let a client without one continue; the
  // second flag makes the handshake fail in that case.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The client's certificate must be fit for client use, so the server leaf, limited to
  // serverAuth, is refused in that role although the same CA signed it.
  SSL_CTX_set_purpose(c, X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_alpn_select_cb(
      c,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        // ALPN's wire form puts a length byte before each name, here 2 and then "h2". The selected
        // pointer may point into this array after the callback returns, so it is static.
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kH2, sizeof(kH2), in, inlen) !=
            OPENSSL_NPN_NEGOTIATED) {
          // Without a shared protocol the handshake goes on with no ALPN answer instead of being
          // aborted.
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

Result<GrpcClientCredentials> GetGrpcClientCredentials() {
  TVX_ASSIGN_OR_RETURN(auto bundle, EnsureLocalMTLSBundle());
  return GrpcClientCredentials{bundle->ca_certificate, bundle->client_certificate,
                               bundle->client_private_key};
}

// The ordered variant keeps the keys in the order they are assigned. The text contains the
// client's private key in the clear.
Result<std::string> GetGrpcClientCredentialsJSON() {
  TVX_ASSIGN_OR_RETURN(auto credentials, GetGrpcClientCredentials());
  nlohmann::ordered_json json;
  json["ca_certificate"] = credentials.ca_certificate;
  json["client_certificate"] = credentials.client_certificate;
  json["client_private_key"] = credentials.client_private_key;
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an error result.
    return json.dump();
  } catch (const std::exception& e) {
    return Error::New(std::string("mtls: marshal client credentials: ") + e.what());
  }
}

// Makes a self-signed RSA-2048 certificate with serial 1, valid for 365 days from now and fit for
// both server and client use. It is unrelated to the bridge bundle and is not cached: each call
// gives a new key.
Result<CertificatePair> GenerateCertificatePair() {
  KeyPtr key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return Error::New("failed to generate private key: " + OpenSSLError().message());
  auto now = std::chrono::system_clock::now();
  Template t{"QuarnVPN, Inc.",
             "QuarnVPN",
             now,
             std::chrono::system_clock::now() + std::chrono::hours(24 * 365),
             "critical,digitalSignature,keyEncipherment",
             "serverAuth,clientAuth",
             "critical,CA:TRUE",
             ""};
  auto cert = Issue(t, key.get(), nullptr, key.get(), true);
  if (!cert.ok()) return Error::New("failed to create certificate: " + cert.error().message());
  TVX_ASSIGN_OR_RETURN(auto cert_pem, CertPEM(cert->get()));
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // Writes the traditional RSA key format, unlike PKCS8PEM, and without encryption. The RSA
  // pointer is borrowed from the key and must not be freed.
  if (!bio || PEM_write_bio_RSAPrivateKey(bio.get(), EVP_PKEY_get0_RSA(key.get()), nullptr,
                                          nullptr, 0, nullptr, nullptr) != 1) {
    return Error::New("failed to create certificate: " + OpenSSLError().message());
  }
  return CertificatePair{std::move(cert_pem), BioText(bio.get())};
}

namespace {

// Only ENOENT counts as absent. A path that cannot be examined, for example for lack of
// permission, is reported as existing.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Replaces the file's content. The mode, reduced by the umask, applies only when open creates the
// file; an existing file keeps its permissions.
Status WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromCode(std::error_code(errno, std::generic_category()), "open " + path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the error is built.
      int err = errno;
      ::close(fd);
      return Error::FromCode(std::error_code(err, std::generic_category()), "write " + path);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return tarvex::Ok();
}

}  // namespace

Status GenerateCertificateFile(const std::string& cert_path, const std::string& key_path,
                               bool keep_existing) {
  // Both files must exist to be kept. If one is missing both are written anew, because a
  // certificate is of use only with its own key.
  if (keep_existing && FileExists(cert_path) && FileExists(key_path)) return tarvex::Ok();
  std::error_code ec;
  // The directory is relative to the working directory and does not depend on the two paths; a
  // path elsewhere needs a parent that already exists. An existing directory is no error.
  std::filesystem::create_directories("data/cert", ec);
  if (ec) return Error::FromCode(ec, "mkdir data/cert: " + ec.message());
  ::chmod("data/cert", 0744);
  TVX_ASSIGN_OR_RETURN(auto pair, GenerateCertificatePair());
  TVX_RETURN_IF_ERROR(WriteFile(cert_path, pair.certificate, 0644));
  TVX_RETURN_IF_ERROR(WriteFile(key_path, pair.private_key, 0600));
  // Needed when the key file was already there, since open leaves its old permissions in place.
  if (::chmod(key_path.c_str(), 0600) != 0) {
    return Error::FromCode(std::error_code(errno, std::generic_category()), "chmod " + key_path);
  }
  return tarvex::Ok();
}

bool IsPortInUse(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // With address reuse, old connections still in TIME_WAIT do not make a free port look busy.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool busy = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
              ::listen(fd, 1) != 0;
  ::close(fd);
  return busy;
}

}  // namespace core::v2::qcore
