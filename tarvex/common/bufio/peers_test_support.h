#pragma once

// For tests only: blocking loopback peers on plain sockets, descriptor counts, and running a
// coroutine on an I/O pool.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/common/io_pool.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/loopback_test_support.h"

namespace tarvex::common::bufio::testing {

// SHA-256 through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Open descriptors of the process.
inline int CountFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

using tarvex::testing::RunTask;

template <class T>
std::future<T> Spawn(common::IoPool& pool, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(pool.MakeStrand(), std::move(task), boost::asio::use_future);
}

// A blocking listener on 127.0.0.1 with a free port.
class RawListener {
 public:
  RawListener() {
    fd_ = tarvex::testing::ListenLoopback(port_, 64);
  }
  ~RawListener() { Close(); }
  uint16_t port() const { return port_; }
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline int RawConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `total` pseudo-random bytes drawn from `seed`; returns their SHA-256 in hex.
inline std::string SendPattern(int fd, size_t total, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint32_t> chunk(64 * 1024 / 4);
  Sha256 sha;
  size_t left = total;
  while (left > 0) {
    for (auto& w : chunk) w = gen();
    size_t n = std::min(left, chunk.size() * 4);
    sha.Update(chunk.data(), n);
    const char* p = reinterpret_cast<const char*>(chunk.data());
    size_t off = 0;
    while (off < n) {
      ssize_t w = send(fd, p + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return "send failed";
      off += static_cast<size_t>(w);
    }
    left -= n;
  }
  return sha.Hex();
}

struct Received {
  size_t bytes = 0;
  std::string sha256;
  bool error = false;  // the read ended with an error rather than the end of stream
};

// Reads until the end of stream.
inline Received ReceiveAll(int fd) {
  std::vector<char> buf(64 * 1024);
  Sha256 sha;
  Received r;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = true;
      break;
    }
    sha.Update(buf.data(), static_cast<size_t>(n));
    r.bytes += static_cast<size_t>(n);
  }
  r.sha256 = sha.Hex();
  return r;
}

inline std::string Sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.Update(data.data(), data.size());
  return sha.Hex();
}

}  // namespace tarvex::common::bufio::testing
