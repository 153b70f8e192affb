/*
 * Fetches pages and downloads over HTTP with retries, redirects, an optional local proxy and
 * cancellation. The public calls build a Request and hand it to Send, which probes the proxy port
 * once and repeats Attempt after growing delays. Attempt follows redirects hop by hop: direct
 * downloads over plain HTTP go through PlainDownloadHop, the rest through Qt's network manager.
 * Both ways write through DownloadFile, which hides whether the body ends in a file or in the
 * caller's buffer. Failures come back as HttpFailure values, whose kind, status and format flag
 * decide about another try.
 */
#include "app/core/http_client/http_client.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/core/http_client/internal/plain_get.h"

namespace app::core::http_client {
namespace {

// Counted after the first attempt, so there are at most four attempts.
constexpr int kMaxRetries = 3;
// Counted anew in each attempt: hops 0 to 9 may redirect, and a redirect answered at hop 10 is a
// failure.
constexpr int kMaxRedirects = 10;

// Brings scheme, host and port into one comparable form. The default port is filled in, so a host
// without a port equals the same host with port 80 under http or 443 under https. The credentials
// are bound to this string.
QString Origin(const QUrl& url) {
  return url.scheme().toLower() + "://" + url.host().toLower() + ":" +
         QString::number(url.port(url.scheme().toLower() == "https" ? 443 : 80));
}

// Picks out the errors that concern the way to the proxy and not the target; Attempt answers them
// by going direct.
bool IsProxyError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
      return true;
    default:
      return false;
  }
}

HttpResponse ResponseOf(QNetworkReply& reply) {
  HttpResponse response;
  // Without an answer the attribute is unset and toInt gives 0, which the code below reads as "no
  // status".
  response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  for (const auto& pair : reply.rawHeaderPairs()) response.headers.push_back(pair);
  return response;
}

// A cancelled request is not repeated. A bad response is repeated only for the listed statuses or
// when no status is known: 503 is tried again, 404 and a 302 from too many redirects are not.
// Other failures are repeated unless format_error marks them as bound to happen again.
bool ShouldRetry(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::kCancel:
      return false;
    case HttpFailureKind::kBadResponse:
      return !failure.response || failure.response->status == 0 ||
             DioHttpClient::IsRetriedStatus(failure.response->status);
    default:
      return !failure.format_error;
  }
}

// A reply's own signals, connected by name to the functions given: a connection by member
// pointer would bind the program to the network library's symbols at start, and a download
// over plain HTTP, which does not use that library, should not load it.
class ReplySignals : public QObject {
  Q_OBJECT

 public:
  // The functions given may refer to locals of the caller, so this object must be destroyed before
  // those locals. Its connections end with it.
  ReplySignals(QNetworkReply* reply, std::function<void()> on_meta_data,
               std::function<void()> on_finished)
      : on_meta_data_(std::move(on_meta_data)), on_finished_(std::move(on_finished)) {
    QObject::connect(reply, SIGNAL(metaDataChanged()), this, SLOT(MetaDataChanged()));
    QObject::connect(reply, SIGNAL(finished()), this, SLOT(Finished()));
  }

 private Q_SLOTS:
  void MetaDataChanged() { on_meta_data_(); }
  void Finished() { on_finished_(); }

 private:
  std::function<void()> on_meta_data_;
  std::function<void()> on_finished_;
};

// Asks for huge pages under the whole 2 MiB pages of a large buffer not yet touched; a hint only.
void AdviseHugePages(char* data, qsizetype size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // The start is rounded up and the end down to multiples of 2 MiB. A buffer from 3 to 9 MiB gets
  // the advice for 4 to 8 MiB; one that holds no whole huge page gives end <= begin and is
  // skipped.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(size)) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// A download's body, written to a file beside the target (owner-only) and renamed onto it once
// complete, so a failed download leaves an earlier file as it was. The file is a work file that
// is read back at once: nothing is synced to the disk. A download into memory appends to the
// caller's buffer instead, which each attempt empties first, and stops above its limit.
class DownloadFile {
 public:
  // The part file lies in the target's own folder, because a rename cannot cross file systems.
  explicit DownloadFile(const QString& target)
      : target_(target), file_(target + QStringLiteral(".part-XXXXXX")) {}
  // Only the address of the buffer is kept, so the buffer must outlive this object.
  DownloadFile(QByteArray& memory, qint64 max_bytes) : memory_(&memory), max_bytes_(max_bytes) {}
  // A body in memory keeps only the bytes that arrived, even when room was made for more.
  ~DownloadFile() {
    if (memory_ && memory_->size() > written_) memory_->resize(written_);
  }

  // The file goes with the object unless committed.
  bool open() {
    if (!memory_) {
      // A folder that could not be made shows up as a failure of the open that follows.
      QDir().mkpath(QFileInfo(target_).absolutePath());
      return file_.open();
    }
    memory_->clear();
    return true;
  }
  // Takes the next piece of the body. False means that nothing more should be written, with the
  // reason in errorString().
  bool write(QByteArrayView bytes) {
    if (memory_ && in_place_) {
      // Received into the room of Room(): already where it belongs.
      written_ += bytes.size();
      return true;
    }
    if (memory_) {
      // Tested before appending, so the buffer does not pass the limit: with a limit of 100 and 90
      // written, 10 more bytes fit and 11 are refused.
      if (written_ + bytes.size() > max_bytes_) {
        too_large_ = true;
        error_ = QStringLiteral("the body exceeds %1 bytes").arg(max_bytes_);
        return false;
      }
      memory_->append(bytes);
    } else if (file_.write(bytes.data(), bytes.size()) != bytes.size()) {
      return false;
    }
    written_ += bytes.size();
    return true;
  }
  // The length the server declares, when it does: a body in memory gets its room at once, a
  // large one in huge pages where the system gives them (a page fault for every 4 KiB of a 10 MB
  // body costs more than copying it).
  void Expect(qint64 bytes) {
    // A declared length above the limit reserves nothing; the refusal itself is left to write().
    if (!memory_ || bytes <= 0 || bytes > max_bytes_) return;
    memory_->reserve(bytes);
    AdviseHugePages(memory_->data(), memory_->capacity());
  }
  // Room in memory for a whole body of `bytes`, declared by the server, for the download to
  // receive into (each piece then passed to write() in order, in place); null when the body is
  // kept in a file or is above the limit.
  char* Room(qint64 bytes) {
    // In-place receiving starts at the beginning of the buffer, so it is refused once bytes have
    // been written.
    if (!memory_ || bytes <= 0 || bytes > max_bytes_ || written_ > 0) return nullptr;
    if (memory_->capacity() < bytes) Expect(bytes);
    // From here the size of the buffer is the declared length, not what has arrived. If 1000 bytes
    // are declared and 300 come, commit() or the destructor cuts it back to 300.
    memory_->resize(bytes);
    in_place_ = true;
    return memory_->data();
  }
  // The bytes written so far.
  qint64 written() const { return written_; }
  // Makes the body final. In file mode the target is untouched until the rename succeeds.
  bool commit() {
    if (memory_) {
      // Only when the sizes differ: a body written in place may be shared by its reader, and a
      // resize would copy it.
      if (memory_->size() != written_) memory_->resize(written_);
      return true;
    }
    // Pushes out buffered bytes first, so that a full disk is noticed before the old file is
    // replaced.
    if (!file_.flush()) return false;
    // The system's rename replaces an existing target in one step, whereas QFile::rename refuses
    // when the target exists.
    if (std::rename(QFile::encodeName(file_.fileName()).constData(),
                    QFile::encodeName(target_).constData()) != 0) {
      error_ = QString::fromLocal8Bit(std::strerror(errno));
      return false;
    }
    // The file now belongs to the target name and must not be removed with this object.
    file_.setAutoRemove(false);
    file_.close();
    return true;
  }
  QString errorString() const { return error_.isEmpty() ? file_.errorString() : error_; }
  // The failure of a write that went past the limit: the same body would do so again, so it is
  // not retried.
  std::optional<HttpFailure> TooLarge() const {
    if (!too_large_) return std::nullopt;
    // The last field sets format_error, which makes ShouldRetry refuse.
    return HttpFailure{HttpFailureKind::kUnknown, error_.toStdString(), {}, true};
  }

 private:
  QString target_;
  QTemporaryFile file_;
  // Null selects the file mode; the caller owns the buffer.
  QByteArray* memory_ = nullptr;
  qint64 max_bytes_ = 0;
  bool too_large_ = false;
  bool in_place_ = false;  // the body is received into memory_ as sized by Room()
  QString error_;
  // The true length of the body so far, also while memory_ is already sized for all of it.
  qint64 written_ = 0;
};

// The body's target: the caller's buffer, or else the file to save.
std::unique_ptr<DownloadFile> MakeDownloadFile(QByteArray* memory, qint64 max_bytes,
                                               const std::optional<QString>& save_path) {
  // The buffer takes precedence. Without one save_path must be set, since it is dereferenced
  // unchecked.
  if (memory) return std::make_unique<DownloadFile>(*memory, max_bytes);
  return std::make_unique<DownloadFile>(*save_path);
}

}  // namespace

// Returns the first header of that name, ignoring case. A missing header and an empty one both
// give an empty array.
QByteArray HttpResponse::Header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

void CancelToken::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // The list is moved out before the calls, so a callback may add or remove entries without
  // disturbing the loop. The early return above keeps a second Cancel from running anything.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, callback] : callbacks) callback();
}

// A callback added after Cancel is not run, so callers look at cancelled() first, as Attempt does
// at the start of each hop.
int CancelToken::OnCancel(std::function<void()> callback) {
  callbacks_.emplace_back(next_id_, std::move(callback));
  return next_id_++;
}

// An id that is unknown or whose callback has already run is ignored.
void CancelToken::Remove(int id) {
  callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                  [id](const auto& c) { return c.first == id; }),
                   callbacks_.end());
}

// Takes the user info out of a URL. For "u:p@host/a@b" behind the scheme it gives "u:p" and the
// URL with "host/a@b". Without a scheme or user info the URL comes back unchanged.
std::pair<std::optional<QString>, QString> SplitUserInfo(const QString& url) {
  const int scheme_end = url.indexOf("://");
  if (scheme_end < 0) return {std::nullopt, url};
  const int start = scheme_end + 3;
  int end = url.size();
  // The host part ends at the first of these three characters, so an @ in the path or query is not
  // taken for the end of the user info.
  for (QChar stop : {QChar('/'), QChar('?'), QChar('#')}) {
    const int at = url.indexOf(stop, start);
    if (at >= 0) end = std::min(end, at);
  }
  // The last @ is the separator, so a password that contains one stays whole. The test below also
  // covers -1 for not found.
  const int at = url.lastIndexOf('@', end - 1);
  if (at < start) return {std::nullopt, url};
  return {url.mid(start, at - start), url.left(start) + url.mid(at + 1)};
}

// Turns a numeric IPv4 or IPv6 address into a socket address and gives nothing for a host name.
// AI_NUMERICHOST rules out a name lookup, so the call does not wait for the network. No port is
// requested.
std::optional<sockaddr_storage> AddressLiteral(const QString& host) {
  QString name = host;
  // An IPv6 address in a URL stands in brackets, which getaddrinfo does not accept.
  if (name.startsWith('[') && name.endsWith(']')) name = name.mid(1, name.size() - 2);
  if (name.isEmpty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.toUtf8().constData(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<sockaddr_storage> address;
  if (found->ai_addrlen <= sizeof(sockaddr_storage)) {
    address.emplace();
    std::memcpy(&*address, found->ai_addr, found->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return address;
}

// Membership is by exact value, not by range: 500 and 502 are retried, 501 is not.
bool DioHttpClient::IsRetriedStatus(int status) {
  static constexpr int kRetried[] = {408, 429, 440, 460, 499, 500, 502, 503, 504,
                                     520, 521, 522, 523, 524, 525, 527, 598, 599};
  return std::find(std::begin(kRetried), std::end(kRetried), status) != std::end(kRetried);
}

// What one call needs, kept the same through all its attempts and hops. A download has either
// save_path or memory set; with neither, the body is returned in the response.
struct DioHttpClient::Request {
  QString url;
  std::optional<QByteArray> authorization;
  // The authorization header is sent only to this origin, so a redirect elsewhere does not carry
  // it along.
  QString authorization_origin;
  QByteArray user_agent;
  std::optional<QString> save_path;
  QByteArray* memory = nullptr;  // with save_path unset: the body is kept here
  qint64 max_bytes = 0;
  // May be null, so each use tests it first.
  std::shared_ptr<CancelToken> cancel;
  BodyPiece on_piece;
};

// The three delays match the three retries allowed by kMaxRetries.
DioHttpClient::DioHttpClient(std::chrono::milliseconds timeout, QString user_agent, bool)
    : InfraLogger("DioHttpClient"),
      timeout_(timeout),
      user_agent_(std::move(user_agent)),
      retry_delays_({std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3)}) {}

DioHttpClient::~DioHttpClient() = default;

// The port is read at the next Send, and again at each proxied hop of a request already under way.
void DioHttpClient::SetProxyPort(int port) {
  proxy_port_ = port;
  logger().Debug("setting proxy port: [" + std::to_string(port) + "]");
}

// Tries a TCP connection to the IPv4 loopback address without blocking the event loop. Whichever
// comes first, the end of the connect or the time limit, settles the answer.
QCoro::Task<bool> DioHttpClient::IsPortOpen(int port, std::chrono::milliseconds limit) {
  // A port out of range, 0 included, counts as closed, and the request then goes direct.
  if (port <= 0 || port > 65535) co_return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int started = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // The connect was decided at once: 0 is a success, and an error other than EINPROGRESS a
  // refusal.
  if (started == 0 || errno != EINPROGRESS) {
    ::close(fd);
    co_return started == 0;
  }
  auto promise = std::make_shared<QPromise<bool>>();
  promise->start();
  QFuture<bool> answer = promise->future();
  auto settle = [promise](bool connected) {
    // The notifier and the timer may both fire; only the first may finish the promise.
    if (promise->future().isFinished()) return;
    promise->addResult(connected);
    promise->finish();
  };
  // The connect ends, refused or not, once the socket can be written.
  QSocketNotifier notifier(fd, QSocketNotifier::Write);
  QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [fd, settle] {
    int error = 0;
    socklen_t size = sizeof(error);
    // Being writable does not mean connected. SO_ERROR holds the outcome, and 0 stands for
    // success.
    const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    settle(ok);
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &timer, [settle] { settle(false); });
  timer.start(limit);
  const bool connected = co_await answer;
  // Stops the watching before the descriptor is closed, since its number may be given out again.
  notifier.setEnabled(false);
  ::close(fd);
  co_return connected;
}

// Moves credentials from the URL into a Basic header and notes the origin they belong to, so that
// request.url no longer contains them.
DioHttpClient::Request DioHttpClient::MakeRequest(const QString& url,
                                                  std::optional<QString> user_agent) const {
  Request request;
  auto [user_info, bare] = SplitUserInfo(url);
  request.url = bare;
  if (user_info) {
    request.authorization = "Basic " + user_info->toUtf8().toBase64();
    request.authorization_origin = Origin(QUrl(bare));
  }
  request.user_agent = user_agent.value_or(user_agent_).toUtf8();
  return request;
}

QCoro::Task<HttpResult> DioHttpClient::Get(QString url) {
  co_return co_await Send(MakeRequest(url, std::nullopt));
}

// A retry delivers the body to on_piece again from offset 0, so the receiver must cope with
// offsets it has already seen.
QCoro::Task<HttpResult> DioHttpClient::Download(QString url, QString save_path,
                                                std::shared_ptr<CancelToken> cancel,
                                                std::optional<QString> user_agent,
                                                BodyPiece on_piece) {
  Request request = MakeRequest(url, std::move(user_agent));
  request.save_path = std::move(save_path);
  request.cancel = std::move(cancel);
  request.on_piece = std::move(on_piece);
  co_return co_await Send(std::move(request));
}

// The body is kept by address, so the buffer must live until the task ends.
QCoro::Task<HttpResult> DioHttpClient::DownloadToMemory(QString url, QByteArray& body,
                                                        qint64 max_bytes,
                                                        std::shared_ptr<CancelToken> cancel,
                                                        std::optional<QString> user_agent,
                                                        BodyPiece on_piece) {
  Request request = MakeRequest(url, std::move(user_agent));
  request.memory = &body;
  request.max_bytes = max_bytes;
  request.cancel = std::move(cancel);
  request.on_piece = std::move(on_piece);
  co_return co_await Send(std::move(request));
}

QCoro::Task<HttpResult> DioHttpClient::Send(Request request) {
  // Probed once for all attempts. Attempt takes the answer by value, so a fallback to direct
  // inside one attempt does not carry over to the next.
  const bool proxied = co_await IsPortOpen(proxy_port_);
  for (int retry = 0;; ++retry) {
    HttpResult result = co_await Attempt(request, proxied);
    if (result.ok() || retry >= kMaxRetries || !ShouldRetry(result.failure())) co_return result;
    if (request.cancel && request.cancel->cancelled()) co_return result;
    // Retry 0 waits for the first delay, retry 1 for the second; the index is held at the last
    // entry if the list is shorter.
    const auto delay =
        retry_delays_[std::min<size_t>(static_cast<size_t>(retry), retry_delays_.size() - 1)];
    // A precise timer: a coarse one may fire up to 5 % early.
    QTimer wait;
    wait.setTimerType(Qt::PreciseTimer);
    wait.setSingleShot(true);
    wait.start(delay);
    co_await wait;
    // Cancelling does not cut the wait short. It is noticed here, and the failure of the last
    // attempt is returned.
    if (request.cancel && request.cancel->cancelled()) co_return result;
  }
}

// Runs one attempt, each turn of the loop being one request. The loop goes round again for a
// redirect or to leave the proxy; the other outcomes return.
QCoro::Task<HttpResult> DioHttpClient::Attempt(const Request& request, bool proxied) {
  QUrl url(request.url);
  for (int hop = 0;; ++hop) {
    if (request.cancel && request.cancel->cancelled()) {
      co_return HttpFailure{HttpFailureKind::kCancel, "the request was cancelled", {}, false};
    }
    const bool download = request.save_path || request.memory;
    // Tested for each hop, so a redirect from http to https moves the download over to the network
    // manager.
    if (!proxied && download && url.scheme().compare("http", Qt::CaseInsensitive) == 0) {
      // A direct download over plain HTTP: read on this thread, each piece written from the
      // exchange's own buffer.
      PlainHop hop_result = co_await PlainDownloadHop(request, url);
      if (hop_result.redirect) {
        // The hop has already put a "too many redirects" failure into result, which is used only
        // when no hops are left.
        if (hop >= kMaxRedirects) co_return std::move(*hop_result.result);
        url = *hop_result.redirect;
        continue;
      }
      co_return std::move(*hop_result.result);
    }
    QNetworkRequest req(url);
    req.setRawHeader("User-Agent", request.user_agent);
    if (request.authorization && Origin(url) == request.authorization_origin) {
      req.setRawHeader("authorization", *request.authorization);
    }
    req.setTransferTimeout(static_cast<int>(timeout_.count()));
    // Redirects are followed by this loop, which counts them and decides anew about the
    // credentials.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    // Proxied and direct requests use separate managers, so setting the proxy does not affect
    // direct ones.
    QNetworkAccessManager* manager = Manager(proxied ? proxied_ : direct_);
    if (proxied) {
      // The port held now; connections already open keep theirs.
      manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                      static_cast<quint16>(proxy_port_)));
    }
    std::unique_ptr<QNetworkReply> reply(manager->get(req));
    bool headers_arrived = false;
    std::unique_ptr<DownloadFile> file;
    std::string write_error;
    auto finished = std::make_shared<QPromise<void>>();
    finished->start();
    QFuture<void> done = finished->future();
    ReplySignals signals_of_reply(
        reply.get(), [&] { headers_arrived = true; },
        [finished] {
          // Finishing the promise twice is avoided, whatever makes the reply report its end.
          if (!finished->future().isFinished()) finished->finish();
        });
    auto success = [&] {
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      return status >= 200 && status <= 299;
    };
    if (download) {
      QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), [&] {
        // The body of an error or redirect stays unread here, so that the error case below can
        // collect it. After a failed write nothing more is taken.
        if (!success() || !write_error.empty()) return;
        // The target is opened with the first bytes of a 2xx answer, so an error answer does not
        // touch it.
        if (!file) {
          file = MakeDownloadFile(request.memory, request.max_bytes, request.save_path);
          if (!file->open()) {
            write_error = file->errorString().toStdString();
            reply->abort();
            return;
          }
          // A missing length reads as 0, which Expect ignores.
          file->Expect(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        }
        const QByteArray chunk = reply->readAll();
        // Taken before the write, which moves the position on. With 100 bytes written and a chunk
        // of 50, on_piece gets offset 100.
        const qint64 offset = file->written();
        if (!file->write(chunk)) {
          write_error = file->errorString().toStdString();
          // Ends the reply early, which also ends the wait below; write_error tells the reason.
          reply->abort();
        } else if (request.on_piece && !chunk.isEmpty()) {
          request.on_piece(offset, chunk);
        }
      });
    }
    const int cancel_id =
        request.cancel ? request.cancel->OnCancel([&reply] { reply->abort(); }) : 0;
    if (!reply->isFinished()) co_await done;
    // The callback refers to this turn's reply, so it has to go before the reply does.
    if (request.cancel) request.cancel->Remove(cancel_id);

    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Tested before the errors, because the abort of a cancel leaves an error on the reply too.
    if (request.cancel && request.cancel->cancelled()) {
      file.reset();
      co_return HttpFailure{HttpFailureKind::kCancel, "the request was cancelled", {}, false};
    }
    // Only without any status may the request be repeated direct. A closed connection counts
    // against the proxy only if no headers came.
    if (proxied && status == 0 &&
        (IsProxyError(error) ||
         (error == QNetworkReply::RemoteHostClosedError && !headers_arrived))) {
      // The proxy cannot be reached, or closed the connection before any answer: this attempt
      // goes direct.
      proxied = false;
      // Cancels out the loop's increment, so the change to direct does not use up a redirect. The
      // URL stays at the current hop.
      --hop;
      continue;
    }
    // Comes ahead of the general errors, since the abort after a failed write would otherwise be
    // taken for a timeout.
    if (!write_error.empty()) {
      if (auto too_large = file->TooLarge()) co_return *too_large;
      co_return HttpFailure{
          HttpFailureKind::kUnknown, "cannot write the download: " + write_error, {}, false};
    }
    // 304 is no redirect, and a 3xx without a Location falls through to the bad response below.
    if (status >= 300 && status <= 399 && status != 304 && reply->hasRawHeader("Location")) {
      file.reset();
      if (hop >= kMaxRedirects) {
        co_return HttpFailure{HttpFailureKind::kBadResponse, "too many redirects",
                              ResponseOf(*reply), false};
      }
      // A relative Location is resolved against the URL of this hop, not the first one.
      url = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
      continue;
    }
    if (status != 0 && !success()) {
      file.reset();
      HttpResponse response = ResponseOf(*reply);
      response.body = QString::fromUtf8(reply->readAll());
      co_return HttpFailure{HttpFailureKind::kBadResponse,
                            "the server answered " + std::to_string(status), std::move(response),
                            false};
    }
    if (error != QNetworkReply::NoError) {
      file.reset();
      HttpFailureKind kind = HttpFailureKind::kConnectionError;
      switch (error) {
        // Cancels and failed writes have returned above, so an aborted reply here stands for the
        // transfer timeout. Whether headers came tells the receive phase from the connection
        // phase.
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError:
          kind = headers_arrived ? HttpFailureKind::kReceiveTimeout
                                 : HttpFailureKind::kConnectionTimeout;
          break;
        case QNetworkReply::SslHandshakeFailedError:
          kind = HttpFailureKind::kBadCertificate;
          break;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
          kind = HttpFailureKind::kConnectionError;
          break;
        default:
          kind = HttpFailureKind::kUnknown;
      }
      co_return HttpFailure{kind, reply->errorString().toStdString(), {}, false};
    }
    HttpResponse response = ResponseOf(*reply);
    if (download) {
      if (!file) {
        // An empty body still replaces the file.
        file = MakeDownloadFile(request.memory, request.max_bytes, request.save_path);
        if (!file->open()) {
          co_return HttpFailure{HttpFailureKind::kUnknown,
                                "cannot write the download: " + file->errorString().toStdString(),
                                {},
                                false};
        }
      }
      // Bytes may still be buffered when the reply finishes; they must be written before the
      // commit.
      const QByteArray rest = reply->readAll();
      const qint64 offset = file->written();
      if (!file->write(rest)) {
        if (auto too_large = file->TooLarge()) co_return *too_large;
        co_return HttpFailure{HttpFailureKind::kUnknown,
                              "cannot write the download: " + file->errorString().toStdString(),
                              {},
                              false};
      }
      if (request.on_piece && !rest.isEmpty()) request.on_piece(offset, rest);
      if (!file->commit()) {
        co_return HttpFailure{HttpFailureKind::kUnknown,
                              "cannot write the download: " + file->errorString().toStdString(),
                              {},
                              false};
      }
      // The body went to the file or buffer, so the response carries only status and headers.
      co_return response;
    }
    const QByteArray body = reply->readAll();
    // The declared content type decides, not the body: JSON becomes an object or array, anything
    // else text. JSON that does not parse sets format_error and is not retried.
    if (reply->header(QNetworkRequest::ContentTypeHeader).toString().toLower().contains("json")) {
      QJsonParseError parse{};
      const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
      if (parse.error != QJsonParseError::NoError) {
        co_return HttpFailure{HttpFailureKind::kUnknown,
                              "FormatException: " + parse.errorString().toStdString(),
                              {},
                              true};
      }
      response.body = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    } else {
      response.body = QString::fromUtf8(body);
    }
    co_return response;
  }
}

QNetworkAccessManager* DioHttpClient::Manager(std::unique_ptr<QNetworkAccessManager>& manager) {
  if (!manager) {
    manager = std::make_unique<QNetworkAccessManager>();
    // An explicit NoProxy keeps an application-wide proxy from applying. Attempt sets the local
    // one on the proxied manager afterwards.
    manager->setProxy(QNetworkProxy::NoProxy);
  }
  return manager.get();
}

// Makes one request of a direct download. The caller gets a redirect together with a ready
// failure, or a final result alone. The outcomes are tested in the same order as in Attempt:
// cancel, write error, redirect, status, transport failure.
QCoro::Task<DioHttpClient::PlainHop> DioHttpClient::PlainDownloadHop(const Request& request,
                                                                     QUrl url) {
  internal::PlainGetRequest plain;
  plain.url = url;
  plain.user_agent = request.user_agent;
  if (request.authorization && Origin(url) == request.authorization_origin) {
    plain.authorization = *request.authorization;
  }
  plain.timeout = timeout_;
  // The callbacks below refer to these locals, which stay alive in the coroutine while PlainGet is
  // awaited.
  std::unique_ptr<DownloadFile> file;
  std::string write_error;
  // Called at the start of the body, at a piece if there is no target yet, or at the end for an
  // empty body. The reason for a failure is left in write_error.
  auto open_file = [&] {
    file = MakeDownloadFile(request.memory, request.max_bytes, request.save_path);
    if (file->open()) return true;
    write_error = file->errorString().toStdString();
    return false;
  };
  plain.on_body_start = [&](std::optional<qint64> length) {
    if (!file && !open_file()) return false;
    if (length) file->Expect(*length);
    return true;
  };
  // Offers the buffer itself for receiving, which saves a copy. Null, as for a download to a file,
  // means that the pieces have to be written.
  plain.body_room = [&](qint64 length) { return file ? file->Room(length) : nullptr; };
  internal::PlainBodySink sink = [&](QByteArrayView piece) {
    if (!file && !open_file()) return false;
    const qint64 offset = file->written();
    if (!file->write(piece)) {
      write_error = file->errorString().toStdString();
      return false;
    }
    if (request.on_piece && !piece.isEmpty()) {
      // The array only wraps the exchange's buffer without copying it, so on_piece must copy what
      // it wants to keep after the call.
      request.on_piece(offset, QByteArray::fromRawData(piece.data(), piece.size()));
    }
    return true;
  };
  internal::PlainGetReply reply = co_await internal::PlainGet(plain, sink, request.cancel);
  PlainHop hop;
  HttpResponse response;
  response.status = reply.status;
  response.headers = std::move(reply.headers);
  if ((request.cancel && request.cancel->cancelled()) ||
      (reply.failure && reply.failure->kind == HttpFailureKind::kCancel)) {
    hop.result = HttpFailure{HttpFailureKind::kCancel, "the request was cancelled", {}, false};
    co_return hop;
  }
  if (!write_error.empty()) {
    // The target exists here, because write_error is only set after it was made.
    if (auto too_large = file->TooLarge()) {
      hop.result = std::move(*too_large);
    } else {
      hop.result = HttpFailure{
          HttpFailureKind::kUnknown, "cannot write the download: " + write_error, {}, false};
    }
    co_return hop;
  }
  const int status = reply.status;
  // Header returns its own array, so the value stays usable after the response is moved from
  // below.
  const QByteArray location = response.Header("Location");
  if (status >= 300 && status <= 399 && status != 304 && !location.isEmpty()) {
    hop.redirect = url.resolved(QUrl::fromEncoded(location));
    // Prepared in advance for the caller, which drops it as long as it may still follow redirects.
    hop.result = HttpFailure{HttpFailureKind::kBadResponse, "too many redirects",
                             std::move(response), false};
    co_return hop;
  }
  if (status != 0 && (status < 200 || status > 299)) {
    response.body = QString::fromUtf8(reply.error_body);
    hop.result =
        HttpFailure{HttpFailureKind::kBadResponse, "the server answered " + std::to_string(status),
                    std::move(response), false};
    co_return hop;
  }
  // Comes after the status tests, so an error answer whose body broke off is still reported with
  // its status.
  if (reply.failure) {
    hop.result = std::move(*reply.failure);
    co_return hop;
  }
  // An empty body still replaces the file.
  if (!file && !open_file()) {
    hop.result = HttpFailure{
        HttpFailureKind::kUnknown, "cannot write the download: " + write_error, {}, false};
    co_return hop;
  }
  // Reached only with a 2xx status and no failure, or with neither a status nor a failure, so a
  // broken transfer does not replace an earlier file.
  if (!file->commit()) {
    hop.result = HttpFailure{HttpFailureKind::kUnknown,
                             "cannot write the download: " + file->errorString().toStdString(),
                             {},
                             false};
    co_return hop;
  }
  hop.result = std::move(response);
  co_return hop;
}

}  // namespace app::core::http_client

#include "http_client.moc"
