/*
 * Implements the whole router interface for tests, with answers a test can set for what rules ask
 * and fixed answers for the rest. A test fills the public fields, then hands the router to the
 * code under test, which looks up rule sets and outbounds by tag or takes the default outbound.
 * That outbound connects to loopback at the requested port, so downloads reach a local server,
 * while `BaseFolder` sends relative file names to the test's folder. The fields have no lock, so
 * they are set before other threads use the router.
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
#include "tarvex/log/file_service.h"

namespace tarvex::route::ruleset::testing {

namespace asio = boost::asio;

// Resolves relative paths against `base`.
class BaseFolder final : public log::FileService {
 public:
  explicit BaseFolder(std::string base) : base_(std::move(base)) {}
  std::string ResolvePath(std::string_view path) const override {
    // The empty check comes first because `path[0]` must not be read on an empty view. "geo.db"
    // under base "/tmp/t" gives "/tmp/t/geo.db".
    if (!path.empty() && path[0] == '/') return std::string(path);
    return base_ + "/" + std::string(path);
  }
  // Hands an open descriptor to the caller, who has to close it. The error names the resolved
  // path, which shows the folder that was really searched.
  Result<int> OpenFile(std::string_view path, int flags, mode_t mode) const override {
    std::string resolved = ResolvePath(path);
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
  // The destination is taken by value, so the coroutine has its own copy when it resumes after a
  // wait.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination destination) override {
    // Raised before the connection is tried, so failed dials count as well.
    ++dials;
    auto executor = co_await asio::this_coro::executor;
    auto conn = co_await adapter::DialTcp(executor,
                                          Destination(IPAddr::V4(127, 0, 0, 1), destination.port));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(*conn);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    // The body of an `awaitable` runs only once it is awaited, so the error appears there and not
    // at the call.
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
  // Atomic, since a test may read it while dials run on other threads.
  std::atomic<int> dials{0};

 private:
  std::string tag_;
};

class TestRouter final : public adapter::Router {
 public:
  // The transparent comparison lets the lookups below search by `string_view` without making a
  // string.
  std::map<std::string, std::shared_ptr<adapter::RuleSet>, std::less<>> rule_sets;
  std::map<std::string, std::shared_ptr<adapter::Outbound>, std::less<>> outbounds;
  // Kept apart from `outbounds`: an outbound set here is not found by its tag unless it is also
  // put into that map.
  std::shared_ptr<adapter::Outbound> default_outbound;
  // This pointer and `clash_server` are null until a test sets them, and the getters return them
  // as they are.
  std::shared_ptr<geoip::Reader> geoip_reader;
  std::shared_ptr<adapter::ClashServer> clash_server;
  adapter::WIFIState wifi;

  // ConnectionRouter implementation.
  asio::awaitable<Status> RouteConnection(Context, adapter::StreamPtr,
                                          adapter::InboundContext) override {
    // Traffic is not routed here: both connection methods fail when awaited and leave the stream
    // unused.
    co_return Error::New("unsupported");
  }
  asio::awaitable<Status> RoutePacketConnection(Context, adapter::PacketConnPtr,
                                                adapter::InboundContext) override {
    co_return Error::New("unsupported");
  }

  // Router implementation: what rules use.
  std::shared_ptr<adapter::ClashServer> ClashServer() override { return clash_server; }
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return geoip_reader; }
  // There is no geosite data behind this router, so each code fails with an error that names it.
  Result<std::shared_ptr<adapter::Rule>> LoadGeosite(std::string_view code) override {
    return Error::New("code " + std::string(code) + " not exists!");
  }
  // An unknown tag gives a null pointer and not an error, so the caller has to check it.
  std::shared_ptr<adapter::RuleSet> RuleSet(std::string_view tag) override {
    auto it = rule_sets.find(tag);
    return it == rule_sets.end() ? nullptr : it->second;
  }
  adapter::WIFIState WIFIState() override { return wifi; }

  // Router implementation: the rest.
  bool AutoDetectInterface() override { return false; }
  // An empty function: test it before calling, since there is no socket hook to run.
  adapter::SocketControlFunc AutoDetectInterfaceFunc() override { return nullptr; }
  uint32_t AutoRedirectOutputMark() override { return 0; }
  // Does nothing and reports success, like the other life-cycle methods here; the rule sets in the
  // map are not cleaned up, so a test does that itself.
  Status Cleanup() override { return Ok(); }
  void ClearDNSCache() override {}
  Status Close() override { return Ok(); }
  std::string DefaultInterface() override { return ""; }
  uint32_t DefaultMark() override { return 0; }
  // The same outbound serves each network name. Without one the caller gets an error, so a success
  // means the pointer is not null.
  Result<std::shared_ptr<adapter::Outbound>> DefaultOutbound(std::string_view) override {
    if (!default_outbound) return Error::New("missing default outbound");
    return default_outbound;
  }
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context,
                                                           adapter::DNSMessagePtr) override {
    co_return Error::New("unsupported");
  }
  std::shared_ptr<adapter::FakeIPStore> FakeIPStore() override { return nullptr; }
  std::shared_ptr<adapter::InterfaceFinder> InterfaceFinder() override { return nullptr; }
  std::shared_ptr<adapter::DefaultInterfaceMonitor> InterfaceMonitor() override { return nullptr; }
  // Name lookups fail, which does not disturb `LoopbackOutbound`, as it dials without resolving
  // the host.
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return Error::New("unsupported");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context, std::string) override {
    co_return Error::New("unsupported");
  }
  bool NeedWIFIState() override { return false; }
  std::shared_ptr<adapter::NetworkUpdateMonitor> NetworkMonitor() override { return nullptr; }
  std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) override {
    auto it = outbounds.find(tag);
    return it == outbounds.end() ? nullptr : it->second;
  }
  // Stays empty even when the `outbounds` map is filled; only the lookup by tag reads that map.
  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override { return {}; }
  std::shared_ptr<adapter::PackageManager> PackageManager() override { return nullptr; }
  Status PostStart() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  Status RegisterAutoRedirectOutputMark(uint32_t) override { return Ok(); }
  Status ResetNetwork() override { return Ok(); }
  std::vector<std::shared_ptr<adapter::Rule>> Rules() override { return {}; }
  // Replaces the server that `ClashServer` returns; passing null clears it.
  void SetClashServer(std::shared_ptr<adapter::ClashServer> server) override {
    clash_server = std::move(server);
  }
  // The argument is dropped, so `V2RayServer` keeps returning null after this call.
  void SetV2RayServer(std::shared_ptr<adapter::V2RayServer>) override {}
  std::vector<std::shared_ptr<adapter::Outbound>> SortedOutboundsByDependenciesKelvane() override {
    return {};
  }
  Status Start() override { return Ok(); }
  Status UpdateInterfaces() override { return Ok(); }
  std::shared_ptr<adapter::V2RayServer> V2RayServer() override { return nullptr; }
};

}  // namespace tarvex::route::ruleset::testing
