/*
 * Lets router tests run without a network: a test hands connections to the router, and the doubles
 * record what arrives in public vectors that it reads afterwards. Results, faults and replies are
 * set beforehand through public fields. Log lines end in a LineCollector, which is guarded by a
 * mutex; the outbound, inbound and packet connection have no lock, so tests look at them on the
 * same thread or when the coroutines have finished.
 */
#pragma once

// Test doubles for the router's tests: a log collector, an outbound and an inbound that record
// what they are handed, a rule that matches by domain, an in-memory packet connection with read
// deadlines, and helpers to run coroutines.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/log/factory.h"
#include "tarvex/route/router.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::route::testing {

namespace asio = boost::asio;

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;

// Keeps the log lines in memory. Lines returns a copy, so a test can walk it while logging goes
// on.
class LineCollector : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Logs {
  // Colors and timestamps are switched off so that lines compare as plain, repeatable text.
  Logs() {
    log::Formatter formatter;
    formatter.disable_colors = true;
    formatter.disable_timestamp = true;
    factory = log::NewDefaultFactory(Context(), formatter, collector, "", nullptr, false);
  }
  // The constructor body already passes it to the factory; its initializer runs before that body.
  std::shared_ptr<LineCollector> collector = std::make_shared<LineCollector>();
  std::shared_ptr<log::ObservableFactory> factory;
};

// Reads a stream to its end.
inline asio::awaitable<std::string> ReadToEnd(adapter::Stream& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    // Every error counts as the end, so a reset and a regular end of stream look the same to the
    // caller.
    if (!n.ok()) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// An outbound that records the connections it is handed. Streams are read to their end;
// packet connections have `packets_to_read` packets read (and `reply` written back to the
// first packet's source when not empty).
class TestOutbound : public adapter::Outbound {
 public:
  TestOutbound(std::string tag, std::vector<std::string> network = {"tcp", "udp"},
               std::vector<std::string> dependencies = {})
      : tag_(std::move(tag)),
        network_(std::move(network)),
        dependencies_(std::move(dependencies)) {}

  // Dialer implementation.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination) override {
    co_return Error::New("test outbound does not dial");
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("test outbound does not listen");
  }

  // Outbound implementation.
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    // Thrown before anything is recorded, so `seen` and `contexts` stay as they were.
    if (fault) throw std::runtime_error("outbound fault");
    contexts.push_back(ctx);
    seen.push_back(metadata);
    if (detach) {
      // Without a hand-off for this outbound the call goes on below as if `detach` were off.
      if (auto* hand_off = adapter::TakeRelayHandOff(ctx, static_cast<adapter::Outbound*>(this))) {
        // As a relay on a task of its own: this call returns, the test ends the relay.
        hand_off->Detach();
        // Holding a shared pointer keeps the hand-off alive after this coroutine ends; the stream
        // is neither read nor closed here.
        detached = hand_off->shared_from_this();
        co_return Ok();
      }
    }
    received.push_back(co_await ReadToEnd(*conn));
    conn->Close();
    co_return result;
  }
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override {
    if (fault) throw std::runtime_error("outbound fault");
    contexts.push_back(ctx);
    seen.push_back(metadata);
    uint8_t buf[2048];
    Destination first_source;
    for (int i = 0; i < packets_to_read; ++i) {
      auto p = co_await conn->ReadFrom(buf);
      // A read error, such as a passed deadline, ends the loop early but does not change `result`.
      if (!p.ok()) break;
      packets.emplace_back(std::string(reinterpret_cast<char*>(buf), p->first), p->second);
      // Later packets do not change where the reply goes: with packets from A and then B, it goes
      // to A.
      if (i == 0) first_source = p->second;
    }
    // Sent after the loop, so with `packets_to_read` at 3 the reply waits for three packets or a
    // read error. A failed write is ignored.
    if (!reply.empty()) (void)co_await conn->WriteTo(Bytes(reply), first_source);
    // Unlike the stream case, the connection is not closed here.
    co_return result;
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type; }

  std::string type = "test";
  bool fault = false;
  // Take a relay hand-off passed to this outbound and return at once, keeping it in `detached`.
  bool detach = false;
  std::shared_ptr<adapter::RelayHandOff> detached;
  // Set to an error, it makes the outbound fail in the ordinary way, where `fault` makes it throw.
  Status result;
  int packets_to_read = 1;
  std::string reply;
  std::vector<Context> contexts;
  std::vector<adapter::InboundContext> seen;
  std::vector<std::string> received;
  std::vector<std::pair<std::string, Destination>> packets;

 private:
  std::string tag_;
  std::vector<std::string> network_;
  std::vector<std::string> dependencies_;
};

// An injectable inbound that records what it is handed.
class TestInbound : public adapter::InjectableInbound {
 public:
  explicit TestInbound(std::string tag, std::vector<std::string> network = {"tcp", "udp"})
      : tag_(std::move(tag)), network_(std::move(network)) {}

  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "test"; }
  std::vector<std::string> Network() const override { return network_; }
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    // Nothing is read: the inbound notes the metadata and closes, which ends the flow for the
    // other side.
    seen.push_back(metadata);
    conn->Close();
    co_return result;
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override {
    seen.push_back(metadata);
    conn->Close();
    co_return result;
  }

  Status result;
  std::vector<adapter::InboundContext> seen;

 private:
  std::string tag_;
  std::vector<std::string> network_;
};

// A rule matching destinations or sniffed domains equal to `domain` ("" matches everything).
// A DNS side that counts its resets and whose close fails as given.
class StubDNSRouter : public adapter::DNSRouter {
 public:
  // The given status is returned by each Close, so a test can follow a DNS close error through the
  // router.
  explicit StubDNSRouter(Status close = Ok()) : close_(std::move(close)) {}
  Status Start(common::taskmonitor::Monitor&) override { return Ok(); }
  Status Close(common::taskmonitor::Monitor&) override { return close_; }
  void ResetNetwork() override { ++resets; }
  std::vector<std::shared_ptr<adapter::DNSRule>> Rules() override { return {}; }
  // Exchange and both lookups return an error without touching a network.
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context,
                                                           adapter::DNSMessagePtr) override {
    co_return Error::New("no exchange");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return Error::New("no lookup");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context, std::string) override {
    co_return Error::New("no lookup");
  }
  void ClearCache() override {}
  bool HasReverseMapping() const override { return false; }
  std::optional<std::string> ReverseLookup(const IPAddr&) override { return std::nullopt; }

  // Resets may come from several threads at once.
  std::atomic<int> resets{0};

 private:
  Status close_;
};

class DomainRule : public adapter::Rule {
 public:
  DomainRule(std::string domain, std::string outbound)
      : domain_(std::move(domain)), outbound_(std::move(outbound)) {}

  bool Match(adapter::InboundContext& metadata) override {
    return domain_.empty() || metadata.domain == domain_ || metadata.destination.fqdn == domain_;
  }
  std::string String() const override { return "domain=" + domain_; }
  Status Close() override { return close_result; }
  Status Start() override { return Ok(); }
  std::string Outbound() const override { return outbound_; }
  std::string Type() const override { return "default"; }
  Status UpdateGeosite() override { return Ok(); }

  // Set by a test to make the close of this rule fail.
  Status close_result;

 private:
  std::string domain_;
  std::string outbound_;
};

// An in-memory packet connection with read deadlines: `Push` queues a packet for `ReadFrom`;
// written packets are kept in `written`. Runs on one single-threaded io_context.
class TestPacketConn : public adapter::PacketConn {
 public:
  explicit TestPacketConn(adapter::Executor executor) : timer_(executor) {}

  // Cancelling the timer wakes a waiting ReadFrom, which then goes round its loop and finds the
  // packet.
  void Push(std::string data, Destination destination) {
    queue_.emplace_back(std::move(data), std::move(destination));
    timer_.cancel();
  }

  adapter::Executor GetExecutor() override { return timer_.get_executor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    for (;;) {
      // The order of the tests matters: after a close, queued packets are no longer delivered,
      // while a queued packet still comes out when the deadline has passed.
      if (closed_) co_return adapter::ErrClosed();
      if (!queue_.empty()) {
        auto [data, destination] = std::move(queue_.front());
        queue_.pop_front();
        // As with a datagram, what does not fit is lost: 5 bytes read into a buffer of 3 return 3,
        // and the other 2 are dropped with the packet.
        size_t n = std::min(buf.size(), data.size());
        std::copy_n(data.begin(), n, buf.begin());
        co_return std::pair<size_t, Destination>(n, destination);
      }
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        co_return adapter::ErrTimeout();
      }
      // Without a deadline the hour is just a long sleep; when it runs out the loop starts
      // another.
      timer_.expires_at(deadline_ ? *deadline_
                                  : std::chrono::steady_clock::now() + std::chrono::hours(1));
      boost::system::error_code ec;
      // Cancellation lands in `ec` instead of an exception. The code is not looked at, because the
      // loop checks the state anew whatever ended the wait.
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    written.emplace_back(std::string(reinterpret_cast<const char*>(packet.data()), packet.size()),
                         dest);
    co_return Ok();
  }
  void Close() override {
    closed_ = true;
    timer_.cancel();
  }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    // Plays a connection without deadline support: the call is refused and the old deadline stays.
    if (!keeps_deadlines) return false;
    deadline_ = deadline;
    // A waiting read must go round again to see the new deadline; otherwise it would sleep until
    // the old one, or up to an hour.
    timer_.cancel();
    return true;
  }
  bool closed() const { return closed_; }

  std::vector<std::pair<std::string, Destination>> written;
  bool keeps_deadlines = true;

 private:
  asio::steady_timer timer_;
  std::deque<std::pair<std::string, Destination>> queue_;
  adapter::Deadline deadline_;
  bool closed_ = false;
};

}  // namespace tarvex::route::testing
