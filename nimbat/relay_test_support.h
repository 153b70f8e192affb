#pragma once

// For the stacks' end-to-end tests: a handler that relays to servers on the namespace's
// loopback, and shell commands run from the test.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbat/stack.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"

namespace nimbat::testing {

namespace asio = boost::asio;
using tarvex::Destination;
using tarvex::Error;
using tarvex::Status;
using tarvex::adapter::ConnectionMetadata;

inline constexpr uint16_t kRefusedPort = 9999;

// Relays TCP to the HTTP server and each UDP flow's first query to dnsmasq; refuses
// `kRefusedPort` with an error.
class RelayHandler final : public Handler {
 public:
  RelayHandler(uint16_t http_port, uint16_t dns_port)
      : http_port_(http_port), dns_port_(dns_port) {}

  asio::awaitable<Status> NewConnection(tarvex::Context ctx, tarvex::adapter::StreamPtr conn,
                                        ConnectionMetadata metadata) override {
    Record(metadata);
    if (metadata.destination.port == kRefusedPort) co_return Error::New("refused by the test");
    auto upstream = co_await tarvex::adapter::DialTcp(
        conn->GetExecutor(), Destination(tarvex::IPAddr::V4(127, 0, 0, 1), http_port_));
    if (!upstream.ok()) co_return upstream.error();
    co_return co_await tarvex::common::bufio::CopyConn(ctx, conn, *upstream);
  }
  void NewError(const tarvex::Context&, const Error&) override {}
  asio::awaitable<Status> NewPacketConnection(tarvex::Context, tarvex::adapter::PacketConnPtr conn,
                                              ConnectionMetadata metadata) override {
    Record(metadata);
    auto upstream = tarvex::adapter::ListenUdp(conn->GetExecutor(),
                                               Destination(tarvex::IPAddr::V4(127, 0, 0, 1), 0));
    if (!upstream.ok()) co_return upstream.error();
    std::vector<uint8_t> buf(4096);
    auto query = co_await conn->ReadFrom(buf);
    if (!query.ok()) co_return query.error();
    Destination dns(tarvex::IPAddr::V4(127, 0, 0, 1), dns_port_);
    Status s = co_await (*upstream)->WriteTo({buf.data(), query->first}, dns);
    if (!s.ok()) co_return s;
    auto answer = co_await (*upstream)->ReadFrom(buf);
    if (!answer.ok()) co_return answer.error();
    s = co_await conn->WriteTo({buf.data(), answer->first}, query->second);
    (*upstream)->Close();
    conn->Close();
    co_return s;
  }

  std::vector<ConnectionMetadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Record(const ConnectionMetadata& metadata) {
    std::lock_guard lock(mu_);
    seen_.push_back(metadata);
  }
  const uint16_t http_port_, dns_port_;
  std::mutex mu_;
  std::vector<ConnectionMetadata> seen_;
};

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> RunCommand(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

inline std::string Sha256Of(const std::string& path) {
  auto [out, rc] = RunCommand("sha256sum " + path);
  return rc == 0 ? out.substr(0, 64) : "sha256sum failed";
}

// The files the tests download, in `dir`: "small.txt" (about 200 kB of text) and "big.bin"
// (100 MiB of random bytes from `seed`).
inline void WriteDownloads(const std::string& dir, uint64_t seed) {
  std::ofstream small(dir + "/small.txt");
  for (int i = 0; i < 20000; ++i) small << "line " << i << "\n";
  std::ofstream out(dir + "/big.bin", std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);
  for (int i = 0; i < 100; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
  }
}

}  // namespace nimbat::testing
