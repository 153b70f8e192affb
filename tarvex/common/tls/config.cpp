/*
 * Small helpers for TLS configurations: the current time for a context, version text to wire
 * number, random letter case, and the search down a stream stack for a TLS layer. They do not call
 * one another.
 */
#include "tarvex/common/tls/config.h"

#include <cerrno>
#include <random>
#include <system_error>

#include "tarvex/common/errors.h"
#include "tarvex/common/service_registry.h"

namespace tarvex::common::tls {

std::chrono::system_clock::time_point NowFromContext(const Context& ctx) {
  if (auto time = ServiceFromContext<TimeService>(ctx)) return time->Now();
  return std::chrono::system_clock::now();
}

Result<uint16_t> ParseTLSVersion(std::string_view text) {
  if (text == "1.0") return uint16_t{0x0301};
  if (text == "1.1") return uint16_t{0x0302};
  if (text == "1.2") return uint16_t{0x0303};
  if (text == "1.3") return uint16_t{0x0304};
  return Error::New("unknown tls version:" + std::string(text));
}

std::string RandomizeCase(std::string_view text) {
  // One generator per thread, seeded on that thread's first call, so callers on several threads
  // need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::string out(text);
  for (char& c : out) {
    bool lower = c >= 'a' && c <= 'z';
    bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) continue;
    if (std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
      if (upper) c = static_cast<char>(c - 'A' + 'a');
    } else if (lower) {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

Conn* FindConn(adapter::Stream* stream) {
  // `stream` itself is tested first, so with TLS inside TLS the outermost layer is returned.
  for (; stream != nullptr; stream = stream->Lower()) {
    if (auto* conn = dynamic_cast<Conn*>(stream)) return conn;
  }
  return nullptr;
}

}  // namespace tarvex::common::tls
