#include "host/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return (p.revents & events) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

QByteArray JsonOf(const QStringList& arguments) {
  QJsonObject object{{"v", 1}, {"args", QJsonArray::fromStringList(arguments)}};
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

QByteArray EncodeHandOver(const QStringList& arguments) {
  QByteArray json = JsonOf(arguments);
  if (json.size() > kMaxFrameBytes) {
    QStringList fitted;
    const qsizetype budget = kMaxFrameBytes - JsonOf(QStringList()).size();
    qsizetype used = 0;
    for (const QString& argument : arguments) {
      // An argument's JSON form is at most six bytes per UTF-16 unit, plus quotes and comma.
      const qsizetype cost = JsonOf({argument}).size() - JsonOf({}).size() + 1;
      if (used + cost <= budget) {
        fitted.push_back(argument);
        used += cost;
      } else {
        fitted.push_back(QString());
        used += 3;
      }
    }
    json = JsonOf(fitted);
    if (json.size() > kMaxFrameBytes) json = JsonOf(QStringList());
  }
  QByteArray frame(4, '\0');
  const quint32 length = static_cast<quint32>(json.size());
  frame[0] = static_cast<char>((length >> 24) & 0xff);
  frame[1] = static_cast<char>((length >> 16) & 0xff);
  frame[2] = static_cast<char>((length >> 8) & 0xff);
  frame[3] = static_cast<char>(length & 0xff);
  return frame + json;
}

ParsedFrame ParseHandOver(const QByteArray& buffer) {
  ParsedFrame parsed;
  if (buffer.size() < 4) return parsed;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.constData());
  const quint32 length = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) |
                         (quint32(bytes[2]) << 8) | quint32(bytes[3]);
  if (length == 0 || length > kMaxFrameBytes) {
    parsed.state = ParsedFrame::State::kInvalid;
    return parsed;
  }
  if (buffer.size() < 4 + qsizetype(length)) return parsed;
  parsed.state = ParsedFrame::State::kInvalid;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(buffer.mid(4, length), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return parsed;
  const QJsonObject object = document.object();
  if (object.value("v") != QJsonValue(1) || !object.value("args").isArray()) return parsed;
  QStringList arguments;
  for (const QJsonValue& value : object.value("args").toArray()) {
    if (!value.isString()) return parsed;
    arguments.push_back(value.toString());
  }
  parsed.state = ParsedFrame::State::kComplete;
  parsed.arguments = std::move(arguments);
  parsed.consumed = 4 + length;
  return parsed;
}

bool IsPrivateFolder(const QString& path) {
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  if (::lstat(native.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

tarvex::Result<QString> RuntimeFolder() {
  const QString from_environment = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!from_environment.isEmpty() && QDir::isAbsolutePath(from_environment) &&
      IsPrivateFolder(from_environment)) {
    return QDir::cleanPath(from_environment);
  }
  // Qt's runtime location makes a private folder of the user's own when the variable is unset
  // or unfit.
  const QString fallback = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!fallback.isEmpty() && IsPrivateFolder(fallback)) return QDir::cleanPath(fallback);
  return tarvex::Error::New("no private runtime folder");
}

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

SingleInstance::SingleInstance(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

SingleInstance::~SingleInstance() { Close(); }

QString SingleInstance::socketPath() const {
  return QDir(options_.folder).filePath(QString::fromLatin1(kSocketName));
}

QString SingleInstance::lockPath() const {
  return QDir(options_.folder).filePath(QString::fromLatin1(kLockName));
}

SingleInstance::HandOverResult SingleInstance::HandOver(const QStringList& arguments,
                                                        std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  const QByteArray path = QFile::encodeName(socketPath());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= qsizetype(sizeof(address.sun_path))) return HandOverResult::kNoInstance;
  std::memcpy(address.sun_path, path.constData(), path.size());

  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return HandOverResult::kNoInstance;
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return HandOverResult::kNoInstance;
    if (!WaitFor(socket.get(), POLLOUT, deadline)) return HandOverResult::kNoInstance;
    int error = 0;
    socklen_t size = sizeof(error);
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return HandOverResult::kNoInstance;
  }
  // The listener must be this user's: links are handed to no one else.
  if (PeerUid(socket.get()) != ::getuid()) return HandOverResult::kRefused;

  const QByteArray frame = EncodeHandOver(arguments);
  qsizetype sent = 0;
  while (sent < frame.size()) {
    const ssize_t n =
        ::send(socket.get(), frame.constData() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(socket.get(), POLLOUT, deadline)) {
      continue;
    }
    return HandOverResult::kRefused;
  }
  while (WaitFor(socket.get(), POLLIN, deadline)) {
    char answer = 0;
    const ssize_t n = ::recv(socket.get(), &answer, 1, 0);
    if (n == 1) return answer == kAcknowledgement ? HandOverResult::kDelivered
                                                  : HandOverResult::kRefused;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  return HandOverResult::kRefused;
}

SingleInstance::HandOverResult SingleInstance::HandOverWithRetry(
    const QStringList& arguments, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  HandOverResult result = HandOverResult::kNoInstance;
  for (;;) {
    const auto left = std::chrono::milliseconds(RemainingMs(deadline));
    if (left.count() <= 0) return result;
    result = HandOver(arguments, left);
    if (result == HandOverResult::kDelivered) return result;
    QThread::msleep(static_cast<unsigned long>(std::min<int64_t>(100, RemainingMs(deadline))));
  }
}

bool SingleInstance::TryLock() {
  lock_ = std::make_unique<QLockFile>(lockPath());
  // A lock is stale only when its process is gone; age alone never makes it so.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) return true;
  lock_.reset();
  return false;
}

tarvex::Status SingleInstance::Listen() {
  const QString path = socketPath();
  // Safe: the lock is ours, so a socket file there is a dead instance's.
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    auto error = tarvex::Error::New("cannot listen for later starts: " +
                                    server_->errorString().toStdString());
    server_.reset();
    return error;
  }
  ::chmod(QFile::encodeName(path).constData(), 0600);
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
  return tarvex::Ok();
}

void SingleInstance::Close() {
  if (server_) {
    server_->close();
    server_.reset();
  }
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

void SingleInstance::OnConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (PeerUid(static_cast<int>(socket->socketDescriptor())) != ::getuid()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    timer->start(kHandOverLimit);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, timer, buffer] {
      buffer->append(socket->read(4 + kMaxFrameBytes + 1 - buffer->size()));
      const ParsedFrame frame = ParseHandOver(*buffer);
      if (frame.state == ParsedFrame::State::kIncomplete) {
        if (buffer->size() <= 4 + kMaxFrameBytes) return;
      }
      timer->stop();
      if (frame.state != ParsedFrame::State::kComplete) {
        socket->abort();
        socket->deleteLater();
        return;
      }
      // The link is queued before the later start hears that it was delivered.
      emit handOver(frame.arguments);
      socket->write(&kAcknowledgement, 1);
      socket->flush();
      socket->disconnectFromServer();
    });
  }
}

}  // namespace host
