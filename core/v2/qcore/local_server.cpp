/*
 * Runs the process's gRPC servers, either one per setup mode in a map under `registry_mu` or
 * free-standing ones owned by the caller. Both are LocalGrpcServer objects: ResolveListen picks
 * the address, Build creates the gRPC server with its services, Listen opens the socket of a plain
 * server, and Serve must come after these. With TLS gRPC accepts connections itself; without it
 * AcceptLoop accepts them, asks PeerIsOurUser and passes the socket on. Stop ends the live streams
 * through StreamRegistry before it shuts gRPC down. The end of the code collects client public
 * keys in a list of its own.
 */
#include "core/v2/qcore/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/v2/qcore/core_service.h"
#include "core/v2/qcore/grpc_servers.h"
#include "core/v2/qcore/grpc_tls_credentials.h"
#include "core/v2/qcore/hello_service.h"
#include "core/v2/qcore/log.h"
#include "core/v2/qcore/mtls.h"
#include "core/v2/sensitivelog/stdlog.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/process/searcher.h"

namespace core::v2::qcore {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

// ---- live streams -------------------------------------------------------------------------

StreamRegistry::Scope::Scope(std::shared_ptr<StreamRegistry> registry,
                             std::unique_ptr<Entry> entry)
    : registry_(std::move(registry)), entry_(std::move(entry)) {}

// Taking the lock makes this wait for a StopAll in progress, which still uses the entry and its
// context. The scope therefore has to end before the handler's ServerContext does. A scope made
// without a registry has nothing to remove.
StreamRegistry::Scope::~Scope() {
  if (registry_ && entry_) {
    std::lock_guard lock(registry_->mu_);
    registry_->live_.erase(entry_.get());
  }
}

grpc::Status StreamRegistry::Scope::Finish(grpc::Status handler_status) const {
  // An error from the handler is kept. A handler that returned OK only because the server is
  // stopping is reported as cancelled, so the client does not take the cut stream for a complete
  // one.
  if (!handler_status.ok() || !Stopping()) return handler_status;
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
}

StreamRegistry::Scope StreamRegistry::Enter(const std::shared_ptr<StreamRegistry>& registry,
                                            grpc::ServerContext* ctx, bool cancel_on_stop) {
  // Servers built without `streams` pass a null registry; their handlers get an empty scope and
  // are not tracked.
  if (!registry) return Scope(nullptr, nullptr);
  auto entry = std::make_unique<Entry>();
  entry->ctx = ctx;
  entry->cancel_on_stop = cancel_on_stop;
  std::lock_guard lock(registry->mu_);
  // A stream may arrive after StopAll has gone through the set. It is marked and cancelled right
  // here, otherwise nobody would tell it to end.
  if (registry->stopped_) {
    entry->stopped = true;
    if (cancel_on_stop) ctx->TryCancel();
  }
  registry->live_.insert(entry.get());
  return Scope(registry, std::move(entry));
}

void StreamRegistry::StopAll() {
  std::lock_guard lock(mu_);
  // Set under the same lock as the walk, so a stream is either in the set now or sees the flag in
  // Enter; none slips between.
  stopped_ = true;
  for (Entry* entry : live_) {
    entry->stopped = true;
    if (entry->cancel_on_stop) entry->ctx->TryCancel();
  }
}

// ---- the server -----------------------------------------------------------------------------

namespace {

Error Errno(const std::string& prefix, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         prefix + ": " + std::strerror(err));
}

// A resolved listen address; the host "" is every address.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;
};

// Splits at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:17078" gives
// host "::1" without brackets and port "17078". A host name is resolved and the first address
// found is used.
Result<ListenAddress> ResolveListen(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Error::New("missing port in address " + listen);
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // With an empty host, AI_PASSIVE yields the wildcard address, and AF_INET makes that 0.0.0.0. It
  // does not count as loopback.
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Error::New("lookup " + host + ": " + ::gai_strerror(rc));
  }
  ListenAddress out;
  std::memcpy(&out.addr, found->ai_addr, found->ai_addrlen);
  out.len = found->ai_addrlen;
  ::freeaddrinfo(found);
  if (out.addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.addr);
    out.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (out.addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    out.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return out;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Finds the user behind an accepted connection. For a client on this machine, the peer address of
// our socket is the local address of the client's own socket, so that address and port are looked
// up in the system's TCP table and the row's user is compared with ours. Whatever cannot be
// determined counts as not ours.
bool PeerIsOurUser(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  tarvex::IPAddr addr;
  uint16_t port = 0;
  bool ipv6 = peer.ss_family == AF_INET6;
  if (peer.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    addr = tarvex::IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
    port = ntohs(in->sin_port);
  } else if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    addr = tarvex::IPAddr::FromBytes(in6->sin6_addr.s6_addr, 16);
    port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  constexpr uint8_t kEstablished = 1;
  // Three outcomes: true or false when the socket was found, and nullopt when the table could not
  // be read or has no such row. Only nullopt lets the search go on; a row owned by another user
  // settles it.
  auto owner_in = [&](bool v6, const tarvex::IPAddr& local) -> std::optional<bool> {
    auto rows = tarvex::common::process::LocalTCPSockets(port, v6, kEstablished);
    if (!rows.ok()) return std::nullopt;
    for (const auto& row : *rows) {
      if (row.local == local) return row.uid == ::geteuid();
    }
    return std::nullopt;
  };
  if (auto owner = owner_in(ipv6, addr)) return *owner;
  // A dual-stack client socket holds an IPv4 peer as its IPv4-mapped IPv6 address.
  if (!ipv6) {
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    std::memcpy(mapped.data() + 12, &in->sin_addr, 4);
    if (auto owner = owner_in(true, tarvex::IPAddr::V6(mapped))) return *owner;
  }
  return false;
}

// One server and its life from Build to Stop. It must be owned by a shared_ptr before Serve, since
// the accept thread keeps a reference of its own, and once stopped it cannot be started again.
class LocalGrpcServer : public std::enable_shared_from_this<LocalGrpcServer> {
 public:
  struct Options {
    std::shared_ptr<grpc::ServerCredentials> tls;  // null: plain
    bool hello = false;
    bool core = false;
    bool streams = false;  // a live-stream registry (the mode servers)
  };

  explicit LocalGrpcServer(Options options) : options_(std::move(options)) {
    if (options_.streams) streams_ = std::make_shared<StreamRegistry>();
  }
  ~LocalGrpcServer() { Stop(); }

  // Builds and starts the gRPC server with its services and, with TLS, gRPC's own listener on
  // the address (which sets no SO_REUSEPORT: the port is ours alone). A plain server gets its
  // connections from `Listen` and `Serve`.
  Status Build(const ListenAddress& address) {
    grpc::ServerBuilder builder;
    if (options_.core) {
      core_ = std::make_unique<CoreService>(streams_);
      builder.RegisterService(core_.get());
    }
    if (options_.hello) {
      hello_ = std::make_unique<HelloService>(streams_);
      builder.RegisterService(hello_.get());
    }
    int port = 0;
    if (options_.tls) {
      builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
      // A client that connects but does not complete the TLS handshake is dropped after 10
      // seconds.
      builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 10000);
      builder.AddListeningPort(AddressText(address), options_.tls, &port);
    }
    server_ = builder.BuildAndStart();
    // A plain server is started without a listening port; its port number comes from Listen.
    if (!options_.tls) return server_ ? tarvex::Ok() : Error::New("the gRPC server did not start");
    // gRPC leaves `port` at 0 when it could not bind, even if it returns a server object, so both
    // are checked.
    if (server_ && port != 0) {
      port_ = static_cast<uint16_t>(port);
      return tarvex::Ok();
    }
    // gRPC only logs why; our own bind on the address tells.
    server_.reset();
    int fd = -1;
    Status bound = Bind(address, &fd);
    if (fd >= 0) ::close(fd);
    return bound.ok() ? Error::New("bind: gRPC could not listen") : bound;
  }

  // Listens on the address for a plain server; our socket sets no SO_REUSEPORT, so the port is
  // ours alone.
  Status Listen(const ListenAddress& address) {
    int fd = -1;
    TVX_RETURN_IF_ERROR(Bind(address, &fd));
    // Asks the socket for its real port, since a request for port 0 lets the system choose one.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET
                      ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                      : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    // Stored before the pipe is made, so that Stop closes the socket even if pipe2 fails.
    listener_ = fd;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return Errno("pipe", errno);
    return tarvex::Ok();
  }

  // Starts serving (a plain server's accept loop); `on_stopped` runs once the server has
  // stopped.
  void Serve(std::function<void()> on_stopped) {
    // Stored before the early return, because a TLS server has no listener of ours but still has
    // to report its stop.
    on_stopped_ = std::move(on_stopped);
    if (listener_ < 0) return;
    accept_thread_ = std::thread([self = shared_from_this()] { self->AcceptLoop(); });
  }

  // Cancels open streams, stops accepting and waits for the calls in progress; with
  // `cancel_calls` the calls in progress are cancelled instead.
  void Stop(bool cancel_calls = false) {
    // Held to the end, so a second caller returns only after the first has finished stopping. For
    // the same reason `on_stopped` must not call Stop on this server.
    std::lock_guard stop_lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    // The streams go first: Shutdown without a deadline waits for open calls, and a stream that
    // runs until its client leaves would hold it up for good.
    if (streams_) streams_->StopAll();
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!::write(wake_[1], &c, 1);
    }
    if (accept_thread_.joinable()) {
      // The thread's lambda holds a reference to the server. If that is the last one, the
      // destructor calls Stop on the accept thread itself, and a thread cannot join itself.
      if (accept_thread_.get_id() == std::this_thread::get_id()) {
        accept_thread_.detach();
      } else {
        accept_thread_.join();
      }
    }
    if (server_) {
      if (cancel_calls) {
        // A deadline of now makes gRPC cancel the calls still running instead of waiting for them.
        server_->Shutdown(std::chrono::system_clock::now());
      } else {
        server_->Shutdown();
      }
      server_->Wait();
    }
    // Closed after the accept thread has been dealt with, so the loop does not poll a descriptor
    // number that the system may have given to something else by then.
    if (listener_ >= 0) ::close(listener_);
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    listener_ = -1;
    if (on_stopped_) on_stopped_();
  }

  uint16_t port() const { return port_; }

  // A channel to the registered services that bypasses the listener.
  std::shared_ptr<grpc::Channel> InProcessChannel() {
    return server_ ? server_->InProcessChannel(grpc::ChannelArguments()) : nullptr;
  }

 private:
  // The address as gRPC takes it: numeric, IPv6 in brackets.
  static std::string AddressText(const ListenAddress& address) {
    // Written from the resolved address, so gRPC binds exactly what ResolveListen chose and does
    // not look the name up a second time.
    char host[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (address.addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
      port = ntohs(in6->sin6_port);
      return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }

  // A listening socket on the address, SO_REUSEADDR only.
  static Status Bind(const ListenAddress& address, int* out) {
    int fd = ::socket(address.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errno("socket", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      // Saved before `close`, which may overwrite errno and hide why the bind failed.
      int err = errno;
      ::close(fd);
      return Errno("bind", err);
    }
    *out = fd;
    return tarvex::Ok();
  }

  // Plain connections: only our user's reach gRPC.
  void AcceptLoop() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listener_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake pipe is looked at before the listener, so a stop wins over a connection that is
      // waiting at the same moment.
      if (n < 0 || fds[1].revents != 0) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Asked before gRPC sees the socket: a plain connection carries no credentials, so the owner
      // of the peer's socket is the one thing to judge it by.
      if (!PeerIsOurUser(fd)) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // gRPC drives its sockets by events and must not block on a read. Once handed over below,
      // the socket is no longer closed by this loop.
      SetNonBlocking(fd);
      grpc::AddInsecureChannelFromFd(server_.get(), fd);
    }
  }

  Options options_;
  std::shared_ptr<StreamRegistry> streams_;
  std::unique_ptr<CoreService> core_;
  std::unique_ptr<HelloService> hello_;
  // Declared after the services and therefore destroyed before them; gRPC keeps bare pointers to
  // the services registered with it, so this order must stay.
  std::unique_ptr<grpc::Server> server_;
  int listener_ = -1;
  // A pipe: Stop writes a byte to the second end, and that ends the poll in AcceptLoop, which has
  // no timeout. Both ends stay at -1 for a TLS server.
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::function<void()> on_stopped_;

  std::mutex stop_mu_;
  bool stopped_ = false;
};

// ---- the mode registry --------------------------------------------------------------------

namespace {

std::mutex registry_mu;

// To be used with `registry_mu` held. The map is never destroyed, so process exit does not tear
// down servers whose threads may still be running.
std::map<int, std::shared_ptr<LocalGrpcServer>>& Servers() {
  static auto* servers = new std::map<int, std::shared_ptr<LocalGrpcServer>>();
  return *servers;
}

bool IsPlainMode(::qcore::SetupMode mode) {
  return mode == ::qcore::GRPC_NORMAL_INSECURE || mode == ::qcore::GRPC_BACKGROUND_INSECURE;
}

// Decimal, 16 bits.
Result<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return Error::New("parsing \"" + text + "\": invalid syntax");
  }
  unsigned long long value = std::stoull(text);
  if (value > 65535) return Error::New("parsing \"" + text + "\": value out of range");
  return static_cast<uint16_t>(value);
}

Status RefuseOpenPlain(const ListenAddress& address, const std::string& listen) {
  if (address.loopback) return tarvex::Ok();
  return Error::New("plain gRPC servers listen on loopback only: " + listen);
}

}  // namespace

void InstallLocalGrpcServers() {
  SetGrpcServerHooks(GrpcServerHooks{&LocalGrpcServerRunning, &StartLocalGrpcServer,
                                     &CloseLocalGrpcServer});
}

bool LocalGrpcServerRunning(::qcore::SetupMode mode) {
  std::lock_guard lock(registry_mu);
  auto it = Servers().find(mode);
  return it != Servers().end() && it->second != nullptr;
}

Status StartLocalGrpcServer(const std::string& listen, ::qcore::SetupMode mode) {
  std::lock_guard lock(registry_mu);
  size_t colon = listen.find(':');
  if (colon == std::string::npos) {
    return Error::New("invalid listen address (no port): " + listen);
  }
  size_t next = listen.find(':', colon + 1);
  std::string port_text = listen.substr(colon + 1, next == std::string::npos
                                                       ? std::string::npos
                                                       : next - colon - 1);
  auto port = ParsePort(port_text);
  if (!port.ok()) {
    return Error::New("failed to convert port " + port_text + " to uint16: " +
                      port.error().message());
  }
  // Comes before the look into the map, so a repeated start for a mode gets the warning and OK
  // below only if the port it asks for is free.
  if (IsPortInUse(*port)) return Error::New("port " + port_text + " is already in use");
  auto& servers = Servers();
  if (servers.count(mode) != 0) {
    Log(::qcore::WARNING, ::qcore::CORE, "grpcServer already started");
    return tarvex::Ok();
  }

  LocalGrpcServer::Options options;
  options.core = true;
  options.hello = true;
  options.streams = true;
  if (!IsPlainMode(mode)) {
    auto tls = LocalMTLSServerCredentials();
    if (!tls.ok()) {
      Log(::qcore::ERROR, ::qcore::CORE,
          "failed to prepare mTLS for the gRPC bridge: " + tls.error().message());
      return tls.error();
    }
    options.tls = *tls;
  }
  auto server = std::make_shared<LocalGrpcServer>(std::move(options));
  auto address = ResolveListen(listen);
  // The first failure is carried along and skips the remaining steps, so they share one place for
  // cleaning up and logging. A plain address is judged before anything is opened on it.
  Status listened = address.ok() ? tarvex::Ok() : Status(address.error());
  if (listened.ok() && IsPlainMode(mode)) listened = RefuseOpenPlain(*address, listen);
  if (listened.ok()) listened = server->Build(*address);
  if (listened.ok() && IsPlainMode(mode)) listened = server->Listen(*address);
  if (!listened.ok()) {
    // Serve has not run yet, so there is no `on_stopped` and this stop logs no "Server stopped".
    server->Stop();
    Log(::qcore::ERROR, ::qcore::CORE,
        "failed to listen on " + listen + ": " + listened.error().message() + "\n");
    return listened.error();
  }
  servers[mode] = server;
  Log(::qcore::DEBUG, ::qcore::CORE, "grpcServer started on " + listen + "\n");
  sensitivelog::StdLog("Server listening on " + listen);
  server->Serve([] { Log(::qcore::DEBUG, ::qcore::CORE, "Server stopped"); });
  return tarvex::Ok();
}

void CloseLocalGrpcServer(::qcore::SetupMode mode) {
  std::lock_guard lock(registry_mu);
  auto it = Servers().find(mode);
  if (it == Servers().end()) return;
  // The lock is kept while Stop waits for the calls in progress, so no new server for this mode
  // can be started until the old one has released its port.
  if (it->second) it->second->Stop();
  Servers().erase(it);
}

Result<std::shared_ptr<LocalGrpcServer>> StartGrpcServer(const std::string& listen,
                                                         const std::string& services) {
  auto address = ResolveListen(listen);
  Status listened = address.ok() ? tarvex::Ok() : Status(address.error());
  if (listened.ok()) listened = RefuseOpenPlain(*address, listen);
  LocalGrpcServer::Options options;
  // Exactly "core" registers CoreService. The `streams` option stays false, so these servers pass
  // it a null registry.
  options.core = services == "core";
  auto server = std::make_shared<LocalGrpcServer>(std::move(options));
  // The socket is opened before gRPC is built; clients that connect in between wait in the listen
  // queue until Serve starts the accept loop. On failure the server goes out of scope, and its
  // destructor closes what was opened.
  if (listened.ok()) listened = server->Listen(*address);
  if (listened.ok()) listened = server->Build(*address);
  if (!listened.ok()) {
    sensitivelog::StdLog("failed to listen: " + listened.error().message());
    return listened.error();
  }
  sensitivelog::StdLog("Server listening on " + listen);
  server->Serve([] { sensitivelog::StdLog("Server stopped"); });
  return server;
}

void StopGrpcServer(const std::shared_ptr<LocalGrpcServer>& server) {
  if (server) server->Stop();
}

void StopGrpcServerNow(const std::shared_ptr<LocalGrpcServer>& server) {
  if (server) server->Stop(/*cancel_calls=*/true);
}

uint16_t GrpcServerPort(const LocalGrpcServer& server) { return server.port(); }

std::shared_ptr<grpc::Channel> GrpcServerInProcessChannel(LocalGrpcServer& server) {
  return server.InProcessChannel();
}

std::string GetGrpcServerPublicKey() {
  auto bundle = EnsureLocalMTLSBundle();
  if (!bundle.ok()) {
    Log(::qcore::ERROR, ::qcore::CORE, "failed to obtain mTLS bundle: " + bundle.error().message());
    return {};
  }
  // The failure above is only logged, so a caller has to treat an empty string as "no
  // certificate".
  return (*bundle)->server_certificate;
}

namespace {

std::mutex client_keys_mu;
std::vector<std::string>& ClientKeys() {
  static auto* keys = new std::vector<std::string>();
  return *keys;
}

}  // namespace

Status AddGrpcClientPublicKey(std::string_view pem) {
  // Reads straight from the caller's memory without copying it, so `pem` has to stay valid until
  // the block has been decoded.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  ERR_clear_error();
  // Copied out so that the three buffers allocated by OpenSSL can be freed on one path, whatever
  // the outcome; freeing null is allowed.
  std::string der = read ? std::string(reinterpret_cast<char*>(data), len) : std::string();
  bool is_public_key = read && std::strcmp(name, "PUBLIC KEY") == 0;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!is_public_key) return Error::New("failed to decode client public key");

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    // Set back to the start, because the attempt to read a certificate may have moved the pointer.
    p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      char reason[256] = "malformed key";
      if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
      return Error::New(std::string("failed to parse client public key: ") + reason);
    }
    EVP_PKEY_free(key);
  }
  // Does nothing when `cert` is null, so one call serves both the certificate and the bare key.
  X509_free(cert);
  // An attempt to read a certificate that failed leaves an entry in this thread's OpenSSL error
  // queue, where a later, unrelated call could mistake it for its own.
  ERR_clear_error();
  std::lock_guard lock(client_keys_mu);
  // Keeps the decoded DER bytes, not the PEM text. Adding the same key twice stores it twice.
  ClientKeys().push_back(std::move(der));
  return tarvex::Ok();
}

}  // namespace core::v2::qcore
