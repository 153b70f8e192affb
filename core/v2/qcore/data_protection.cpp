/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a per-user key kept in a file.
 * ProtectProxyData does both directions and gets the key from LoadKey, which asks KeyPath for the
 * location and lets ReadKey vet an existing file. Only encryption may create a missing key;
 * decryption fails instead, since a new key could not open old data. The path override is the one
 * piece of shared state, guarded by a mutex.
 */
#include "core/v2/qcore/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace core::v2::qcore {
namespace {

using tarvex::Error;
using tarvex::Result;

// Protected data is laid out as magic, nonce, ciphertext, tag, so 10 bytes of input become 4 + 12
// + 10 + 16 = 42.
constexpr std::string_view kMagic = "QDP1";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::mutex& PathMu() {
  static std::mutex mu;
  return mu;
}
std::string& PathOverride() {
  static std::string path;
  return path;
}

Result<std::string> KeyPath() {
  {
    std::lock_guard lock(PathMu());
    if (!PathOverride().empty()) return PathOverride();
  }
  return DefaultDataProtectionKeyPath();
}

// Reads errno when called, so nothing that may change it can come between the failing call and
// this one.
Error Errno(const std::string& what) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), what);
}

// Reads the key of an existing file; the file must be the user's own, regular and private.
Result<std::array<unsigned char, kKeySize>> ReadKey(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno("data-protection key");
  // Checked on the open descriptor, so the file tested is the file read. Mode 0600 & 077 is 0 and
  // passes; 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error::New("data-protection key file is not owner-only");
  }
  std::array<unsigned char, kKeySize> key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New("data-protection key file is damaged");
    got += static_cast<size_t>(n);
  }
  // Only end of file gives 0 here, so a 33rd byte or a read error rejects the key.
  char extra;
  if (::read(fd, &extra, 1) != 0) return Error::New("data-protection key file is damaged");
  return key;
}

// Closes on every return path; a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The user's key; made when `create` and there is none yet.
Result<std::array<unsigned char, kKeySize>> LoadKey(bool create) {
  TVX_ASSIGN_OR_RETURN(std::string path, KeyPath());
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd >= 0) return ReadKey(f.fd);
  // Only a missing file leads on to creation. A symlink (refused by O_NOFOLLOW) or a permission
  // error is returned, so an existing key is not replaced.
  if (errno != ENOENT || !create) return Errno("data-protection key");

  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::FromCode(ec, "data-protection key folder");
    ::chmod(folder.c_str(), 0700);
  }
  std::array<unsigned char, kKeySize> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Error::New("data-protection key: no random bytes");
  }
  // A temporary file renamed into place only if no key exists yet, so that a racing process
  // and this one end with the same key.
  std::string temp = path + ".tmp." + std::to_string(::getpid());
  Fd w{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (w.fd < 0) return Errno("data-protection key");
  // Flushed before the link below, so the final name does not appear ahead of the key bytes.
  bool written = ::write(w.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(w.fd) == 0;
  ::close(w.fd);
  // Keeps the destructor from closing a number that another thread may have been given since.
  w.fd = -1;
  // link() fails with EEXIST when the name is taken, where rename() would replace the other
  // process's key.
  if (!written || ::link(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    // The other process won: its key is read and this one dropped. Passing false rules out another
    // creation attempt.
    if (written && saved == EEXIST) return LoadKey(false);
    errno = saved;
    return Errno("data-protection key");
  }
  ::unlink(temp.c_str());
  return key;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Relative values are skipped: with XDG_CONFIG_HOME "conf" and HOME "/home/u" the result lies
// under /home/u/.config.
Result<std::string> DefaultDataProtectionKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quarnvpn/data-protection.key";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.config/quarnvpn/data-protection.key";
  }
  return Error::New("no configuration folder for the data-protection key");
}

// An empty path restores the default. The key is not cached, so the next call already uses the new
// path.
void SetDataProtectionKeyPath(std::string path) {
  std::lock_guard lock(PathMu());
  PathOverride() = std::move(path);
}

Result<std::string> ProtectProxyData(std::string_view data, bool unprotect) {
  if (data.empty()) return Error::New("empty recovery journal");
  // The minimum is 4 + 12 + 16 = 32 bytes, which keeps the body_size subtraction below from
  // wrapping.
  if (unprotect && (data.size() < kMagic.size() + kNonceSize + kTagSize ||
                    data.substr(0, kMagic.size()) != kMagic)) {
    return Error::New("protected data is damaged");
  }
  TVX_ASSIGN_OR_RETURN(auto key, LoadKey(!unprotect));
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("data protection: no cipher context");
  int len = 0;
  if (!unprotect) {
    std::string out(kMagic);
    out.resize(kMagic.size() + kNonceSize + data.size() + kTagSize);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
    auto* body = nonce + kNonceSize;
    // GCM needs a fresh nonce for each message under one key, so equal inputs give different
    // outputs.
    if (RAND_bytes(nonce, kNonceSize) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + data.size()) != 1) {
      return Error::New("data protection failed");
    }
    return out;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(data.data() + kMagic.size());
  const auto* body = nonce + kNonceSize;
  size_t body_size = data.size() - kMagic.size() - kNonceSize - kTagSize;
  std::string out(body_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  std::array<unsigned char, kTagSize> tag{};
  std::copy(body + body_size, body + body_size + kTagSize, tag.begin());
  // The tag is verified only in the final call, so the plaintext already in `out` must not be
  // returned before that succeeds.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
    return Error::New("protected data is damaged or not this user's");
  }
  return out;
}

}  // namespace core::v2::qcore
