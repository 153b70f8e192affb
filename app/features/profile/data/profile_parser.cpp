#include "app/features/profile/data/profile_parser.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QUrl>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "app/core/preferences/validators.h"
#include "app/features/profile/data/profile_dao.h"

namespace app::features::profile::data {
namespace {

using core::db::ProfileEntriesCompanion;
using core::http_client::CancelToken;
using core::http_client::HttpFailureKind;
using core::logger::SensitiveLog;
using model::LocalProfileEntity;
using model::ProfileEntity;
using model::RemoteProfileEntity;
using model::SubscriptionInfo;
using model::UserOverride;
using settings::model::Json;

// The header keys a subscription may set.
constexpr const char* kHeaderKeys[] = {
    "profile-title", "content-disposition",  "subscription-userinfo", "profile-update-interval",
    "support-url",   "profile-web-page-url", "enable-warp",           "enable-fragment"};
// The override keys the working header map may carry into the profile's override.
constexpr const char* kOverrideKeys[] = {
    "connection-test-url", "direct-dns-address", "remote-dns-address", "warp", "warp2",
    "tls-tricks"};
constexpr int kHeaderLines = 10;

ProfileFailure Unexpected(const tarvex::Error& error) {
  return ProfileFailure::Unexpected(error.message());
}

// The refusal of a body above the cap.
std::string BodyAboveCap() {
  return "the subscription body exceeds " + std::to_string(ProfileParser::kMaxBodyBytes) + " bytes";
}

// Opens a downloaded or pasted body for reading; refused above the body cap.
tarvex::Status OpenBody(QFile& file) {
  if (!file.open(QIODevice::ReadOnly)) {
    return tarvex::Error::New("cannot read " + file.fileName().toStdString() + ": " +
                              file.errorString().toStdString());
  }
  if (file.size() > ProfileParser::kMaxBodyBytes) return tarvex::Error::New(BodyAboveCap());
  return tarvex::Ok();
}

// The part of a file header collection reads: up to the end of its tenth line, which is all it
// looks at (a text with a line end is never strict base64, so it is not decoded as a whole), or
// the whole text when it has fewer lines, a single line of base64 among them. Refused above the
// body cap and without a byte-order mark, as the body read gives it.
tarvex::Result<QByteArray> ReadHeaderText(const QString& path) {
  QFile file(path);
  if (auto opened = OpenBody(file); !opened.ok()) return opened.error();
  constexpr qint64 kChunk = 16 * 1024;
  QByteArray text;
  int line_ends = 0;
  while (!file.atEnd()) {
    const qsizetype from = text.size();
    text.append(file.read(kChunk));
    if (file.error() != QFile::NoError) {
      return tarvex::Error::New("cannot read " + path.toStdString() + ": " +
                                file.errorString().toStdString());
    }
    if (text.size() == from) break;
    for (qsizetype i = from; i < text.size(); ++i) {
      if (text[i] == '\n' && ++line_ends == kHeaderLines) {
        text.truncate(i + 1);
        break;
      }
    }
    if (line_ends == kHeaderLines) break;
  }
  if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
  return text;
}

// A nested body's text, without a byte-order mark and trimmed.
QByteArray NestedText(QByteArray bytes) {
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  return std::move(bytes).trimmed();
}

// A body's text held in memory: a file's read whole (refused above the body cap), or a
// downloaded body kept by the caller; a byte-order mark at its start is left out. A file is read,
// not mapped: another program shortening it meanwhile would end this one (SIGBUS) on the next
// touch of a page past its new end.
class BodyText {
 public:
  tarvex::Status Open(const QString& path) {
    QFile file(path);
    if (auto opened = OpenBody(file); !opened.ok()) return opened;
    // At most one byte past the cap: a file that grew after the check is refused all the same.
    owned_ = file.read(ProfileParser::kMaxBodyBytes + 1);
    if (file.error() != QFile::NoError) {
      return tarvex::Error::New("cannot read " + path.toStdString() + ": " +
                                file.errorString().toStdString());
    }
    if (owned_.size() > ProfileParser::kMaxBodyBytes) return tarvex::Error::New(BodyAboveCap());
    Adopt(owned_);
    return tarvex::Ok();
  }
  // A text already in memory (a downloaded body), kept by the caller while this object lives.
  void Adopt(const QByteArray& bytes) {
    size_ = bytes.size();
    text_ = QByteArrayView(bytes);
    if (text_.startsWith("\xEF\xBB\xBF")) text_ = text_.sliced(3);
  }
  QByteArrayView text() const { return text_; }
  // The file's size as read.
  qint64 file_size() const { return size_; }

 private:
  QByteArray owned_;
  qint64 size_ = 0;
  QByteArrayView text_;
};

// The expanded text, written line by line into a new owner-only file beside the body's file,
// which it replaces once complete: each line trimmed, or a nested line's own body, with a line
// feed between each two. Consecutive lines that stay as they are lie side by side in the body,
// line feeds included, and go out as one piece; a nested body goes out with the run before it in
// one call. The writes run on a thread of the file's own, so that the downloads on the calling
// thread go on meanwhile; the commit waits for them. Dropped with the object unless committed.
class ExpandedFile {
 public:
  explicit ExpandedFile(const QString& path) : path_(path), file_(path + ".expanded-XXXXXX") {}
  ~ExpandedFile() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      abandon_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
  }

  // The file's folder is made when missing (a download's target may be a new one).
  bool Open() {
    QDir().mkpath(QFileInfo(path_).absolutePath());
    if (!file_.open()) return false;
    writer_ = std::thread([this] { RunWriter(); });
    return true;
  }
  // A line of the body; the view stays valid until the commit or the object's end.
  void AddBodyLine(QByteArrayView line) {
    const QByteArrayView piece = line.trimmed();
    const bool as_is = piece.size() == line.size();
    if (lines_ > 0 && as_is && run_from_body_) {
      run_ = QByteArrayView(run_.data(), line.data() + line.size() - run_.data());
    } else {
      Queue(run_, Separator(), {});
      run_ = piece;
      run_from_body_ = as_is;
    }
    ++lines_;
  }
  // A nested line's body, written next (the file holds it until then).
  void AddNestedBody(QByteArray body) {
    Queue(run_, Separator(), std::move(body));
    run_ = {};
    run_from_body_ = false;
    ++lines_;
  }
  tarvex::Status Commit() {
    if (writer_.joinable()) {
      Queue(run_, {}, {});
      run_ = {};
      {
        std::lock_guard lock(mutex_);
        closing_ = true;
      }
      wake_.notify_one();
      writer_.join();
    }
    if (!file_.isOpen() || !error_.empty()) {
      return tarvex::Error::New("cannot write " + path_.toStdString() + ": " +
                                (error_.empty() ? file_.errorString().toStdString() : error_));
    }
    if (std::rename(QFile::encodeName(file_.fileName()).constData(),
                    QFile::encodeName(path_).constData()) != 0) {
      return tarvex::Error::New("cannot replace " + path_.toStdString() + ": " +
                                std::strerror(errno));
    }
    file_.setAutoRemove(false);
    return tarvex::Ok();
  }

 private:
  // Up to three pieces written in one call: views into the body, and a nested body owned here.
  struct Job {
    QByteArrayView run;
    QByteArrayView separator;
    QByteArray owned;
  };

  // The line feed before the next line, none before the first.
  QByteArrayView Separator() const { return lines_ == 0 ? QByteArrayView() : "\n"; }

  void Queue(QByteArrayView run, QByteArrayView separator, QByteArray owned) {
    if (run.empty() && separator.empty() && owned.isEmpty()) return;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({run, separator, std::move(owned)});
    }
    wake_.notify_one();
  }

  void RunWriter() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (abandon_) return;
      if (jobs_.empty() && closing_) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool failed = !error_.empty();
      lock.unlock();
      std::string error;
      if (!failed) error = Write(std::move(job), false);
      lock.lock();
      if (!error.empty() && error_.empty()) error_ = std::move(error);
    }
    if (!error_.empty()) return;
    lock.unlock();
    std::string error = Write({}, true);
    lock.lock();
    if (!error.empty()) error_ = std::move(error);
  }

  // Takes a job's pieces and writes what is held up to the last whole unit of the file (all of
  // it at the end); the reason of a failure. Writes that begin and end on the unit's bounds let
  // the system keep the file's cached pages in large pieces, which are written, and dropped with
  // the file, in far fewer steps than pages of 4 KiB.
  std::string Write(Job job, bool last) {
    for (QByteArrayView piece : {job.run, job.separator}) {
      if (!piece.empty()) pending_.push_back({piece, false});
      held_ += static_cast<size_t>(piece.size());
    }
    if (!job.owned.isEmpty()) {
      pending_.push_back({QByteArrayView(job.owned), true});
      held_ += static_cast<size_t>(job.owned.size());
      owned_.push_back(std::move(job.owned));
    }
    const size_t goal = last ? held_ : (offset_ + held_) / kWriteUnit * kWriteUnit - offset_;
    size_t left = goal;
    while (left > 0) {
      iovec parts[kMaxParts];
      int count = 0;
      size_t asked = 0;
      for (size_t i = 0; i < pending_.size() && count < kMaxParts && asked < left; ++i) {
        const QByteArrayView piece = pending_[i].bytes;
        const size_t n = std::min(static_cast<size_t>(piece.size()), left - asked);
        parts[count++] = {const_cast<char*>(piece.data()), n};
        asked += n;
      }
      const ssize_t n = ::writev(file_.handle(), parts, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::strerror(errno);
      Drop(static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
    }
    return {};
  }

  // Forgets the first `n` bytes held, which are written.
  void Drop(size_t n) {
    offset_ += n;
    held_ -= n;
    while (n > 0) {
      Piece& front = pending_.front();
      const size_t take = std::min(n, static_cast<size_t>(front.bytes.size()));
      n -= take;
      if (take < static_cast<size_t>(front.bytes.size())) {
        front.bytes = front.bytes.sliced(static_cast<qsizetype>(take));
        break;
      }
      if (front.owned) owned_.pop_front();  // the oldest nested body held is written
      pending_.pop_front();
    }
  }

  static constexpr size_t kWriteUnit = 256 << 10;
  static constexpr int kMaxParts = 64;

  QString path_;
  QTemporaryFile file_;  // written through its descriptor only, never through its buffer
  size_t lines_ = 0;
  QByteArrayView run_;          // written when a line that does not continue it comes
  bool run_from_body_ = false;  // the run ends with the previous line, as it is in the body

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // guarded by mutex_, as are the three below
  bool closing_ = false;  // no more jobs come
  bool abandon_ = false;  // the jobs left are not written
  std::string error_;     // the first write's failure
  std::thread writer_;
  // The writer's own: the pieces taken and not yet written, in order; the nested bodies among
  // them, oldest first; their bytes, and the bytes written before them.
  struct Piece {
    QByteArrayView bytes;
    bool owned;  // the rest of the oldest body in owned_
  };
  std::deque<Piece> pending_;
  std::deque<QByteArray> owned_;
  size_t held_ = 0;
  size_t offset_ = 0;
};

bool IsNestedUrl(QByteArrayView line) {
  // Most lines are share links: their first byte settles it.
  if (line.isEmpty() || line.front() != 'h') return false;
  return line.startsWith("http://") || line.startsWith("https://");
}

// Why a nested line's address may not be fetched, or none.
std::optional<tarvex::Error> RefusedNestedAddress(QByteArrayView line, bool allow_loopback) {
  const QUrl url(QString::fromUtf8(line.trimmed()), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) {
    return tarvex::Error::New("a nested subscription URL does not parse");
  }
  if (IsLinkLocalHost(url.host()) || (!allow_loopback && IsLoopbackHost(url.host()))) {
    return tarvex::Error::New("a nested subscription URL points at a local address");
  }
  return std::nullopt;
}

// An unfinished line longer than this is not followed while the body arrives (a subscription
// address is far shorter); the expansion still reads it once the body is complete.
constexpr qsizetype kMaxEarlyLine = 64 * 1024;

// Strict base64: whole quartets of the standard alphabet, "=" only as the last one or two.
std::optional<QByteArray> StrictBase64(QByteArrayView text) {
  if (text.size() % 4 != 0) return std::nullopt;
  qsizetype padding = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet || padding > 0) return std::nullopt;
  }
  if (padding > 2) return std::nullopt;
  auto decoded =
      QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::optional<std::string> StrictUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text.toStdString();
}

const std::string* TextValue(const model::Headers& headers, const char* key) {
  auto it = headers.find(key);
  return it == headers.end() ? nullptr : &it->second;
}

// A whole number, or a real truncated toward zero; none when neither fits 64 bits.
std::optional<int64_t> ReadNumber(const QString& text) {
  bool ok = false;
  const qlonglong whole = text.toLongLong(&ok);
  if (ok) return whole;
  const double real = text.toDouble(&ok);
  if (!ok || !std::isfinite(real)) return std::nullopt;
  const double truncated = std::trunc(real);
  if (truncated >= 9.2233720368547758e18 || truncated < -9.2233720368547758e18) {
    return std::nullopt;
  }
  return static_cast<int64_t>(truncated);
}

// Where the first ".json", ".yaml", ".yml" or ".txt" of a URL's last part starts (the name ends
// there), or its length.
qsizetype KnownEnding(const QString& last) {
  for (qsizetype dot = last.indexOf(u'.'); dot >= 0; dot = last.indexOf(u'.', dot + 1)) {
    const QStringView rest = QStringView(last).sliced(dot + 1);
    for (const char16_t* ending : {u"json", u"yaml", u"yml", u"txt"}) {
      if (rest.startsWith(ending)) return dot;
    }
  }
  return last.size();
}

tarvex::Result<std::string> ProfileName(const ProfileEntity& profile,
                                        const model::Headers& headers) {
  const auto& user = std::visit([](const auto& p) { return p.user_override; }, profile);
  if (user && user->name && !user->name->empty()) return *user->name;
  if (const auto* title = TextValue(headers, "profile-title")) {
    const QString text = QString::fromStdString(*title);
    if (text.startsWith("base64:")) {
      const auto bytes = StrictBase64(text.mid(7).toUtf8());
      std::optional<std::string> decoded;
      if (bytes) decoded = StrictUtf8(*bytes);
      if (!decoded) return tarvex::Error::New("profile-title is not valid base64 of UTF-8");
      if (!decoded->empty()) return *decoded;
    } else if (!text.trimmed().isEmpty()) {
      return text.trimmed().toStdString();
    }
  }
  if (const auto* disposition = TextValue(headers, "content-disposition")) {
    static const QRegularExpression kFileName(R"(filename="([^"]*)\")");
    const auto match = kFileName.match(QString::fromStdString(*disposition));
    if (match.hasMatch() && !match.captured(1).isEmpty()) return match.captured(1).toStdString();
  }
  if (const auto* remote = std::get_if<RemoteProfileEntity>(&profile)) {
    const QUrl url(QString::fromStdString(remote->url), QUrl::StrictMode);
    if (!url.isValid()) return tarvex::Error::New("the subscription URL does not parse");
    const QString fragment = url.fragment(QUrl::FullyEncoded);
    if (!fragment.isEmpty()) return fragment.toStdString();
    QString last = QString::fromStdString(remote->url).split('/').last();
    last.truncate(KnownEnding(last));
    if (!last.isEmpty()) return last.toStdString();
  }
  return std::string();
}

// Hours as a duration; none when the seconds would not fit 64 bits.
std::optional<std::chrono::seconds> Hours(int64_t hours) {
  if (hours > std::numeric_limits<int64_t>::max() / 3600 ||
      hours < std::numeric_limits<int64_t>::min() / 3600) {
    return std::nullopt;
  }
  return std::chrono::seconds(hours * 3600);
}

}  // namespace

namespace {

// The address of a host text as the download reads it (the system resolver's reading of an
// address literal, the shortened and hexadecimal IPv4 forms included), brackets of an IPv6
// literal and its zone removed; an IPv4-mapped address as IPv4.
struct HostAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first four of an IPv4 address
};

std::optional<HostAddress> AddressOf(const QString& host) {
  QString name = host.toLower();
  if (name.startsWith('[') && name.endsWith(']')) name = name.mid(1, name.size() - 2);
  if (name.contains(':') && name.contains('%')) name.truncate(name.indexOf('%'));
  const auto literal = core::http_client::AddressLiteral(name);
  if (!literal) return std::nullopt;
  HostAddress address;
  if (literal->ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&*literal);
    std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    address.v6 = true;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address.bytes.data(), kMapped, 12) == 0) {
      std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
      std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
      address.v6 = false;
    }
  } else if (literal->ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&*literal);
    std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
  } else {
    return std::nullopt;
  }
  return address;
}

}  // namespace

bool IsLoopbackHost(const QString& host) {
  const QString name = host.toLower();
  if (name == "localhost" || name.endsWith(".localhost")) return true;
  const auto address = AddressOf(host);
  if (!address) return false;
  const auto& b = address->bytes;
  const bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  if (!address->v6) return b[0] == 127 || zero;  // 127.0.0.0/8, or 0.0.0.0
  const bool one =
      std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  return one || zero;  // ::1, or ::
}

bool IsLinkLocalHost(const QString& host) {
  const auto address = AddressOf(host);
  if (!address) return false;
  const auto& b = address->bytes;
  if (!address->v6) return b[0] == 169 && b[1] == 254;  // 169.254.0.0/16
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;         // fe80::/10
}

ProfileParser::ProfileParser(core::http_client::DioHttpClient& http,
                             std::function<bool()> use_xray_core)
    : InfraLogger("ProfileParser"), http_(http), use_xray_core_(std::move(use_xray_core)) {}

std::optional<QString> ProfileParser::UserAgent() const {
  if (!use_xray_core_ || !use_xray_core_()) return std::nullopt;
  return QString(http_.user_agent()).replace("QuarnVPNNext", "QuarnVPNNextX");
}

struct ProfileParser::Expansion {
  QString path;
  std::shared_ptr<CancelToken> cancel;
  // The body, each line a view into it, and each nested line's own body by the line's
  // index until it is written: of the texts only the nested bodies not yet written are held on
  // the heap.
  BodyText body;
  std::vector<QByteArrayView> lines;
  std::vector<std::optional<QByteArray>> nested;
  size_t next = 0;
  tarvex::Error first_error;
  // The result, written while the downloads run: every line before `written` is in it.
  std::unique_ptr<ExpandedFile> out;
  size_t written = 0;
  EarlyNested* early = nullptr;
};

struct ProfileParser::EarlyNested {
  bool allow_loopback = false;
  // The early downloads' own token: cancelled with the caller's, or when the body begins anew.
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  bool seen = false;     // a piece of the body has arrived
  bool stopped = false;  // no more launches: the body ended or began anew, or an address is refused
  bool stale = false;    // the body began anew: the results belong to an earlier attempt
  QByteArray partial;    // the body's unfinished last line
  size_t line = 0;       // that line's index
  // Where each line feed of the body is, in order, so that the expansion need not look for them
  // again; with `lines_known`, all of them up to the last piece are here, and every nested line
  // among the lines they end has been checked.
  std::vector<qint64> line_ends;
  bool lines_known = true;
  // A body received in place into `memory` (each piece a view into it, so the lines stay where
  // they are) is expanded while it arrives: its lines go into `expansion` as they end and are
  // written up to the first nested line whose body has not arrived, the early downloads' bodies
  // going in as they come, until the expansion takes `expansion` over with the last line. `kept`
  // shares the body's bytes meanwhile, so that they outlive the expansion's writes even when a
  // later attempt empties `memory` (the client writes into the bytes in place, never detaching).
  const QByteArray* memory = nullptr;
  QString path;
  QByteArray kept;
  std::unique_ptr<Expansion> expansion;
  bool expansion_tried = false;
  bool handed_over = false;
  qint64 line_start = 0;  // the offset of the line after the last line feed
  std::deque<std::pair<size_t, QString>> waiting;      // line index, address
  std::map<size_t, QCoro::Task<NestedFetch>> started;  // by line index
  int running = 0;
};

void ProfileParser::OnBodyPiece(EarlyNested& early, qint64 offset, const QByteArray& piece) {
  if (offset == 0 && early.seen) {
    early.stale = early.stopped = true;
    early.lines_known = false;
    early.waiting.clear();
    early.cancel->Cancel();
  }
  early.seen = true;
  StartEarlyExpansion(early, offset, piece);
  QByteArrayView rest(piece);
  while (!early.stopped) {
    const qsizetype end = rest.indexOf('\n');
    if (end < 0) {
      early.partial.append(rest);
      if (early.partial.size() > kMaxEarlyLine) early.stopped = true;
      if (early.stopped) early.lines_known = false;
      break;
    }
    const qint64 line_end = offset + (rest.data() - piece.constData()) + end;
    early.line_ends.push_back(line_end);
    if (early.expansion) {
      QByteArrayView whole(early.kept.constData() + early.line_start, line_end - early.line_start);
      if (early.line == 0 && whole.startsWith("\xEF\xBB\xBF")) whole = whole.sliced(3);
      early.expansion->lines.push_back(whole);
      early.expansion->nested.emplace_back();
    }
    early.line_start = line_end + 1;
    QByteArrayView line = rest.first(end);
    if (!early.partial.isEmpty()) line = early.partial.append(line);
    if (early.line == 0 && line.startsWith("\xEF\xBB\xBF")) line = line.sliced(3);
    if (IsNestedUrl(line)) {
      if (RefusedNestedAddress(line, early.allow_loopback)) {
        early.stopped = true;
        early.lines_known = false;
        early.waiting.clear();
      } else {
        early.waiting.emplace_back(early.line, QString::fromUtf8(line.trimmed()));
        LaunchEarly(early);
      }
    }
    early.partial.clear();
    ++early.line;
    rest = rest.sliced(end + 1);
  }
  if (!early.lines_known) DropEarlyExpansion(early);
  if (early.expansion) WriteReadyLines(*early.expansion);
}

void ProfileParser::DropEarlyExpansion(EarlyNested& early) {
  early.expansion.reset();
  early.kept = QByteArray();
}

void ProfileParser::StartEarlyExpansion(EarlyNested& early, qint64 offset,
                                        const QByteArray& piece) {
  const bool in_place =
      early.memory && !early.stale && piece.constData() == early.memory->constData() + offset;
  if (!in_place) {
    DropEarlyExpansion(early);
    early.expansion_tried = true;
    return;
  }
  if (early.expansion_tried) return;
  early.expansion_tried = true;
  auto expansion = std::make_unique<Expansion>();
  expansion->path = early.path;
  expansion->early = &early;
  expansion->out = std::make_unique<ExpandedFile>(early.path);
  if (!expansion->out->Open()) return;
  early.kept = *early.memory;
  early.expansion = std::move(expansion);
}

void ProfileParser::LaunchEarly(EarlyNested& early) {
  while (!early.stopped && early.running < kNestedWorkers && !early.waiting.empty()) {
    auto [index, address] = std::move(early.waiting.front());
    early.waiting.pop_front();
    early.started.emplace(index, EarlyDownload(early, index, address));
  }
}

QCoro::Task<ProfileParser::NestedFetch> ProfileParser::EarlyDownload(EarlyNested& early,
                                                                     size_t index, QString url) {
  ++early.running;
  NestedFetch fetch;
  fetch.result =
      co_await http_.DownloadToMemory(url, fetch.body, kMaxBodyBytes, early.cancel, UserAgent());
  --early.running;
  if (fetch.result.ok() && !early.stale && !early.handed_over && early.expansion) {
    // In its place at once; the worker that comes to the line later finds it there.
    early.expansion->nested[index] = NestedText(std::move(fetch.body));
    fetch.body = QByteArray();
    WriteReadyLines(*early.expansion);
  }
  LaunchEarly(early);
  co_return fetch;
}

QCoro::Task<void> ProfileParser::DropEarly(EarlyNested& early) {
  early.stopped = true;
  early.waiting.clear();
  if (early.started.empty()) co_return;
  early.cancel->Cancel();
  while (!early.started.empty()) {
    auto first = early.started.begin();
    auto task = std::move(first->second);
    early.started.erase(first);
    (void)co_await task;
  }
}

QCoro::Task<ProfileResult<model::Headers>> ProfileParser::DownloadSubscription(
    std::shared_ptr<CancelToken> cancel, std::string url, QString temp_path) {
  const QString address = QString::fromStdString(url).trimmed();
  const QUrl parsed(address, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) {
    co_return ProfileFailure::Unexpected("the subscription URL does not parse");
  }
  if (!cancel) cancel = std::make_shared<CancelToken>();
  // The body stays in memory: the file is written once, with the nested lines expanded. It
  // outlives `early`, whose expansion writes from it.
  QByteArray downloaded;
  // The nested lines' downloads start as their lines arrive, while the body still downloads.
  EarlyNested early;
  early.allow_loopback = IsLoopbackHost(parsed.host());
  early.memory = &downloaded;
  early.path = temp_path;
  struct CancelLink {
    std::shared_ptr<CancelToken> from;
    int id;
    ~CancelLink() { from->Remove(id); }
  };
  const CancelLink link{cancel, cancel->OnCancel([to = early.cancel] { to->Cancel(); })};
  core::http_client::DioHttpClient::BodyPiece on_piece =
      [this, &early](qint64 offset, const QByteArray& piece) { OnBodyPiece(early, offset, piece); };
  auto result = co_await http_.DownloadToMemory(address, downloaded, kMaxBodyBytes, cancel,
                                                UserAgent(), on_piece);
  early.stopped = true;
  early.waiting.clear();
  if (!result.ok()) {
    co_await DropEarly(early);
    if (result.failure().kind == HttpFailureKind::kCancel) {
      co_return ProfileFailure::CancelByUser(kCancelMessage);
    }
    if (result.failure().format_error) {
      co_return ProfileFailure::Unexpected(BodyAboveCap());
    }
    co_return ProfileFailure::Unexpected(result.failure().message);
  }
  auto expanded = co_await ExpandRemoteLinesInParallel(temp_path, cancel, early.allow_loopback,
                                                       &early, &downloaded);
  DropEarlyExpansion(early);
  downloaded = QByteArray();
  if (!expanded.ok()) co_return Unexpected(expanded.error());
  ResponseHeaders headers;
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& [name, value] : result.response().headers) {
    seen[name.toLower().toStdString()].push_back(value.toStdString());
  }
  for (auto& [name, values] : seen) {
    if (values.size() == 1) {
      headers[name] = std::move(values.front());
    } else {
      headers[name] = std::move(values);
    }
  }
  auto body = ReadHeaderText(temp_path);
  if (!body.ok()) co_return Unexpected(body.error());
  co_return populateHeaders(std::string_view(body->constData(), body->size()), &headers);
}

void ProfileParser::WriteReadyLines(Expansion& expansion) {
  if (!expansion.out) return;
  for (; expansion.written < expansion.lines.size(); ++expansion.written) {
    const size_t i = expansion.written;
    if (!IsNestedUrl(expansion.lines[i])) {
      expansion.out->AddBodyLine(expansion.lines[i]);
      continue;
    }
    if (!expansion.nested[i]) return;
    expansion.out->AddNestedBody(std::move(*expansion.nested[i]));
    expansion.nested[i] = QByteArray();
  }
}

QCoro::Task<tarvex::Status> ProfileParser::ExpandRemoteLinesInParallel(
    QString path, std::shared_ptr<CancelToken> cancel, bool allow_loopback, EarlyNested* early,
    const QByteArray* downloaded) {
  tarvex::Status status = co_await ExpandLines(path, cancel, allow_loopback, early, downloaded);
  if (early) co_await DropEarly(*early);
  if (downloaded && !status.ok()) {
    // The file holds the body as it was downloaded, as when the expansion had replaced nothing.
    ExpandedFile out(path);
    if (out.Open()) {
      out.AddNestedBody(*downloaded);
      (void)out.Commit();
    }
  }
  co_return status;
}

QCoro::Task<tarvex::Status> ProfileParser::ExpandLines(QString path,
                                                       std::shared_ptr<CancelToken> cancel,
                                                       bool allow_loopback, EarlyNested* early,
                                                       const QByteArray* downloaded) {
  // The download's scan saw every line end of the body, and may have begun the expansion.
  const bool known = early && downloaded && early->lines_known;
  Expansion local;
  Expansion& expansion = known && early->expansion ? *early->expansion : local;
  if (early) early->handed_over = true;
  expansion.early = early;
  if (downloaded) {
    expansion.body.Adopt(*downloaded);
  } else if (auto opened = expansion.body.Open(path); !opened.ok()) {
    co_return opened;
  }
  expansion.path = path;
  expansion.cancel = cancel ? cancel : std::make_shared<CancelToken>();
  const QByteArrayView text = expansion.body.text();
  // The line feeds the download's scan found, when it saw the whole body (the text is without a
  // byte-order mark); the lines they end are checked already.
  size_t checked = 0;
  if (known) {
    // An expansion begun while the body arrived has all its lines but the last already.
    const qint64 mark = downloaded->size() - text.size();
    qsizetype start = 0;
    if (!expansion.out) {
      expansion.lines.reserve(early->line_ends.size() + 1);
      for (const qint64 end : early->line_ends) {
        expansion.lines.push_back(text.sliced(start, end - mark - start));
        start = end - mark + 1;
      }
    } else if (!early->line_ends.empty()) {
      start = early->line_ends.back() - mark + 1;
    }
    expansion.lines.push_back(text.sliced(start));
    checked = early->line_ends.size();
  } else {
    for (qsizetype start = 0;;) {
      const qsizetype end = text.indexOf('\n', start);
      if (end < 0) {
        expansion.lines.push_back(text.sliced(start));
        break;
      }
      expansion.lines.push_back(text.sliced(start, end - start));
      start = end + 1;
    }
  }
  // Every nested address is checked before the workers send any request (the early downloads
  // checked theirs, and stopped at the first refused one).
  for (size_t i = checked; i < expansion.lines.size(); ++i) {
    if (!IsNestedUrl(expansion.lines[i])) continue;
    if (auto refused = RefusedNestedAddress(expansion.lines[i], allow_loopback)) {
      co_return *refused;
    }
  }
  // A file without nested lines whose lines are all trimmed already stays as it was (unless the
  // read dropped a byte-order mark). Any other text, and a downloaded body, is written out while
  // the nested bodies arrive, each in its place as soon as the lines before it are written.
  const bool unchanged =
      !downloaded && expansion.body.file_size() == text.size() &&
      std::all_of(expansion.lines.begin(), expansion.lines.end(), [](QByteArrayView line) {
        return !IsNestedUrl(line) && line.trimmed().size() == line.size();
      });
  if (!unchanged && !expansion.out) {
    expansion.out = std::make_unique<ExpandedFile>(path);
    if (!expansion.out->Open()) co_return expansion.out->Commit();
  }
  expansion.nested.resize(expansion.lines.size());
  std::vector<QCoro::Task<void>> workers;
  workers.reserve(kNestedWorkers);
  for (int i = 0; i < kNestedWorkers; ++i) workers.push_back(ExpandWorker(expansion));
  WriteReadyLines(expansion);
  for (auto& worker : workers) co_await worker;
  if (expansion.first_error) co_return expansion.first_error;
  if (expansion.cancel->cancelled()) {
    co_return tarvex::Error::New("the nested subscription download was cancelled");
  }
  if (unchanged) co_return tarvex::Ok();
  WriteReadyLines(expansion);
  co_return expansion.out->Commit();
}

QCoro::Task<void> ProfileParser::ExpandWorker(Expansion& expansion) {
  const size_t count = expansion.lines.size();
  while (!expansion.cancel->cancelled() && expansion.next < count) {
    const size_t index = expansion.next++;
    const QByteArrayView line = expansion.lines[index];
    // A body that arrived while the subscription did is in place already, or written.
    if (!IsNestedUrl(line) || expansion.nested[index]) continue;
    const QString address = QString::fromUtf8(line.trimmed());
    NestedFetch fetch;
    bool fetched = false;
    if (expansion.early) {
      if (auto it = expansion.early->started.find(index); it != expansion.early->started.end()) {
        auto task = std::move(it->second);
        expansion.early->started.erase(it);
        fetch = co_await task;
        // A download for an earlier attempt's body is done again for this one.
        fetched = !expansion.early->stale;
      }
    }
    if (!fetched) {
      fetch.result = co_await http_.DownloadToMemory(address, fetch.body, kMaxBodyBytes,
                                                     expansion.cancel, UserAgent());
    }
    if (!fetch.result.ok()) {
      if (!expansion.first_error) {
        expansion.first_error = tarvex::Error::New("nested subscription download failed: " +
                                                   fetch.result.failure().message);
      }
      co_return;
    }
    expansion.nested[index] = NestedText(std::move(fetch.body));
    WriteReadyLines(expansion);
  }
}

QCoro::Task<ProfileResult<ProfileEntriesCompanion>> ProfileParser::addRemote(
    std::shared_ptr<CancelToken> cancel, std::string id, QString temp_path, std::string url,
    std::optional<UserOverride> user_override) {
  auto headers = co_await DownloadSubscription(cancel, url, temp_path);
  if (auto* failure = std::get_if<ProfileFailure>(&headers)) co_return *failure;
  RemoteProfileEntity profile;
  profile.id = std::move(id);
  profile.active = true;
  profile.url = QString::fromStdString(url).trimmed().toStdString();
  profile.last_update = QDateTime::currentDateTime();
  profile.user_override = std::move(user_override);
  profile.populated_headers = std::get<model::Headers>(std::move(headers));
  auto parsed = parse(ProfileEntity(std::move(profile)), temp_path);
  if (auto* failure = std::get_if<ProfileFailure>(&parsed)) co_return *failure;
  co_return ProfileEntityMapper::ToInsertEntry(std::get<ProfileEntity>(parsed));
}

QCoro::Task<ProfileResult<ProfileEntriesCompanion>> ProfileParser::updateRemote(
    std::shared_ptr<CancelToken> cancel, RemoteProfileEntity profile, QString temp_path) {
  auto headers = co_await DownloadSubscription(cancel, profile.url, temp_path);
  if (auto* failure = std::get_if<ProfileFailure>(&headers)) co_return *failure;
  profile.populated_headers = std::get<model::Headers>(std::move(headers));
  auto parsed = parse(ProfileEntity(std::move(profile)), temp_path);
  if (auto* failure = std::get_if<ProfileFailure>(&parsed)) co_return *failure;
  co_return ProfileEntityMapper::ToUpdateEntry(std::get<ProfileEntity>(parsed));
}

QCoro::Task<ProfileResult<ProfileEntriesCompanion>> ProfileParser::addLocal(std::string content,
                                                                            std::string id,
                                                                            QString temp_path) {
  auto cancel = std::make_shared<CancelToken>();
  auto expanded = co_await ExpandRemoteLinesInParallel(temp_path, cancel, false);
  if (!expanded.ok()) co_return ProfileFailure::Unexpected();
  auto headers = populateHeaders(content, nullptr);
  if (auto* failure = std::get_if<ProfileFailure>(&headers)) co_return *failure;
  LocalProfileEntity profile;
  profile.id = std::move(id);
  profile.active = true;
  profile.last_update = QDateTime::currentDateTime();
  profile.populated_headers = std::get<model::Headers>(std::move(headers));
  auto parsed = parse(ProfileEntity(std::move(profile)), temp_path);
  if (auto* failure = std::get_if<ProfileFailure>(&parsed)) co_return *failure;
  co_return ProfileEntityMapper::ToInsertEntry(std::get<ProfileEntity>(parsed));
}

ProfileResult<ProfileEntriesCompanion> ProfileParser::offlineUpdate(const ProfileEntity& profile,
                                                                    const QString& path) const {
  auto parsed = parse(profile, path);
  if (auto* failure = std::get_if<ProfileFailure>(&parsed)) return *failure;
  return ProfileEntityMapper::ToUpdateEntry(std::get<ProfileEntity>(parsed));
}

ProfileResult<model::Headers> ProfileParser::populateHeaders(std::string_view content,
                                                             const ResponseHeaders* remote) {
  // Only a base64 body is copied (decoded); a plain one is read in place.
  std::string decoded;
  std::string_view text = content;
  if (auto bytes =
          StrictBase64(QByteArrayView(content.data(), static_cast<qsizetype>(content.size())))) {
    if (auto utf8 = StrictUtf8(*bytes)) {
      decoded = std::move(*utf8);
      text = decoded;
    }
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::map<std::string, std::string> body_headers;
  size_t start = 0;
  for (int n = 0; n < kHeaderLines && start <= text.size(); ++n) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const QString line =
        QString::fromUtf8(text.data() + start, static_cast<qsizetype>(end - start));
    start = end + 1;
    const qsizetype prefix = line.startsWith(u'#') ? 1 : line.startsWith(u"//") ? 2 : 0;
    const qsizetype colon = line.indexOf(u':');
    if (prefix == 0 || colon < 0) continue;
    const std::string key = line.mid(prefix, colon - prefix).trimmed().toLower().toStdString();
    body_headers[key] = line.mid(colon + 1).trimmed().toStdString();
  }
  model::Headers headers;
  for (const char* key : kHeaderKeys) {
    const std::string* value = nullptr;
    bool from_response = false;
    if (remote) {
      if (auto it = remote->find(key); it != remote->end()) {
        from_response = true;
        value = std::get_if<std::string>(&it->second);
      }
    }
    if (!from_response) {
      if (auto it = body_headers.find(key); it != body_headers.end()) value = &it->second;
    }
    if (value && !value->empty()) headers[key] = *value;
  }
  return headers;
}

ProfileResult<ProfileEntity> ProfileParser::parse(ProfileEntity profile, const QString& path) {
  const model::Headers headers = std::visit(
      [](const auto& p) { return p.populated_headers.value_or(model::Headers()); }, profile);
  const std::optional<UserOverride> user =
      std::visit([](const auto& p) { return p.user_override; }, profile);
  const bool remote = std::holds_alternative<RemoteProfileEntity>(profile);

  auto named = ProfileName(profile, headers);
  if (!named.ok()) return Unexpected(named.error());
  std::string name = std::move(*named);
  if (QString::fromStdString(name).trimmed().isEmpty()) {
    if (remote) {
      name = "Remote Profile";
    } else {
      QFile file(path);
      QByteArray content;
      if (file.open(QIODevice::ReadOnly)) content = file.read(kMaxBodyBytes);
      name = protocol(content.toStdString());
    }
  }

  Json override_json = Json::object();
  const auto* warp = TextValue(headers, "enable-warp");
  if ((warp && *warp == "true") || (user && user->enable_warp.value_or(false))) {
    override_json["warp"] = Json{{"enable", true}, {"mode", "warp_over_proxy"}};
    override_json["warp2"] = Json{{"enable", true}, {"mode", "warp_over_proxy"}};
  }
  const auto* fragment = TextValue(headers, "enable-fragment");
  if ((fragment && *fragment == "true") || (user && user->enable_fragment.value_or(false))) {
    override_json["tls-tricks"] = Json{{"enable-fragment", true}};
  }
  Json kept = Json::object();
  for (const char* key : kOverrideKeys) {
    if (override_json.contains(key)) kept[key] = override_json[key];
  }

  std::optional<model::ProfileOptions> options;
  if (!(user && user->is_auto_update_disable)) {
    std::optional<std::chrono::seconds> interval;
    if (user && user->update_interval && *user->update_interval > 0) {
      interval = Hours(*user->update_interval);
      if (!interval) return ProfileFailure::Unexpected("the update interval is out of range");
    } else if (const auto* header = TextValue(headers, "profile-update-interval")) {
      bool ok = false;
      const qlonglong hours = QString::fromStdString(*header).trimmed().toLongLong(&ok);
      if (ok) interval = Hours(hours);
      if (!interval) {
        return ProfileFailure::Unexpected("profile-update-interval is not a whole number");
      }
    }
    if (interval) options = model::ProfileOptions{*interval};
  }

  std::optional<SubscriptionInfo> info;
  if (const auto* usage = TextValue(headers, "subscription-userinfo")) {
    auto parsed = parseSubscriptionInfo(*usage);
    if (!parsed.ok()) return Unexpected(parsed.error());
    info = std::move(*parsed);
  }
  if (info) {
    const auto* web = TextValue(headers, "profile-web-page-url");
    if (web && core::preferences::IsUrl(QString::fromStdString(*web))) info->web_page_url = *web;
    const auto* support = TextValue(headers, "support-url");
    if (support && core::preferences::IsUrl(QString::fromStdString(*support))) {
      info->support_url = *support;
    }
  }

  const QDateTime now = QDateTime::currentDateTime();
  std::visit(
      [&](auto& p) {
        p.name = name;
        p.last_update = now;
        p.profile_override = kept.dump();
      },
      profile);
  if (auto* r = std::get_if<RemoteProfileEntity>(&profile)) {
    r->options = options;
    r->sub_info = info;
  }
  return profile;
}

std::string ProfileParser::protocol(std::string_view content) {
  const QString text = QString::fromUtf8(content.data(), static_cast<qsizetype>(content.size()));
  if (text.contains("[Interface]")) return "WireGuard";
  static const std::map<QString, std::string> kNames = {
      {"ss", "Shadowsocks"}, {"ssconf", "Shadowsocks"},
      {"vmess", "VMess"},    {"vless", "VLESS"},
      {"trojan", "Trojan"},  {"tuic", "TUIC"},
      {"hy2", "Hysteria2"},  {"hysteria2", "Hysteria2"},
      {"hy", "Hysteria"},    {"hysteria", "Hysteria"},
      {"ssh", "SSH"},        {"wg", "WireGuard"},
      {"awg", "AWG"},        {"shadowtls", "ShadowTLS"},
      {"mieru", "Mieru"},    {"warp", "Warp"}};
  for (const QString& line : text.split('\n')) {
    const QUrl url(line.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) continue;
    auto it = kNames.find(url.scheme().toLower());
    if (it == kNames.end()) continue;
    if (it->first == "vmess") return it->second;
    const QString label = url.fragment(QUrl::FullyDecoded);
    return label.isEmpty() ? it->second : label.toStdString();
  }
  return "Unknown";
}

tarvex::Result<Json> ProfileParser::applyProfileOverride(Json options,
                                                         const std::optional<std::string>& text) {
  return settings::model::ApplyProfileOverride(std::move(options), text);
}

std::string ProfileParser::safeDecodeBase64(std::string_view text) {
  auto bytes = StrictBase64(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (!bytes) return std::string(text);
  auto decoded = StrictUtf8(*bytes);
  return decoded ? *decoded : std::string(text);
}

tarvex::Result<std::optional<SubscriptionInfo>> ProfileParser::parseSubscriptionInfo(
    std::string_view text) {
  std::map<QString, std::optional<int64_t>> values;
  const QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (const QString& part : all.split(';')) {
    const qsizetype equals = part.indexOf('=');
    if (equals < 0) return tarvex::Error::New("subscription-userinfo has a part without \"=\"");
    const QString key = part.left(equals).trimmed();
    const qsizetype second = part.indexOf('=', equals + 1);
    const QString value =
        (second < 0 ? part.mid(equals + 1) : part.mid(equals + 1, second - equals - 1)).trimmed();
    values[key] = ReadNumber(value);
  }
  auto number = [&values](const char* key) -> std::optional<int64_t> {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : it->second;
  };
  std::optional<int64_t> expire = number("expire");
  if (expire && (*expire > kMaxExpireSeconds || *expire < -kMaxExpireSeconds)) {
    return tarvex::Error::New("the subscription's expiry is out of range");
  }
  if (!number("upload") || !number("download") || !values.contains("total") ||
      !values.contains("expire")) {
    return std::optional<SubscriptionInfo>();
  }
  SubscriptionInfo info;
  info.upload = *number("upload");
  info.download = *number("download");
  const auto total = number("total");
  info.total = total && *total != 0 ? *total : kUnlimitedTotal;
  const int64_t seconds = expire && *expire != 0 ? *expire : kUnlimitedExpire;
  info.expire = QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::LocalTime);
  return std::optional<SubscriptionInfo>(std::move(info));
}

}  // namespace app::features::profile::data
