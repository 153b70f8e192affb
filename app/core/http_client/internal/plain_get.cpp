#include "app/core/http_client/internal/plain_get.h"

#include <QFuture>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QPromise>
#include <QSocketNotifier>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace app::core::http_client::internal {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// The socket is read in pieces of this size, each piece written on at once.
constexpr size_t kReadBuffer = 256 * 1024;
// Until the answer's header is complete the socket is read in pieces of at most this size: a body
// of declared length that arrives with its header then stays in the socket, to be received
// straight into its room, instead of being read into the buffer and copied there.
constexpr size_t kHeaderRead = 16 * 1024;
constexpr size_t kSpareBuffers = 8;
// The rest of a body received into the caller's room is read on a thread of its own from this
// size on: copying it out of the kernel (and faulting in fresh pages) then leaves this thread free
// for the other exchanges, such as the nested downloads a subscription starts while it arrives.
constexpr size_t kOwnThreadBody = 1 << 20;
// Such a room's reader receives at most this much at a time, while a thread beside it faults in
// the room's fresh pages ahead of the reads, a piece of this size at a time. The first piece is
// smaller and the reader faults it in itself, so that the body's first lines (and the nested
// addresses among them) arrive before a large piece of fresh memory is made ready.
constexpr size_t kPopulateStep = 2 << 20;
constexpr size_t kFirstPopulateStep = 256 << 10;
// The failure of a response that ended before its declared end.
constexpr char kCutShort[] = "the connection was closed before the whole response arrived";

// Read buffers of finished exchanges, for the next ones on the same thread: a fresh buffer of
// this size would be mapped and faulted in page by page for each download.
std::vector<std::unique_ptr<char[]>>& SpareBuffers() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

std::unique_ptr<char[]> TakeBuffer() {
  auto& spare = SpareBuffers();
  if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kReadBuffer);
  auto buffer = std::move(spare.back());
  spare.pop_back();
  return buffer;
}

void GiveBackBuffer(std::unique_ptr<char[]> buffer) {
  auto& spare = SpareBuffers();
  if (buffer && spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
}
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

QByteArray Bytes(string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

HttpFailure Failure(HttpFailureKind kind, std::string message) {
  return HttpFailure{kind, std::move(message), {}, false};
}

// Idle keep-alive connections by host and port, for the next exchanges on the same thread (the
// nested downloads of a subscription go to one host, four at a time). A connection is kept only
// after a whole answer that allows it, for a few seconds; one the server has closed meanwhile,
// or that holds unread bytes, is dropped when it would be taken.
class IdlePool {
 public:
  static constexpr size_t kMax = 8;
  static constexpr std::chrono::seconds kIdleLimit{5};

  ~IdlePool() {
    for (const Idle& idle : idle_) ::close(idle.fd);
  }
  // An open connection to `origin`, or -1.
  int Take(const QString& origin) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].origin != origin && now - idle_[i].since <= kIdleLimit) continue;
      const Idle idle = idle_[i];
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      char byte = 0;
      const ssize_t n = ::recv(idle.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (idle.origin == origin && now - idle.since <= kIdleLimit && n < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return idle.fd;
      }
      ::close(idle.fd);
    }
    return -1;
  }
  void Put(const QString& origin, int fd) {
    if (idle_.size() >= kMax) {
      ::close(idle_.front().fd);
      idle_.erase(idle_.begin());
    }
    idle_.push_back({origin, fd, std::chrono::steady_clock::now()});
  }

 private:
  struct Idle {
    QString origin;
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;  // oldest first
};

IdlePool& Pool() {
  thread_local IdlePool pool;
  return pool;
}

// The answer's status line and fields into the reply; body pieces to the exchange.
class ResponseParser : public http::basic_parser<false> {
 public:
  ResponseParser(PlainGetReply& reply, std::function<bool(std::optional<qint64>)> on_body_start,
                 std::function<bool(string_view)> on_body)
      : reply_(reply), on_body_start_(std::move(on_body_start)), on_body_(std::move(on_body)) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the caller bounds what it keeps
    eager(true);
  }

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { reply_.status = code; }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    reply_.headers.push_back({Bytes(name), Bytes(value)});
  }
  void on_header_impl(error_code&) override { reply_.headers_arrived = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (reply_.status < 200 || reply_.status > 299) return;
    std::optional<qint64> declared;
    if (length) declared = static_cast<qint64>(std::min<std::uint64_t>(*length, INT64_MAX));
    if (!on_body_start_(declared)) ec = http::error::body_limit;
  }
  size_t on_body_impl(string_view body, error_code& ec) override {
    if (!on_body_(body)) ec = http::error::body_limit;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  PlainGetReply& reply_;
  std::function<bool(std::optional<qint64>)> on_body_start_;
  std::function<bool(string_view)> on_body_;
};

// The exchange's state between socket events; it ends by settling `promise_` once.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(PlainGetRequest request, PlainBodySink sink)
      : request_(std::move(request)),
        sink_(std::move(sink)),
        parser_(
            reply_,
            [this](std::optional<qint64> length) {
              if (request_.on_body_start && !request_.on_body_start(length)) {
                stopped_ = true;
                return false;
              }
              if (length && *length > 0 && request_.body_room) {
                room_ = request_.body_room(*length);
                room_left_ = room_ ? static_cast<size_t>(*length) : 0;
              }
              return true;
            },
            [this](string_view body) { return OnBody(body); }) {
    promise_.start();
  }
  ~Exchange() {
    StopReader();
    CloseSocket();
    GiveBackBuffer(std::move(buffer_));
  }

  QFuture<PlainGetReply> future() { return promise_.future(); }

  void Start() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { OnTimeout(); });
    timer_.start(request_.timeout);
    origin_ = request_.url.host().toLower() + ":" + QString::number(request_.url.port(80));
    fd_ = Pool().Take(origin_);
    if (fd_ >= 0) {
      // A kept connection takes the request at once (its send buffer is empty); only what it
      // does not take waits for the socket to be writable.
      reused_ = true;
      BuildRequest();
      SendRequest();
      return;
    }
    Resolve();
  }

  void Cancel() { Finish(Failure(HttpFailureKind::kCancel, "the request was cancelled")); }

 private:
  // An address literal is taken as the system's resolver reads one, without a lookup (and
  // without loading the network library); a name is looked up.
  void Resolve() {
    const QString host = request_.url.host();
    const quint16 port = static_cast<quint16>(request_.url.port(80));
    addresses_.clear();
    next_address_ = 0;
    if (const auto literal = AddressLiteral(host)) {
      Endpoint endpoint;
      endpoint.address = *literal;
      endpoint.length = literal->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      SetPort(endpoint, port);
      addresses_.push_back(endpoint);
      ConnectNext();
      return;
    }
    lookup_id_ = QHostInfo::lookupHost(host, &context_, [this, port](const QHostInfo& info) {
      lookup_id_ = -1;
      if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        Finish(Failure(HttpFailureKind::kConnectionError, info.errorString().toStdString()));
        return;
      }
      for (const QHostAddress& address : info.addresses()) {
        addresses_.push_back(EndpointOf(address, port));
      }
      ConnectNext();
    });
  }

  struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
  };

  static void SetPort(Endpoint& endpoint, quint16 port) {
    if (endpoint.address.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&endpoint.address)->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(&endpoint.address)->sin_port = htons(port);
    }
  }

  static Endpoint EndpointOf(const QHostAddress& address, quint16 port) {
    Endpoint endpoint;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
      v6->sin6_family = AF_INET6;
      const Q_IPV6ADDR bytes = address.toIPv6Address();
      std::memcpy(&v6->sin6_addr, &bytes, sizeof(bytes));
      v6->sin6_scope_id = address.scopeId().toUInt();
      endpoint.length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(address.toIPv4Address());
      endpoint.length = sizeof(sockaddr_in);
    }
    SetPort(endpoint, port);
    return endpoint;
  }

  // A kept connection the server closed before answering: the request goes on a new one.
  bool RetryFresh() {
    if (!reused_ || any_bytes_) return false;
    reused_ = false;
    CloseSocket();
    Resolve();
    return true;
  }

  void WatchWritable() {
    write_notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    QObject::connect(write_notifier_.get(), &QSocketNotifier::activated, &context_,
                     [this] { OnWritable(); });
  }

  // Tries the next address of the host; fails with the last error when none is left.
  void ConnectNext() {
    CloseSocket();
    if (next_address_ >= addresses_.size()) {
      Finish(Failure(HttpFailureKind::kConnectionError, connect_error_));
      return;
    }
    const Endpoint& endpoint = addresses_[next_address_++];
    fd_ = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      connect_error_ = std::strerror(errno);
      ConnectNext();
      return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) !=
            0 &&
        errno != EINPROGRESS) {
      connect_error_ = std::strerror(errno);
      ConnectNext();
      return;
    }
    connecting_ = true;
    BuildRequest();
    WatchWritable();
  }

  void BuildRequest() {
    QByteArray target =
        request_.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty()) target = "/";
    out_ = "GET " + target +
           " HTTP/1.1\r\nHost: " + request_.url.authority(QUrl::FullyEncoded).toLatin1() +
           "\r\nUser-Agent: " + request_.user_agent + "\r\n";
    if (request_.authorization) out_ += "authorization: " + *request_.authorization + "\r\n";
    out_ += "Accept: */*\r\nAccept-Encoding: identity\r\n\r\n";
    sent_ = 0;
  }

  void OnWritable() {
    auto self = shared_from_this();
    if (connecting_) {
      int error = 0;
      socklen_t size = sizeof(error);
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        connect_error_ = std::strerror(error);
        ConnectNext();
        return;
      }
      connecting_ = false;
      timer_.start(request_.timeout);
    }
    SendRequest();
  }

  // Sends what is left of the request, then waits for the answer; what the socket does not take
  // now waits for it to be writable.
  void SendRequest() {
    while (sent_ < out_.size()) {
      const ssize_t n = ::send(fd_, out_.constData() + sent_,
                               static_cast<size_t>(out_.size() - sent_), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!write_notifier_) WatchWritable();
        return;
      }
      if (n < 0) {
        if (RetryFresh()) return;
        Finish(Failure(HttpFailureKind::kConnectionError, std::strerror(errno)));
        return;
      }
      sent_ += n;
    }
    DropNotifier(write_notifier_);
    // Not cleared: only what the socket gives is read from it.
    buffer_ = TakeBuffer();
    read_notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(read_notifier_.get(), &QSocketNotifier::activated, &context_,
                     [this] { OnReadable(); });
  }

  void OnReadable() {
    auto self = shared_from_this();
    if (room_ && parser_.is_header_done()) return ReadIntoRoom();
    for (;;) {
      if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == kReadBuffer) {
        Finish(Failure(HttpFailureKind::kBadResponse, "the response header is too long"));
        return;
      }
      size_t want = kReadBuffer - end_;
      if (!parser_.is_header_done() && end_ < kHeaderRead) want = kHeaderRead - end_;
      const ssize_t n = ::recv(fd_, buffer_.get() + end_, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if ((n < 0 || n == 0) && RetryFresh()) return;
      if (n < 0) {
        Finish(Failure(HttpFailureKind::kConnectionError, std::strerror(errno)));
        return;
      }
      timer_.start(request_.timeout);
      if (n == 0) {
        OnEnd();
        return;
      }
      any_bytes_ = true;
      end_ += static_cast<size_t>(n);
      if (!Parse() || done_) return;
      if (room_ && parser_.is_header_done()) return ReadIntoRoom();
    }
  }

  // The rest of a body of declared length, read straight into the caller's room: no copy on the
  // way from the kernel, and never a byte past the body.
  void ReadIntoRoom() {
    if (room_left_ >= kOwnThreadBody && StartReader()) return;
    while (room_left_ > 0) {
      const ssize_t n = ::recv(fd_, room_, room_left_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        Finish(Failure(HttpFailureKind::kConnectionError, std::strerror(errno)));
        return;
      }
      timer_.start(request_.timeout);
      if (n == 0) {
        Finish(Failure(HttpFailureKind::kConnectionError, kCutShort));
        return;
      }
      const char* piece = room_;
      room_ += n;
      room_left_ -= static_cast<size_t>(n);
      if (!sink_(QByteArrayView(piece, n))) {
        stopped_ = true;
        Finish(std::nullopt);
        return;
      }
    }
    body_complete_ = true;
    Finish(std::nullopt);
  }

  // Feeds what was read to the parser; false once the exchange has ended.
  bool Parse() {
    while (begin_ < end_ && !parser_.is_done()) {
      error_code ec;
      const size_t used =
          parser_.put(boost::asio::const_buffer(buffer_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (ec == http::error::need_more) break;
      if (ec) {
        if (stopped_) {
          Finish(std::nullopt);
        } else {
          Finish(Failure(HttpFailureKind::kBadResponse,
                         "the response does not parse: " + ec.message()));
        }
        return false;
      }
      if (used == 0) break;
    }
    if (parser_.is_done()) Finish(std::nullopt);
    return true;
  }

  void OnEnd() {
    if (parser_.is_done()) return Finish(std::nullopt);
    error_code ec;
    if (parser_.is_header_done()) parser_.put_eof(ec);
    if (parser_.is_header_done() && !ec && parser_.is_done()) return Finish(std::nullopt);
    Finish(Failure(HttpFailureKind::kConnectionError, kCutShort));
  }

  bool OnBody(string_view body) {
    if (reply_.status >= 200 && reply_.status <= 299) {
      if (room_) {
        // Bytes that came with the header: into the room like the rest (the parser stops at the
        // body's end, so they fit).
        std::memcpy(room_, body.data(), body.size());
        body = string_view(room_, body.size());
        room_ += body.size();
        room_left_ -= body.size();
        if (room_left_ == 0) body_complete_ = true;
      }
      if (!sink_(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())))) {
        stopped_ = true;
        return false;
      }
      return true;
    }
    if (reply_.status >= 300 && reply_.status <= 399) return true;
    const qsizetype room = kMaxErrorBody - reply_.error_body.size();
    reply_.error_body.append(body.data(),
                             std::min<qsizetype>(room, static_cast<qsizetype>(body.size())));
    return true;
  }

  void OnTimeout() {
    Finish(Failure(reply_.headers_arrived ? HttpFailureKind::kReceiveTimeout
                                          : HttpFailureKind::kConnectionTimeout,
                   "Operation canceled"));
  }

  // The reader of a large body: it receives into the room on a thread of its own and tells this
  // thread how far it got; the pieces reach the sink here, in order.
  struct Reader {
    std::thread thread;
    std::thread populator;  // faults in the room ahead of `thread`
    int wake_fd = -1;       // written to stop it
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};  // bytes of the room written
    std::atomic<int> end{kReading};   // set once, after the last `received`
    std::atomic<int> error{0};
    std::atomic<bool> posted{false};  // a progress call is queued
    static constexpr int kReading = 0, kComplete = 1, kClosed = 2, kFailed = 3;
  };

  bool StartReader() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    reader_ = std::make_unique<Reader>();
    reader_->wake_fd = wake;
    DropNotifier(read_notifier_);
    room_base_ = room_;
    Reader* reader = reader_.get();
    reader->thread = std::thread([this, reader, fd = fd_, base = room_, length = room_left_] {
      size_t got = 0;
      pollfd fds[2] = {{fd, POLLIN, 0}, {reader->wake_fd, POLLIN, 0}};
      int end = Reader::kComplete;
      Populate(base, std::min(length, kFirstPopulateStep));
      while (got < length && !reader->stop.load()) {
        const size_t want = std::min(length - got, got == 0 ? kFirstPopulateStep : kPopulateStep);
        const ssize_t n = ::recv(fd, base + got, want, 0);
        if (n > 0) {
          got += static_cast<size_t>(n);
          reader->received.store(got);
          PostProgress(*reader);
          continue;
        }
        if (n == 0) {
          end = Reader::kClosed;
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ::poll(fds, 2, -1);
          continue;
        }
        reader->error.store(errno);
        end = Reader::kFailed;
        break;
      }
      if (reader->stop.load()) return;
      reader->end.store(end);
      PostProgress(*reader);
    });
    if (room_left_ > kFirstPopulateStep) {
      // The rest of the room is faulted in beside the reads, ahead of them: the reader then copies
      // into pages already there instead of waiting for each fresh piece in turn (zeroing a huge
      // page takes about as long as receiving it). Without this thread the reads fault the pages
      // in themselves.
      try {
        reader->populator = std::thread([reader, base = room_, length = room_left_] {
          for (size_t at = kFirstPopulateStep; at < length && !reader->stop.load();
               at += kPopulateStep) {
            Populate(base + at, std::min(kPopulateStep, length - at));
          }
        });
      } catch (const std::system_error&) {
      }
    }
    return true;
  }

  // Faults in a piece of the room's fresh pages in one call before bytes go there. Taken one by
  // one during the reads, a fault on a page the system has yet to supply can take milliseconds,
  // and the UI thread's own changes to its memory map (a heap growing for a nested body) wait
  // for it meanwhile. A hint only: a system without it faults the pages in as they are written.
  static void Populate(char* base, size_t length) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(base) + length) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)base;
    (void)length;
#endif
  }

  // Queues one progress call at a time; a call already queued reads the newer state.
  void PostProgress(Reader& reader) {
    if (reader.posted.exchange(true)) return;
    QMetaObject::invokeMethod(
        &context_, [this] { OnReaderProgress(); }, Qt::QueuedConnection);
  }

  void OnReaderProgress() {
    auto self = shared_from_this();
    if (done_ || !reader_) return;
    reader_->posted.store(false);
    const int end = reader_->end.load();
    const size_t received = reader_->received.load();
    if (received > delivered_) {
      timer_.start(request_.timeout);
      const char* piece = room_base_ + delivered_;
      const size_t n = received - delivered_;
      delivered_ = received;
      if (!sink_(QByteArrayView(piece, static_cast<qsizetype>(n)))) {
        stopped_ = true;
        Finish(std::nullopt);
        return;
      }
    }
    switch (end) {
      case Reader::kComplete:
        body_complete_ = true;
        Finish(std::nullopt);
        break;
      case Reader::kClosed:
        Finish(Failure(HttpFailureKind::kConnectionError, kCutShort));
        break;
      case Reader::kFailed:
        Finish(Failure(HttpFailureKind::kConnectionError, std::strerror(reader_->error.load())));
        break;
      default:
        break;
    }
  }

  // Ends the reader, if any, before the socket or the room goes.
  void StopReader() {
    if (!reader_) return;
    reader_->stop.store(true);
    const std::uint64_t one = 1;
    (void)!::write(reader_->wake_fd, &one, sizeof(one));
    if (reader_->thread.joinable()) reader_->thread.join();
    if (reader_->populator.joinable()) reader_->populator.join();
    ::close(reader_->wake_fd);
    reader_.reset();
  }

  void Finish(std::optional<HttpFailure> failure) {
    if (done_) return;
    done_ = true;
    StopReader();
    if (lookup_id_ >= 0) QHostInfo::abortHostLookup(lookup_id_);
    timer_.stop();
    const bool whole = parser_.is_done() || body_complete_;
    if (!failure && !stopped_ && fd_ >= 0 && whole && parser_.keep_alive() && begin_ == end_) {
      DropNotifier(read_notifier_);
      DropNotifier(write_notifier_);
      Pool().Put(origin_, fd_);
      fd_ = -1;
    }
    CloseSocket();
    reply_.failure = std::move(failure);
    promise_.addResult(std::move(reply_));
    promise_.finish();
  }

  void CloseSocket() {
    DropNotifier(read_notifier_);
    DropNotifier(write_notifier_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // A notifier may be dropped from its own signal: it goes once the event loop is back.
  static void DropNotifier(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier) return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
  }

  PlainGetRequest request_;
  PlainBodySink sink_;
  PlainGetReply reply_;
  ResponseParser parser_;
  QPromise<PlainGetReply> promise_;
  QObject context_;  // owns the connections of the exchange's callbacks
  QTimer timer_;
  int lookup_id_ = -1;
  std::vector<Endpoint> addresses_;
  size_t next_address_ = 0;
  std::string connect_error_ = "no address to connect to";
  QString origin_;  // host:port, the key of kept connections
  int fd_ = -1;
  bool connecting_ = false;
  bool reused_ = false;     // a kept connection
  bool any_bytes_ = false;  // some of the answer arrived
  std::unique_ptr<QSocketNotifier> write_notifier_;
  std::unique_ptr<QSocketNotifier> read_notifier_;
  QByteArray out_;
  qsizetype sent_ = 0;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool stopped_ = false;  // the sink refused a piece
  bool done_ = false;
  // The caller's room for a body of declared length: where the next bytes go, and how many the
  // body still has.
  char* room_ = nullptr;
  size_t room_left_ = 0;
  bool body_complete_ = false;  // all of it arrived into the room
  std::unique_ptr<Reader> reader_;
  const char* room_base_ = nullptr;  // where the reader started
  size_t delivered_ = 0;             // bytes of the reader's passed to the sink
};

}  // namespace

QCoro::Task<PlainGetReply> PlainGet(PlainGetRequest request, PlainBodySink sink,
                                    std::shared_ptr<CancelToken> cancel) {
  auto exchange = std::make_shared<Exchange>(std::move(request), std::move(sink));
  QFuture<PlainGetReply> answer = exchange->future();
  const int cancel_id = cancel ? cancel->OnCancel([exchange] { exchange->Cancel(); }) : 0;
  if (cancel && cancel->cancelled()) {
    exchange->Cancel();
  } else {
    exchange->Start();
  }
  PlainGetReply reply = co_await answer;
  if (cancel) cancel->Remove(cancel_id);
  co_return reply;
}

}  // namespace app::core::http_client::internal
