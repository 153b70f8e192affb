#include "tarvex/common/power/power.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The listener speaks the D-Bus wire protocol itself over the bus socket: it needs four calls and
// two signals, and a D-Bus library would be loaded and started for them in every engine.

namespace tarvex::common::power {
namespace {

constexpr std::string_view kLogindName = "org.freedesktop.login1";
constexpr std::string_view kLogindPath = "/org/freedesktop/login1";
constexpr std::string_view kLogindManager = "org.freedesktop.login1.Manager";
constexpr std::string_view kBusName = "org.freedesktop.DBus";
constexpr std::string_view kBusPath = "/org/freedesktop/DBus";
constexpr const char* kSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
constexpr int kCallTimeoutMs = 5000;
constexpr size_t kMaxMessage = 1 << 20;  // the bus's own signals are far smaller

enum MessageType : uint8_t { kMethodCall = 1, kMethodReturn = 2, kErrorReply = 3, kSignal = 4 };
enum Field : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8
};

Error BusError(std::string_view what, std::string cause) {
  return Error::Wrap(what, Error::New(std::move(cause)));
}

// Little-endian marshalling of the few types the calls need.
class Writer {
 public:
  void Align(size_t n) { out_.resize((out_.size() + n - 1) / n * n, '\0'); }
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
    Byte(0);
  }
  void Signature(std::string_view s) {
    Byte(static_cast<uint8_t>(s.size()));
    out_.append(s);
    Byte(0);
  }
  void PatchU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(v >> (8 * i));
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  Reader(std::string_view data, bool big_endian, size_t pos = 0)
      : data_(data), big_(big_endian), pos_(pos) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  void Align(size_t n) { Skip((n - pos_ % n) % n); }
  uint8_t Byte() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint32_t U32() {
    Align(4);
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint32_t b = static_cast<uint8_t>(data_[pos_ + i]);
      v |= big_ ? b << (8 * (3 - i)) : b << (8 * i);
    }
    pos_ += 4;
    return v;
  }
  std::string String() { return Text(U32()); }
  std::string Signature() { return Text(Byte()); }

 private:
  bool Need(size_t n) {
    if (ok_ && data_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }
  void Skip(size_t n) {
    if (Need(n)) pos_ += n;
  }
  std::string Text(size_t n) {
    if (!Need(n + 1) || data_[pos_ + n] != '\0') {
      ok_ = false;
      return {};
    }
    std::string s(data_.substr(pos_, n));
    pos_ += n + 1;
    return s;
  }

  std::string_view data_;
  bool big_;
  size_t pos_;
  bool ok_ = true;
};

struct Message {
  uint8_t type = 0;
  uint32_t reply_serial = 0;
  std::string path, interface, member, sender, signature;
  std::vector<std::string> strings;  // the body's strings, for bodies made only of strings
  std::optional<bool> boolean;       // the body's value, for a body of one boolean
};

// The length of the first message in `data` once its fixed header is there; 0 before. Fails on a
// length no bus would send.
Result<size_t> MessageLength(std::string_view data) {
  if (data.size() < 16) return size_t{0};
  if (data[0] != 'l' && data[0] != 'B') return BusError("read from the bus", "bad message");
  Reader r(data, data[0] == 'B', 4);
  uint64_t body = r.U32();
  r.U32();
  uint64_t fields = r.U32();
  uint64_t total = (16 + fields + 7) / 8 * 8 + body;
  if (total > kMaxMessage) return BusError("read from the bus", "message too large");
  return static_cast<size_t>(total);
}

std::optional<Message> ParseMessage(std::string_view data) {
  Message m;
  const bool big = data[0] == 'B';
  m.type = static_cast<uint8_t>(data[1]);
  Reader r(data, big, 12);
  const size_t fields_end = 16 + r.U32();
  while (r.ok() && r.pos() < fields_end) {
    r.Align(8);
    uint8_t code = r.Byte();
    std::string type = r.Signature();
    std::string text;
    uint32_t number = 0;
    if (type == "s" || type == "o") {
      text = r.String();
    } else if (type == "g") {
      text = r.Signature();
    } else if (type == "u" || type == "h") {
      number = r.U32();
    } else {
      return std::nullopt;  // no other type is allowed in a header
    }
    switch (code) {
      case kPath: m.path = text; break;
      case kInterface: m.interface = text; break;
      case kMember: m.member = text; break;
      case kReplySerial: m.reply_serial = number; break;
      case kSender: m.sender = text; break;
      case kSignature: m.signature = text; break;
      default: break;
    }
  }
  if (!r.ok()) return std::nullopt;
  r.Align(8);
  if (m.signature == "b") {
    m.boolean = r.U32() != 0;
  } else if (!m.signature.empty() && m.signature.find_first_not_of('s') == std::string::npos) {
    for (size_t i = 0; i < m.signature.size(); ++i) m.strings.push_back(r.String());
  }
  if (!r.ok()) return std::nullopt;
  return m;
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

  // Sends a method call of the bus (string arguments only) and returns its serial.
  Result<uint32_t> Send(std::string_view member, const std::vector<std::string_view>& args,
                        std::string_view destination = kBusName,
                        std::string_view path = kBusPath, std::string_view interface = kBusName) {
    const uint32_t serial = ++serial_;
    Writer w;
    w.Byte('l');
    w.Byte(kMethodCall);
    w.Byte(0);
    w.Byte(1);
    w.U32(0);  // body length, set below
    w.U32(serial);
    w.U32(0);  // field array length, set below
    const size_t fields_start = w.out().size();
    auto field = [&](uint8_t code, std::string_view type, std::string_view value) {
      w.Align(8);
      w.Byte(code);
      w.Signature(type);
      if (type == "g") {
        w.Signature(value);
      } else {
        w.String(value);
      }
    };
    field(kPath, "o", path);
    field(kInterface, "s", interface);
    field(kMember, "s", member);
    field(kDestination, "s", destination);
    std::string signature(args.size(), 's');
    if (!args.empty()) field(kSignature, "g", signature);
    w.PatchU32(12, static_cast<uint32_t>(w.out().size() - fields_start));
    w.Align(8);
    const size_t body_start = w.out().size();
    for (auto arg : args) w.String(arg);
    w.PatchU32(4, static_cast<uint32_t>(w.out().size() - body_start));
    TVX_RETURN_IF_ERROR(WriteAll(w.out()));
    return serial;
  }

  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return BusError("write to the bus", std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  // The next complete message, reading as needed; waits at most `timeout_ms` (-1: no limit)
  // for the socket and returns nothing when `wake` (if not -1) becomes readable first.
  Result<std::optional<Message>> Next(int timeout_ms, int wake = -1) {
    for (;;) {
      auto length = MessageLength(buffer_);
      if (!length.ok()) return length.error();
      if (*length != 0 && buffer_.size() >= *length) {
        auto message = ParseMessage(std::string_view(buffer_).substr(0, *length));
        buffer_.erase(0, *length);
        if (!message) return BusError("read from the bus", "bad message");
        return message;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return BusError("read from the bus", std::strerror(errno));
      if (ready == 0) return BusError("read from the bus", "timed out");
      if (wake >= 0 && (fds[1].revents & POLLIN) != 0) return std::optional<Message>();
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return BusError("read from the bus", std::strerror(errno));
      if (n == 0) return BusError("read from the bus", "the bus closed the connection");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Calls `member` of the bus and waits for its answer; messages that come before it go to
  // `other`. An error answer gives an empty reply.
  template <typename Other>
  Result<std::optional<Message>> Call(std::string_view member,
                                      const std::vector<std::string_view>& args, Other&& other) {
    auto serial = Send(member, args);
    if (!serial.ok()) return serial.error();
    for (;;) {
      auto next = Next(kCallTimeoutMs);
      if (!next.ok()) return next.error();
      Message& m = **next;
      if ((m.type == kMethodReturn || m.type == kErrorReply) && m.reply_serial == *serial) {
        if (m.type == kErrorReply) return std::optional<Message>();
        return std::move(*next);
      }
      other(m);
    }
  }

 private:
  const int fd_;
  uint32_t serial_ = 0;
  std::string buffer_;
};

// A socket connected to the first address of `addresses` that takes a connection
// ("unix:path=..." or "unix:abstract=..."; others are skipped).
Result<int> ConnectTo(std::string_view addresses) {
  std::string last = "no usable address in " + std::string(addresses);
  while (!addresses.empty()) {
    std::string_view address = addresses.substr(0, addresses.find(';'));
    addresses.remove_prefix(std::min(addresses.size(), address.size() + 1));
    if (address.substr(0, 5) != "unix:") continue;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t length = 0;
    for (std::string_view rest = address.substr(5); !rest.empty();) {
      std::string_view pair = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
      const bool abstract = pair.substr(0, 9) == "abstract=";
      if (pair.substr(0, 5) != "path=" && !abstract) continue;
      std::string_view value = pair.substr(abstract ? 9 : 5);
      if (value.size() + 1 > sizeof sa.sun_path) break;
      std::memcpy(sa.sun_path + (abstract ? 1 : 0), value.data(), value.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() +
                                      (abstract ? 1 : 0));
    }
    if (length == 0) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::New(std::string("Could not connect: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0) return fd;
    last = std::string("Could not connect: ") + std::strerror(errno);
    ::close(fd);
  }
  return Error::New(last);
}

// The EXTERNAL authentication of the connection's user; the bus answers "OK <guid>".
Status Authenticate(Connection& c) {
  std::string uid = std::to_string(::getuid());
  std::string hex;
  for (char ch : uid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[static_cast<uint8_t>(ch) >> 4];
    hex += kDigits[static_cast<uint8_t>(ch) & 15];
  }
  TVX_RETURN_IF_ERROR(c.WriteAll(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n"));
  std::string line;
  while (line.size() < 512 && (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)) {
    pollfd p{c.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, kCallTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Error::New("authentication: no answer");
    char ch;
    ssize_t n = ::recv(c.fd(), &ch, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New("authentication: the bus closed the connection");
    line += ch;
  }
  if (line.rfind("OK ", 0) != 0) return Error::New("authentication rejected");
  return c.WriteAll("BEGIN\r\n");
}

class Listener final : public adapter::Service {
 public:
  Listener(std::function<void(int)> handler, std::unique_ptr<Connection> connection)
      : handler_(std::move(handler)),
        connection_(std::move(connection)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Listener() override {
    (void)Close();
    if (wake_ >= 0) ::close(wake_);
  }

  Status Start() override {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || closed_) return Ok();
    if (wake_ < 0) return Error::New(std::string("start power listener: ") + std::strerror(errno));
    auto other = [this](const Message& m) { Dispatch(m); };
    // Follow the owner first, then read it, so that no change falls between the two.
    const std::string owner_rule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='org.freedesktop.login1'";
    auto added = connection_->Call("AddMatch", {owner_rule}, other);
    if (!added.ok()) return added.error();
    auto owner = connection_->Call("GetNameOwner", {kLogindName}, other);
    if (!owner.ok()) return owner.error();
    if (*owner && !(*owner)->strings.empty()) owner_ = (*owner)->strings[0];  // else none yet
    // The bus delivers only the name owner's signals for this rule; Dispatch checks again. The
    // answer to AddMatch means the rule is in place, so a signal sent right after Start
    // returns is not missed.
    const std::string sleep_rule =
        "type='signal',sender='org.freedesktop.login1',"
        "interface='org.freedesktop.login1.Manager',member='PrepareForSleep',"
        "path='/org/freedesktop/login1'";
    added = connection_->Call("AddMatch", {sleep_rule}, other);
    if (!added.ok()) return added.error();
    thread_ = std::thread([this] { Run(); });
    return Ok();
  }

  Status Close() override {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return Ok();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // from the handler: the loop ends once it returns
    } else {
      thread.join();
    }
    return Ok();
  }

 private:
  void Run() {
    for (;;) {
      auto next = connection_->Next(-1, wake_);
      if (!next.ok() || !*next) return;  // closed, or the bus went away
      Dispatch(**next);
    }
  }

  void Dispatch(const Message& m) {
    if (m.type != kSignal) return;
    if (m.member == "NameOwnerChanged" && m.sender == kBusName && m.strings.size() == 3 &&
        m.strings[0] == kLogindName) {
      owner_ = m.strings[2];
      return;
    }
    if (m.member != "PrepareForSleep" || owner_.empty() || m.sender != owner_) return;
    if (m.path != kLogindPath || m.interface != kLogindManager || !m.boolean) return;
    if (closed_.load()) return;
    handler_(*m.boolean ? kEventSuspend : kEventResumeAutomatic);
  }

  const std::function<void(int)> handler_;
  const std::unique_ptr<Connection> connection_;
  const int wake_;
  // Read and written by Start before the thread runs, then on the listener's thread only.
  std::string owner_;

  std::mutex mu_;
  std::thread thread_;   // guarded by mu_
  std::atomic<bool> closed_ = false;  // set under mu_
};

}  // namespace

Result<std::shared_ptr<adapter::Service>> NewListener(std::function<void(int event)> handler,
                                                      std::string bus_address) {
  if (bus_address.empty()) {
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    bus_address = env != nullptr && *env != '\0' ? env : kSystemBus;
  }
  auto fd = ConnectTo(bus_address);
  if (!fd.ok()) return Error::Wrap("connect to the system bus", fd.error());
  auto connection = std::make_unique<Connection>(*fd);
  if (auto s = Authenticate(*connection); !s.ok()) {
    return Error::Wrap("connect to the system bus", s.error());
  }
  // A bus takes no other call before Hello; its answer is this connection's unique name.
  auto hello = connection->Call("Hello", {}, [](const Message&) {});
  if (!hello.ok()) return Error::Wrap("connect to the system bus", hello.error());
  if (!*hello) return BusError("connect to the system bus", "the bus refused Hello");
  return std::shared_ptr<adapter::Service>(
      std::make_shared<Listener>(std::move(handler), std::move(connection)));
}

}  // namespace tarvex::common::power
