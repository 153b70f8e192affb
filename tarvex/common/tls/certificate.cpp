/*
 * Turns PEM text into an owned certificate pair and, in the other direction, builds a self-signed
 * certificate and encodes it as PEM. `GenerateCertificate` joins the two: it makes the key and
 * certificate, writes them out and parses them back, so a generated pair passes the same key check
 * as a configured one. OpenSSL objects are reference counted, and much of the care below is about
 * who owns which reference on each exit. Failed steps return an `Error` and release what they had
 * created.
 */
#include "tarvex/common/tls/certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "tarvex/common/tls/internal/certs.h"
#include "tarvex/common/tls/internal/openssl.h"

namespace tarvex::common::tls {

namespace {

using internal::TakeOpenSSLError;

// Never prompts for a passphrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return 0; }

// `data` points into the BIO's own buffer, so the text is copied out and stays valid after the BIO
// is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// `value` is read in OpenSSL's extension syntax, where commas separate items, so it suits fixed
// strings and not names from outside. `X509_add_ext` stores a copy, which is why `ext` is freed on
// success as well as on failure.
Status AddExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  if (ext == nullptr) return TakeOpenSSLError("certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return TakeOpenSSLError("certificate extension");
  return Ok();
}

}  // namespace

// Takes over one reference to each object; a caller that keeps using a certificate must take its
// own first.
CertificatePair::CertificatePair(X509* leaf, stack_st_X509* chain, EVP_PKEY* key)
    : leaf_(leaf), chain_(chain != nullptr ? chain : sk_X509_new_null()), key_(key) {}

CertificatePair::~CertificatePair() {
  X509_free(leaf_);
  // Drops one reference for every certificate in the stack and then frees the stack itself.
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

Result<CertificatePairPtr> ParseX509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto certs = internal::ParsePEMCertificates(cert_pem);
  if (certs.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (bio == nullptr) return TakeOpenSSLError("tls: read key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassphrase, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    // The OpenSSL error queue belongs to the thread and outlives this call. Left there, the
    // entries could be taken for the failure of a later, unrelated operation.
    ERR_clear_error();
    if (key_pem.find("-----BEGIN") == std::string_view::npos) {
      return Error::New("tls: failed to find any PEM data in key input");
    }
    return Error::New("tls: failed to parse private key");
  }
  X509* leaf = certs[0].get();
  // Compares the public half of the key with the one in the leaf. The key is still a raw pointer
  // here, so this exit frees it by hand; `certs` releases its certificates by itself.
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return Error::New("tls: private key does not match public key");
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) {
    // Pushing stores the bare pointer without taking a reference. The extra one keeps the
    // certificate alive when `certs` goes out of scope.
    X509_up_ref(certs[i].get());
    sk_X509_push(chain, certs[i].get());
  }
  // The leaf needs an extra reference for the same reason; the key does not, since the PEM reader
  // already returned one that belongs to this function.
  X509_up_ref(leaf);
  return CertificatePairPtr(std::make_shared<CertificatePair>(leaf, chain, key));
}

namespace internal {

Result<KeyPtr> NewRSAKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return TakeOpenSSLError("generate RSA key");
  return KeyPtr(key, EVP_PKEY_free);
}

Result<X509Ptr> SelfSigned(EVP_PKEY* key, std::string_view server_name,
                           std::chrono::system_clock::time_point now,
                           std::chrono::system_clock::time_point expiry) {
  X509Ptr cert(X509_new(), X509_free);
  if (!cert) return TakeOpenSSLError("create certificate");
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) {
    return TakeOpenSSLError("generate serial number");
  }
  // Reads the 16 bytes as an unsigned big-endian number, so the serial is not negative even when
  // the top bit is set.
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  bool serial_ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  if (!serial_ok) return TakeOpenSSLError("set serial number");

  // The hour of backdating lets a peer whose clock runs a little behind accept the certificate.
  // Made at 12:00 by `GenerateCertificate`, it is valid from 11:00 to 13:00.
  auto not_before = std::chrono::system_clock::to_time_t(now - std::chrono::hours(1));
  auto not_after = std::chrono::system_clock::to_time_t(expiry);
  if (ASN1_TIME_set(X509_getm_notBefore(x), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), not_after) == nullptr) {
    return TakeOpenSSLError("set validity");
  }

  // The name comes from a client's hello: set as raw UTF8String, never parsed as text.
  X509_NAME* subject = X509_get_subject_name(x);
  // The length is passed along because the view need not end in a zero byte. Using the subject as
  // issuer too is what makes the certificate self-issued.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(server_name.data()),
                                 static_cast<int>(server_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(x, subject) != 1) {
    return TakeOpenSSLError("set subject");
  }
  if (X509_set_pubkey(x, key) != 1) return TakeOpenSSLError("set public key");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject. The extensions must be in place before signing,
  // because the signature covers them.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  TVX_RETURN_IF_ERROR(
      AddExtension(x, &v3, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  TVX_RETURN_IF_ERROR(AddExtension(x, &v3, NID_ext_key_usage, "serverAuth"));
  TVX_RETURN_IF_ERROR(AddExtension(x, &v3, NID_basic_constraints, "critical,CA:FALSE"));

  // Built as a structure because text syntax would split the name: `a,DNS:b` would give two
  // entries instead of one odd name.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  bool san_ok = names != nullptr && dns != nullptr && ia5 != nullptr &&
                ASN1_STRING_set(ia5, server_name.data(), static_cast<int>(server_name.size())) == 1;
  if (san_ok) {
    // Ownership moves inwards step by step: `dns` takes `ia5`, then `names` takes `dns`. Each
    // pointer is cleared once it has been handed over, so the shared cleanup below frees
    // everything exactly once, whichever step failed.
    GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
    ia5 = nullptr;
    san_ok = sk_GENERAL_NAME_push(names, dns) > 0;
    if (san_ok) dns = nullptr;
  }
  if (san_ok)
    san_ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(dns);
  GENERAL_NAMES_free(names);
  if (!san_ok) return TakeOpenSSLError("set subject alternative name");

  // Returns the signature's length on success, hence the test against zero and not against 1.
  // Nothing in the certificate may change after this.
  if (X509_sign(x, key, EVP_sha256()) <= 0) return TakeOpenSSLError("sign certificate");
  return cert;
}

}  // namespace internal

Result<std::pair<std::string, std::string>> GenerateKeyPair(
    const TimeService* time, std::string_view server_name,
    std::chrono::system_clock::time_point expiry) {
  auto now = time != nullptr ? time->Now() : std::chrono::system_clock::now();
  TVX_ASSIGN_OR_RETURN(auto key, internal::NewRSAKey());
  TVX_ASSIGN_OR_RETURN(auto cert, internal::SelfSigned(key.get(), server_name, now, expiry));

  // The memory BIOs are freed when the function returns, after `BioText` has copied their
  // contents.
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return TakeOpenSSLError("encode key pair");
  }
  return std::make_pair(BioText(key_bio.get()), BioText(cert_bio.get()));
}

Result<CertificatePairPtr> GenerateCertificate(const TimeService* time,
                                               std::string_view server_name) {
  auto now = time != nullptr ? time->Now() : std::chrono::system_clock::now();
  TVX_ASSIGN_OR_RETURN(auto pem, GenerateKeyPair(time, server_name, now + std::chrono::hours(1)));
  // The generated pair holds the key first, while the parser takes the certificate first, so the
  // two are swapped.
  return ParseX509KeyPair(pem.second, pem.first);
}

}  // namespace tarvex::common::tls
