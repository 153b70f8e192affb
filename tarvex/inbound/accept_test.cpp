// Where accepted connections run: each on one loop of the engine's pool, with the server side
// it dials and its relay on the same loop, and new connections spread over the loops; and
// what taking a connection costs in calls to the kernel.

#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "tarvex/inbound/internal/inbound_test_support.h"
#include "tarvex/inbound/internal/sockets.h"

// Calls per descriptor to the socket functions an accepted connection may cost, counted from
// the moment accept returned it. The functions below stand in front of the system's for this
// test binary.
namespace socket_calls {

std::mutex mu;
std::map<int, int> since_accept;  // guarded by mu

void Count(int fd) {
  std::lock_guard lock(mu);
  auto it = since_accept.find(fd);
  if (it != since_accept.end()) ++it->second;
}

void Accepted(int fd) {
  if (fd < 0) return;
  std::lock_guard lock(mu);
  since_accept[fd] = 0;
}

int CallsOn(int fd) {
  std::lock_guard lock(mu);
  auto it = since_accept.find(fd);
  return it == since_accept.end() ? -1 : it->second;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace socket_calls

extern "C" {

int getsockname(int fd, sockaddr* addr, socklen_t* len) {
  static auto next = socket_calls::Next<int (*)(int, sockaddr*, socklen_t*)>("getsockname");
  socket_calls::Count(fd);
  return next(fd, addr, len);
}

int getpeername(int fd, sockaddr* addr, socklen_t* len) {
  static auto next = socket_calls::Next<int (*)(int, sockaddr*, socklen_t*)>("getpeername");
  socket_calls::Count(fd);
  return next(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  static auto next =
      socket_calls::Next<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
  socket_calls::Count(fd);
  return next(fd, level, name, value, len);
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
  static auto next = socket_calls::Next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  int peer = next(fd, addr, len);
  socket_calls::Accepted(peer);
  return peer;
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static auto next = socket_calls::Next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  int peer = next(fd, addr, len, flags);
  socket_calls::Accepted(peer);
  return peer;
}

}  // extern "C"

namespace tarvex::inbound {
namespace {

using namespace testing;  // NOLINT(build/namespaces)
using namespace std::chrono_literals;

// What routers saw of their connections, for the test thread to wait for.
template <class Seen>
class Recorded {
 public:
  void Add(Seen seen) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    cv_.notify_all();
  }
  std::vector<Seen> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

const void* LoopOf(const adapter::Executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Dials the echo server from the connection's coroutine, relays, and records on which loop
// the accepted socket, the dialed socket and the coroutine after the dial were.
class LoopRecordingRouter : public common::dialer::testing::FakeRouter {
 public:
  struct Seen {
    const void* accepted = nullptr;
    const void* dialed = nullptr;
    std::thread::id before, after;
  };

  Destination echo;

  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext) override {
    Seen seen;
    seen.accepted = LoopOf(conn->GetExecutor());
    seen.before = std::this_thread::get_id();
    auto remote = co_await adapter::DialTcp(co_await asio::this_coro::executor, echo);
    if (!remote.ok()) co_return remote.error();
    seen.dialed = LoopOf((*remote)->GetExecutor());
    uint8_t greeting[5];
    auto n = co_await (*remote)->ReadSome(greeting);
    if (!n.ok()) co_return n.error();
    seen.after = std::this_thread::get_id();
    recorded.Add(seen);
    co_return co_await common::bufio::CopyConn(ctx, conn, *remote);
  }

  Recorded<Seen> recorded;
};

// A started direct inbound on `listen` whose connections go to `router`; fails the test when it
// cannot start.
std::shared_ptr<adapter::Inbound> StartDirectInbound(common::IoPool& pool, adapter::Router* router,
                                        TestLog& log, const std::string& listen = "127.0.0.1") {
  option::Inbound entry;
  EXPECT_TRUE(option::ReadJsonText(
                  R"({"type":"direct","tag":"in","listen":")" + listen + R"("})", entry)
                  .ok());
  auto built = New(ContextWithPool(pool), router, log.logger, entry.tag, entry, nullptr);
  EXPECT_TRUE(built.ok()) << built.error().message();
  if (!built.ok()) return nullptr;
  EXPECT_TRUE((*built)->Start().ok());
  return *built;
}

Destination ListenAddress(const std::shared_ptr<adapter::Inbound>& inbound) {
  return dynamic_cast<InboundAdapter*>(inbound.get())->TCPListener()->LocalAddr();
}

// A direct inbound on a pool of `loops` whose connections the router relays to an echo
// server, noting where each ran.
struct LoopRoad {
  explicit LoopRoad(size_t loops) : pool(loops) {
    router.echo = echo.address();
    inbound = StartDirectInbound(pool, &router, log);
  }
  common::IoPool pool;
  TestLog log;
  TcpEcho echo;
  LoopRecordingRouter router;
  std::shared_ptr<adapter::Inbound> inbound;
};

TEST(AcceptTest, EachConnectionStaysOnOneLoopAndConnectionsSpreadOverTheLoops) {
  LoopRoad road(3);
  auto& [pool, log, echo, router, inbound] = road;
  ASSERT_NE(inbound, nullptr);
  auto address = ListenAddress(inbound);

  constexpr size_t kConnections = 6;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(address));
  auto seen = router.recorded.WaitFor(kConnections);
  ASSERT_EQ(seen.size(), kConnections);
  std::set<const void*> loops;
  for (const auto& s : seen) {
    EXPECT_EQ(s.dialed, s.accepted);
    EXPECT_EQ(s.after, s.before);
    loops.insert(s.accepted);
  }
  EXPECT_EQ(loops.size(), pool.size());
  // The relay carries bytes.
  clients[0]->Send("ping");
  EXPECT_EQ(clients[0]->Recv(4), "ping");
  clients.clear();
  (void)inbound->Close();
}

// This process's listening TCP sockets on `port`.
size_t ListeningSocketsOn(uint16_t port) {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
      continue;
    }
    int type = 0;
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage local{};
    len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (internal::FromSockaddr(&local, len).port == port) ++n;
  }
  closedir(dir);
  return n;
}

Result<std::shared_ptr<adapter::Inbound>> StartDirectInboundOn(common::IoPool& pool,
                                                               adapter::Router* router,
                                                               TestLog& log, uint16_t port) {
  option::Inbound entry;
  auto read = option::ReadJsonText(
      R"({"type":"direct","tag":"in","listen":"127.0.0.1","listen_port":)" +
          std::to_string(port) + "}",
      entry);
  if (!read.ok()) return read.error();
  TVX_ASSIGN_OR_RETURN(auto built,
                       New(ContextWithPool(pool), router, log.logger, entry.tag, entry, nullptr));
  TVX_RETURN_IF_ERROR(built->Start());
  return built;
}

// Once every loop serves connections, each accepts on a listening socket of the port of its
// own, and the connections still spread over the loops, each staying on one; closing the
// inbound closes them all. The port is refused to anything else while they hold it: another
// inbound of ours (which would share it too) and a plain listener alike.
TEST(AcceptTest, EachLoopAcceptsOnASocketOfItsOwnAndThePortStaysRefusedToOthers) {
  LoopRoad road(3);
  auto& [pool, log, echo, router, inbound] = road;
  ASSERT_NE(inbound, nullptr);
  auto address = ListenAddress(inbound);
  EXPECT_EQ(ListeningSocketsOn(address.port), 1u);

  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < pool.size(); ++i) clients.push_back(std::make_unique<Client>(address));
  ASSERT_EQ(router.recorded.WaitFor(pool.size()).size(), pool.size());
  EXPECT_EQ(ListeningSocketsOn(address.port), pool.size());

  // From several client addresses, so that the kernel's choice of socket varies.
  constexpr size_t kMore = 24;
  for (size_t i = 0; i < kMore; ++i) {
    clients.push_back(std::make_unique<Client>(address));
    ASSERT_TRUE(clients.back()->connected());
  }
  auto seen = router.recorded.WaitFor(pool.size() + kMore);
  ASSERT_EQ(seen.size(), pool.size() + kMore);
  std::set<const void*> loops;
  for (size_t i = pool.size(); i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].dialed, seen[i].accepted);
    EXPECT_EQ(seen[i].after, seen[i].before);
    loops.insert(seen[i].accepted);
  }
  EXPECT_GT(loops.size(), 1u);
  for (auto& c : clients) {
    c->Send("ping");
    EXPECT_EQ(c->Recv(4), "ping");
  }

  TestLog other_log;
  auto other = StartDirectInboundOn(pool, &router, other_log, address.port);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message().find("bind"), std::string::npos) << other.error().message();
  EXPECT_EQ(ListeningSocketsOn(address.port), pool.size());
  asio::io_context io;
  asio::ip::tcp::acceptor plain(io);
  boost::system::error_code ec;
  plain.open(asio::ip::tcp::v4(), ec);
  plain.set_option(asio::socket_base::reuse_address(true), ec);
  plain.bind({asio::ip::make_address_v4("127.0.0.1"), address.port}, ec);
  EXPECT_EQ(ec, asio::error::address_in_use);

  clients.clear();
  (void)inbound->Close();
  EXPECT_EQ(ListeningSocketsOn(address.port), 0u);
}

// A burst that reached the port while only the first loop had a socket of it (all of it queued
// on that socket) is spread over the loops like any other connections, not left to the first.
TEST(AcceptTest, ABurstQueuedBeforeTheLoopsHaveSocketsIsSpreadOverThem) {
  LoopRoad road(3);
  auto& [pool, log, echo, router, inbound] = road;
  ASSERT_NE(inbound, nullptr);
  auto address = ListenAddress(inbound);
  // The listener's loop is held while the burst connects, so every connection waits on its
  // socket.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(pool.Loop(0), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  constexpr size_t kBurst = 12;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kBurst; ++i) {
    clients.push_back(std::make_unique<Client>(address));
    ASSERT_TRUE(clients.back()->connected());
  }
  EXPECT_EQ(ListeningSocketsOn(address.port), 1u);
  release.set_value();
  auto seen = router.recorded.WaitFor(kBurst);
  ASSERT_EQ(seen.size(), kBurst);
  std::map<const void*, size_t> per_loop;
  for (const auto& s : seen) ++per_loop[s.accepted];
  EXPECT_EQ(per_loop.size(), pool.size());
  for (const auto& [loop, count] : per_loop) EXPECT_EQ(count, kBurst / pool.size());
  for (auto& c : clients) {
    c->Send("ping");
    EXPECT_EQ(c->Recv(4), "ping");
  }
  clients.clear();
  (void)inbound->Close();
}

// A port held by something else is refused as before, and a free one asked for by number is
// taken by every loop's socket.
TEST(AcceptTest, APortTakenByAPlainListenerIsRefused) {
  common::IoPool pool(2);
  TestLog log;
  LoopRecordingRouter router;
  asio::io_context io;
  asio::ip::tcp::acceptor plain(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  uint16_t taken = plain.local_endpoint().port();
  auto refused = StartDirectInboundOn(pool, &router, log, taken);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("listen tcp 127.0.0.1:" + std::to_string(taken) +
                                           ": bind"),
            std::string::npos)
      << refused.error().message();
  plain.close();
  auto taken_now = StartDirectInboundOn(pool, &router, log, taken);
  ASSERT_TRUE(taken_now.ok()) << taken_now.error().message();
  EXPECT_EQ(ListeningSocketsOn(taken), 1u);
  (void)(*taken_now)->Close();
  EXPECT_EQ(ListeningSocketsOn(taken), 0u);
}

// Notes, for every routed connection, how many turns a busy handler on the same loop had had.
class TurnRecordingRouter : public common::dialer::testing::FakeRouter {
 public:
  explicit TurnRecordingRouter(const std::atomic<size_t>* turns) : turns_(turns) {}

  asio::awaitable<Status> RouteConnection(Context, adapter::StreamPtr conn,
                                          adapter::InboundContext) override {
    std::lock_guard lock(mu_);
    seen_.push_back(turns_->load());
    cv_.notify_all();
    conn->Close();
    co_return Ok();
  }

  std::vector<size_t> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  const std::atomic<size_t>* turns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> seen_;
};

// Clients that connected at once are all taken in about one turn of a loop that is kept busy
// (as bulk transfers keep it): not one turn each, which would make the last wait for all.
TEST(AcceptTest, WaitingConnectionsAreTakenWithoutATurnEach) {
  common::IoPool pool(1);
  TestLog log;
  std::atomic<size_t> turns{0};
  std::atomic<bool> stop{false};
  TurnRecordingRouter router(&turns);
  auto inbound = StartDirectInbound(pool, &router, log);
  ASSERT_NE(inbound, nullptr);
  auto address = ListenAddress(inbound);

  // Hold the loop while the clients connect, so that all of them wait in the backlog.
  std::promise<void> release;
  asio::post(pool.executor(), [held = release.get_future().share()] { held.wait(); });
  constexpr size_t kConnections = 16;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(address));
  auto busy = asio::co_spawn(
      pool.executor(),
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          ++turns;
          co_await asio::post(pool.executor(), asio::use_awaitable);
        }
      },
      asio::use_future);
  release.set_value();
  auto seen = router.WaitFor(kConnections);
  stop = true;
  busy.get();
  ASSERT_EQ(seen.size(), kConnections);
  EXPECT_LT(*std::max_element(seen.begin(), seen.end()) -
                *std::min_element(seen.begin(), seen.end()),
            kConnections / 2);
  clients.clear();
  (void)inbound->Close();
}

// Records, for each connection handed to the router, the socket calls it cost since accept,
// its addresses and the options it carries.
class CostRecordingRouter : public common::dialer::testing::FakeRouter {
 public:
  struct Seen {
    int calls = -1;
    Destination local, remote;
    int keep_alive = 0, keep_idle = 0, no_delay = 0;
    bool non_blocking = false, close_on_exec = false;
  };

  asio::awaitable<Status> RouteConnection(Context, adapter::StreamPtr conn,
                                          adapter::InboundContext) override {
    Seen seen;
    int fd = conn->NativeHandle();
    seen.calls = socket_calls::CallsOn(fd);
    seen.local = conn->LocalAddr();
    seen.remote = conn->RemoteAddr();
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &seen.keep_alive, &len);
    len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seen.keep_idle, &len);
    len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &seen.no_delay, &len);
    seen.non_blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    seen.close_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    conn->Close();
    recorded.Add(seen);
    co_return Ok();
  }

  Recorded<Seen> recorded;
};

// A listener on one address knows both ends of what it accepts and has put the connection
// options on itself, which the kernel copies to each accepted socket: taking a connection
// asks the kernel nothing more. A listener on the unspecified address still reads each
// connection's own local address. Accepted sockets come non-blocking and closed on exec.
TEST(AcceptTest, TakingAConnectionAsksTheKernelNothingTheListenerKnows) {
  struct Case {
    const char* listen;
    int most_calls;
  } cases[] = {{"127.0.0.1", 0}, {"::", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    common::IoPool pool(2);
    TestLog log;
    CostRecordingRouter router;
    auto inbound = StartDirectInbound(pool, &router, log, c.listen);
    ASSERT_NE(inbound, nullptr);
    uint16_t port = ListenAddress(inbound).port;
    constexpr size_t kConnections = 3;
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<Client>(Destination(IPAddr::V4(127, 0, 0, 1), port)));
    }
    auto seen = router.recorded.WaitFor(kConnections);
    ASSERT_EQ(seen.size(), kConnections);
    std::set<uint16_t> client_ports;
    for (const auto& s : seen) {
      EXPECT_GE(s.calls, 0);
      EXPECT_LE(s.calls, c.most_calls);
      EXPECT_EQ(s.local.addr.Unmap(), IPAddr::V4(127, 0, 0, 1));
      EXPECT_EQ(s.local.port, port);
      EXPECT_EQ(s.remote.addr.Unmap(), IPAddr::V4(127, 0, 0, 1));
      client_ports.insert(s.remote.port);
      EXPECT_EQ(s.keep_alive, 1);
      EXPECT_EQ(s.keep_idle, 600);  // the listener default
      EXPECT_EQ(s.no_delay, 1);
      EXPECT_TRUE(s.non_blocking);
      EXPECT_TRUE(s.close_on_exec);
    }
    EXPECT_EQ(client_ports.size(), kConnections);
    clients.clear();
    (void)inbound->Close();
  }
}

}  // namespace
}  // namespace tarvex::inbound
