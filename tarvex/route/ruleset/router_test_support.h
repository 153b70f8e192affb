/*
 * Lets a rule set run in a test without the engine, with connections and relative file names kept
 * on the local machine. A test puts a `LoopbackOutbound` into the router's `default_outbound`;
 * code that asks the router for its outbound and dials through it then reaches a loopback server,
 * even for a made-up host name. `BaseFolder` is registered as the file service and places relative
 * paths in the test's folder. The router's public fields are read without a lock, so fill them
 * before the code under test starts.
 */
#pragma once

// Test doubles of the rule-set and geo-data tests: a router whose outbounds are settable, an
// outbound that dials every address on loopback, and a file service over a base folder.

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/log/file_service.h"

namespace tarvex::route::ruleset::testing {

namespace asio = boost::asio;

// Resolves relative paths against `base`.
class BaseFolder final : public log::FileService {
 public:
  explicit BaseFolder(std::string base) : base_(std::move(base)) {}
  std::string ResolvePath(std::string_view path) const override {
    // With base "/tmp/t", "a.json" becomes "/tmp/t/a.json"; an absolute path passes unchanged, and
    // an empty one gives the base followed by a slash.
    if (!path.empty() && path[0] == '/') return std::string(path);
    return base_ + "/" + std::string(path);
  }
  Result<int> OpenFile(std::string_view path, int flags, mode_t mode) const override {
    std::string resolved = ResolvePath(path);
    // `O_CLOEXEC` is added whatever the caller's flags, so programs started by the test do not
    // inherit the descriptor. The caller owns the result and closes it.
    int fd = ::open(resolved.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Error::New("open " + resolved + ": " + std::strerror(errno));
    return fd;
  }

 private:
  std::string base_;
};

// Dials 127.0.0.1 at the destination's port, whatever the host.
class LoopbackOutbound final : public adapter::Outbound {
 public:
  explicit LoopbackOutbound(std::string tag = "direct") : tag_(std::move(tag)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination destination) override {
    ++dials;
    auto executor = co_await asio::this_coro::executor;
    // Only the port of `destination` is used: `rules.test:8080` connects to port 8080 on loopback
    // with no name lookup.
    auto conn = co_await adapter::DialTcp(executor,
                                          Destination(IPAddr::V4(127, 0, 0, 1), destination.port));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(*conn);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("unused");
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr,
                                        adapter::InboundContext) override {
    co_return Error::New("unused");
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr,
                                              adapter::InboundContext) override {
    co_return Error::New("unused");
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "direct"; }
  // Counts attempts, not connections, since it goes up before the dial. Atomic, because the
  // coroutine may run on another thread than the test that reads it.
  std::atomic<int> dials{0};

 private:
  std::string tag_;
};

// The engine's test router, with what rule sets use of it: other rule sets, outbounds for
// downloads, GeoIP, WIFI state and the control-API server.
class TestRouter final : public common::dialer::testing::FakeRouter {
 public:
  // `std::less<>` lets `find` take the `string_view` tag without building a string.
  std::map<std::string, std::shared_ptr<adapter::RuleSet>, std::less<>> rule_sets;
  std::shared_ptr<adapter::Outbound> default_outbound;
  std::shared_ptr<common::geoip::Reader> geoip_reader;
  std::shared_ptr<adapter::ClashServer> clash_server;
  adapter::WIFIState wifi;

  std::shared_ptr<adapter::ClashServer> ClashServer() override { return clash_server; }
  void SetClashServer(std::shared_ptr<adapter::ClashServer> server) override {
    clash_server = std::move(server);
  }
  std::shared_ptr<common::geoip::Reader> GeoIPReader() override { return geoip_reader; }
  Result<std::shared_ptr<adapter::Rule>> LoadGeosite(std::string_view code) override {
    return Error::New("code " + std::string(code) + " not exists!");
  }
  std::shared_ptr<adapter::RuleSet> RuleSet(std::string_view tag) override {
    auto it = rule_sets.find(tag);
    return it == rule_sets.end() ? nullptr : it->second;
  }
  adapter::WIFIState WIFIState() override { return wifi; }
  // The network argument is ignored. An unset outbound gives an error, not a null pointer, so a
  // caller only has to check the result.
  Result<std::shared_ptr<adapter::Outbound>> DefaultOutbound(std::string_view) override {
    if (!default_outbound) return Error::New("missing default outbound");
    return default_outbound;
  }
};

}  // namespace tarvex::route::ruleset::testing
