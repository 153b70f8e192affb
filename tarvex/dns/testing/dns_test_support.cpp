/*
 * Gives DNS tests something real to talk to: a dialer that connects directly, a logger that
 * records, a scripted DNS server on loopback, and runners for the dnsmasq and unbound daemons. The
 * scripted server answers through a handler, on one UDP thread, one accepting thread and one
 * thread per TCP connection. The daemon runners write a configuration into a temporary directory,
 * start the program on free ports and return only once it is ready. Tests then count lines in the
 * daemon's log to see which queries arrived.
 */
#include "tarvex/dns/testing/dns_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

// POSIX leaves this declaration to the program. Dnsmasq::Start passes it on, so the daemon
// inherits the test's environment.
extern char** environ;

namespace tarvex::dns::testing {

asio::awaitable<Result<adapter::StreamPtr>> DirectDialer::DialContext(Context,
                                                                      std::string_view network,
                                                                      Destination destination) {
  // Only the first three letters count, so "tcp4" and "tcp6" pass as well, while a UDP network is
  // refused without being counted.
  if (network.substr(0, 3) != "tcp") co_return Error::New("unsupported network");
  // Counted before the attempt, so failed dials are included.
  ++tcp_dials;
  auto conn = co_await adapter::DialTcp(co_await asio::this_coro::executor, destination);
  if (!conn.ok()) co_return conn.error();
  co_return adapter::StreamPtr(*conn);
}

asio::awaitable<Result<adapter::PacketConnPtr>> DirectDialer::ListenPacket(
    Context, Destination destination) {
  ++udp_listens;
  // The socket's family follows the destination, because an IPv4 socket cannot send to an IPv6
  // address. Port 0 lets the system choose; a destination without an IPv6 address gets an IPv4
  // socket.
  Destination local(destination.addr.Is6() ? IPAddr::V6({}) : IPAddr::V4(0, 0, 0, 0), 0);
  auto conn = adapter::ListenUdp(co_await asio::this_coro::executor, local);
  if (!conn.ok()) co_return conn.error();
  co_return adapter::PacketConnPtr(*conn);
}

namespace {
std::atomic<int>& TraceGate() {
  // A local static is set up on first use, so the gate is ready before any logger takes its
  // address, whatever the order of static initialization. All capture loggers share it.
  static std::atomic<int> gate{log::kLevelTrace};
  return gate;
}
}  // namespace

CaptureLogger::CaptureLogger() : log::ContextLogger(&TraceGate()) {}

// True when one recorded line has exactly this level and contains the text; the level is not
// treated as a minimum.
bool CaptureLogger::Has(log::Level level, std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& [l, line] : lines_) {
    if (l == level && line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::pair<log::Level, std::string>> CaptureLogger::Lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  return lines_;
}

void CaptureLogger::Write(const Context*, log::Level level, std::string message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(level, std::move(message));
}

namespace {

sockaddr_in Loopback(uint16_t port) {
  // Zeroed first, so that the padding bytes passed to the socket calls are defined. Port and
  // address are stored in network byte order.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Waits up to 100 ms for `fd` to become readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or error also counts as readable; the read that follows then returns at once and
  // reports it.
  return poll(&p, 1, 100) > 0;
}

// Fills the buffer from as many reads as it takes. It waits in steps of at most 100 ms, so a
// raised stop flag is noticed even when the peer sends nothing. False means stop, end of stream or
// a read error.
bool ReadExactly(int fd, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
  size_t done = 0;
  while (done < n) {
    if (stop) return false;
    if (!Readable(fd)) continue;
    ssize_t r = read(fd, buf + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// UDP and TCP must share one port number, since a DNS client repeats a query over TCP at the same
// address. The system picks the UDP port and TCP then tries the same number. If that is taken,
// both sockets are closed and a new pair is tried, up to 20 times.
ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  for (int attempt = 0; attempt < 20 && tcp_fd_ < 0; ++attempt) {
    udp_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Loopback(0);
    bind(udp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    // Port 0 was asked for, so the real number has to be read back before TCP can bind to it.
    getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    tcp_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Allows the bind although old connections on this port may still be in TIME_WAIT.
    setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in ta = Loopback(port_);
    if (bind(tcp_fd_, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0 ||
        listen(tcp_fd_, 16) != 0) {
      close(tcp_fd_);
      close(udp_fd_);
      tcp_fd_ = udp_fd_ = -1;
    }
  }
  threads_.emplace_back([this] { ServeUdp(); });
  threads_.emplace_back([this] { ServeTcp(); });
}

ScriptedServer::~ScriptedServer() {
  // The service loops wait at most 100 ms at a time, so they see this flag soon without having to
  // be woken.
  stop_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out so that they can be joined without the lock; ServeTcp needs it to
    // record a connection it has just accepted.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Connection threads started while joining.
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.join();
  close(udp_fd_);
  close(tcp_fd_);
}

std::vector<message::Message> ScriptedServer::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

void ScriptedServer::ServeUdp() {
  // No UDP payload is larger than this, so a query is never cut short.
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    if (!Readable(udp_fd_)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto query = message::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!query.ok()) continue;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test that has received an answer is sure to find
      // its query in Queries().
      queries_.push_back(*query);
    }
    // The flag tells the handler which way the query came: false for UDP, true for TCP. The
    // handler runs without the lock and can be called from several threads at once, so it must
    // guard any state it shares.
    auto answer = handler_(*query, false);
    // No answer means silence, which lets a test play a lost packet.
    if (!answer) continue;
    auto packed = message::Pack(*answer);
    if (!packed.ok()) continue;
    // Sent from the socket that received the query, so the client sees the reply come from the
    // address it asked.
    sendto(udp_fd_, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void ScriptedServer::ServeTcp() {
  while (!stop_) {
    if (!Readable(tcp_fd_)) continue;
    int fd = accept(tcp_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++tcp_connections_;
    // The thread list is shared with the destructor, so the new thread is added under the lock.
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

// Serves one connection, query after query in order, and owns the descriptor. It ends on end of
// stream, a malformed query, a failed write or the stop flag.
void ScriptedServer::ServeConnection(int fd) {
  for (;;) {
    uint8_t head[2];
    if (!ReadExactly(fd, head, 2, stop_)) break;
    std::vector<uint8_t> body((size_t{head[0]} << 8) | head[1]);
    if (!ReadExactly(fd, body.data(), body.size(), stop_)) break;
    auto query = message::Unpack(body);
    if (!query.ok()) break;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(*query);
    }
    auto answer = handler_(*query, true);
    // Without an answer the connection stays open and the next query is awaited, so the client
    // sees a silent server, not a closed one.
    if (!answer) continue;
    auto packed = message::Pack(*answer);
    if (!packed.ok()) break;
    // Length and message go out in a single write, with the length high byte first: 300 bytes
    // starts with 0x01 and 0x2C.
    std::vector<uint8_t> frame{static_cast<uint8_t>(packed->size() >> 8),
                               static_cast<uint8_t>(packed->size())};
    frame.insert(frame.end(), packed->begin(), packed->end());
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
  }
  close(fd);
}

namespace {

// The path of a daemon that Debian installs in /usr/sbin (often not on a user's PATH), or empty.
std::string DaemonBinary(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Lines of the file at `path` that contain `text`, read again for up to 3 s until there are
// `at_least`.
int CountLines(const std::string& path, std::string_view text, int at_least) {
  int count = 0;
  for (int i = 0; i < 150; ++i) {
    // Opened anew each round to see what the daemon has appended since. A file that does not exist
    // yet counts as no lines, and with at_least 0 the first reading is returned at once.
    std::ifstream in(path);
    std::string line;
    count = 0;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) ++count;
    }
    if (count >= at_least) break;
    usleep(20000);
  }
  return count;
}

// Tells whether something accepts connections on the loopback port. The probe connection is closed
// at once, and success does not say which program is listening.
bool Connects(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Dnsmasq>> Dnsmasq::Start(const std::vector<std::string>& config,
                                                const std::vector<std::string>& hosts) {
  std::string binary = DaemonBinary("dnsmasq");
  if (binary.empty()) return Error::New("dnsmasq is not installed (scripts/install-deps.sh)");
  std::unique_ptr<Dnsmasq> d(new Dnsmasq());
  char templ[] = "/tmp/tvx-dnsmasq-XXXXXX";
  if (mkdtemp(templ) == nullptr) return Error::New("mkdtemp failed");
  d->dir_ = templ;
  // mkdtemp makes the directory private to its owner; this lets the daemon read its files under
  // another user as well.
  chmod(templ, 0755);
  {
    std::ofstream out(d->dir_ + "/hosts");
    for (const auto& line : hosts) out << line << "\n";
  }
  const passwd* pw = getpwuid(geteuid());
  // A free port can be taken by another process before dnsmasq binds it, so each attempt chooses a
  // new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    d->port_ = tarvex::testing::FreePort();
    std::string conf = d->dir_ + "/dnsmasq.conf";
    {
      // This stream's block ends before the daemon is started, so the file is flushed and complete
      // when dnsmasq reads it.
      std::ofstream out(conf);
      // The machine's own resolv.conf and hosts file are shut out, so answers depend on the given
      // hosts and configuration lines alone.
      out << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=127.0.0.1\n"
          << "port=" << d->port_ << "\n"
          << "log-queries\nlog-facility=" << d->dir_ << "/query.log\n"
          << "addn-hosts=" << d->dir_ << "/hosts\n"
          << "pid-file=\n";
      // Keeps dnsmasq under the current user when the tests run as root, instead of switching to
      // its default user.
      if (pw != nullptr) out << "user=" << pw->pw_name << "\n";
      for (const auto& line : config) out << line << "\n";
    }
    std::string conf_arg = "--conf-file=" + conf;
    // In the foreground the spawned process is the daemon itself, so its pid can be watched here
    // and signalled later.
    const char* argv[] = {binary.c_str(), "--keep-in-foreground", conf_arg.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      return Error::New("cannot start dnsmasq");
    }
    d->pid_ = pid;
    for (int i = 0; i < 100; ++i) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The process has ended and been reaped, so its pid may be reused; clearing it keeps the
        // cleanup below and the destructor from signalling a stranger.
        d->pid_ = -1;
        break;
      }
      // Listening, and it is dnsmasq that listens (another test may hold a port like this).
      if (Connects(d->port_) && d->CountLog("started") > 0) return d;
      usleep(20000);
    }
    if (d->pid_ > 0) {
      // Still running but not ready after 100 rounds: it is killed and reaped before the next
      // attempt overwrites the pid.
      kill(d->pid_, SIGKILL);
      waitpid(d->pid_, nullptr, 0);
      d->pid_ = -1;
    }
  }
  return Error::New("dnsmasq did not start");
}

Dnsmasq::~Dnsmasq() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for the exit before the directory is removed, so the daemon is no longer writing its
    // log there.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // The error code overload does not throw, as a destructor requires; a failed removal is ignored.
  std::filesystem::remove_all(dir_, ec);
}

int Dnsmasq::CountLog(std::string_view text, int at_least) const {
  return CountLines(dir_ + "/query.log", text, at_least);
}

Unbound::Unbound() : dir_(std::make_unique<tarvex::testing::TempDir>()) {}

// Defined where TempDir and Process are complete types, which their owning pointers need in order
// to delete them.
Unbound::~Unbound() = default;

Result<std::unique_ptr<Unbound>> Unbound::Start(const std::vector<std::string>& local_data,
                                                const std::string& cert_path,
                                                const std::string& key_path) {
  std::string binary = DaemonBinary("unbound");
  if (binary.empty()) return Error::New("unbound is not installed (scripts/install-deps.sh)");
  std::unique_ptr<Unbound> u(new Unbound());
  const std::string dir = u->dir_->path();
  if (dir.empty()) return Error::New("cannot make unbound's folder");
  std::string output;
  for (int attempt = 0; attempt < 5; ++attempt) {
    u->tls_port_ = tarvex::testing::FreePort();
    u->https_port_ = tarvex::testing::FreePort();
    // The two free ports are asked for separately and can be the same number; unbound needs two,
    // so this uses up one attempt.
    if (u->tls_port_ == u->https_port_) continue;
    const std::string tls = std::to_string(u->tls_port_);
    const std::string https = std::to_string(u->https_port_);
    std::ostringstream conf;
    // No user change, chroot, trust anchor or upstream: the server answers the test zone alone.
    conf << "server:\n  verbosity: 1\n  use-syslog: no\n  logfile: \"" << dir
         << "/unbound.log\"\n  log-queries: yes\n  username: \"\"\n  chroot: \"\"\n"
         << "  directory: \"" << dir << "\"\n  pidfile: \"\"\n  num-threads: 1\n"
         << "  interface: 127.0.0.1@" << tls << "\n  interface: 127.0.0.1@" << https << "\n"
         << "  tls-port: " << tls << "\n  https-port: " << https << "\n"
         << "  tls-service-pem: \"" << cert_path << "\"\n  tls-service-key: \"" << key_path
         << "\"\n  http-endpoint: \"/dns-query\"\n  module-config: \"iterator\"\n"
         << "  auto-trust-anchor-file: \"\"\n  do-not-query-localhost: yes\n"
         << "  local-zone: \"test.\" static\n";
    for (const auto& record : local_data) conf << "  local-data: \"" << record << "\"\n";
    tarvex::testing::WriteText(dir + "/unbound.conf", conf.str());
    // A log left by an earlier attempt could already contain "start of service" and make this one
    // look ready too soon.
    std::filesystem::remove(dir + "/unbound.log");
    // The -d option keeps unbound in the foreground, so the process held here is the server
    // itself.
    u->process_ = std::make_unique<tarvex::testing::Process>(
        std::vector<std::string>{binary, "-d", "-c", dir + "/unbound.conf"}, dir + "/unbound.out",
        dir);
    // Up to 10 s for "start of service"; a port taken meanwhile by someone else ends the
    // attempt with "could not open ports".
    for (int i = 0; i < 500; ++i) {
      output = u->process_->Output();
      if (output.find("fatal error") != std::string::npos) break;
      // With 0 asked for, CountLines reads the log once and does not wait, leaving the pacing to
      // this loop. The log line alone is not enough: both ports must accept connections too.
      if (CountLines(dir + "/unbound.log", "start of service", 0) > 0 &&
          tarvex::testing::WaitForPort(u->tls_port_) &&
          tarvex::testing::WaitForPort(u->https_port_)) {
        return u;
      }
      usleep(20000);
    }
    // This attempt's process is dropped before new ports are chosen; its last output is kept for
    // the error message at the end.
    u->process_.reset();
  }
  return Error::New("unbound did not start: " + output);
}

int Unbound::CountLog(std::string_view text, int at_least) const {
  return CountLines(dir_->File("unbound.log"), text, at_least);
}

}  // namespace tarvex::dns::testing
