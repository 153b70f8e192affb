#include "app/features/connection/check/proxy_connection_probe.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QUrl>

#include <utility>

#include "app/utils/async_event.h"

namespace app::features::connection::check {
namespace {

constexpr char kDirectiveHead[] = "PROXY 127.0.0.1:";

// A Qt network error as the check's error; `host` is the URL's.
CheckError FromReplyError(QNetworkReply::NetworkError error, const QString& text,
                          const std::string& tls_detail, const std::string& host) {
  using E = QNetworkReply::NetworkError;
  switch (error) {
    case E::ProxyConnectionRefusedError:
    case E::ConnectionRefusedError:
      // Every connection of the probe goes to the proxy at 127.0.0.1 (the proxy itself answers
      // for the target): a refusal means nothing takes connections on the mixed port.
      return {SocketError{OsError::kConnectionRefused, std::string("127.0.0.1")}};
    case E::HostNotFoundError:
      return {SocketError{OsError::kHostNotFound, host}};
    case E::ProxyNotFoundError:
      return {SocketError{OsError::kHostNotFound, std::string("127.0.0.1")}};
    case E::TimeoutError:
    case E::ProxyTimeoutError:
      return {TimeLimitExpired{}};
    case E::SslHandshakeFailedError:
      return {TlsHandshakeError{text.toStdString() + tls_detail}};
    case E::AuthenticationRequiredError:
    case E::ProxyAuthenticationRequiredError:
      return {CheckAuthenticationFailure{}};
    default:
      return {OtherError{text.toStdString()}};
  }
}

}  // namespace

// The coroutine holds this state by shared pointer and the callbacks hold it weakly, so a late
// signal finds nothing and returns, and the coroutine can still read its result when the probe
// itself is gone.
struct ProxyConnectionProbe::Pending {
  utils::AsyncEvent done;
  QPointer<QNetworkReply> reply;
  std::unique_ptr<utils::Clock::Timer> phase_timer;
  bool closed = false;
  bool timed_out = false;
  bool too_large = false;
  std::string tls_detail;
  QByteArray body;
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QString error_text;

  void Abort() {
    // The timer goes first so that it cannot fire for a request already aborted; the guarded
    // pointer skips a reply that has been deleted.
    phase_timer.reset();
    if (reply) reply->abort();
  }
};

std::string proxyDirective(int port) { return kDirectiveHead + std::to_string(port); }

std::optional<QNetworkProxy> ProxyFromDirective(const std::string& directive) {
  const std::string head = kDirectiveHead;
  if (directive.rfind(head, 0) != 0) return std::nullopt;
  bool ok = false;
  const int port = QString::fromStdString(directive.substr(head.size())).toInt(&ok);
  // toInt() fails on a tail such as "12ab"; 0 and 65536 parse but are not usable ports, so each of
  // these gives nullopt.
  if (!ok || port <= 0 || port > 65535) return std::nullopt;
  return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                       static_cast<quint16>(port));
}

ProxyConnectionProbe::ProxyConnectionProbe(utils::Clock& clock)
    : clock_(clock), manager_(std::make_unique<QNetworkAccessManager>()) {
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // With strict transport security on, a host known for it would have its http URL turned into
  // https, and a different target would be tested.
  manager_->setStrictTransportSecurityEnabled(false);
}

ProxyConnectionProbe::~ProxyConnectionProbe() { Close(); }

void ProxyConnectionProbe::Close() {
  if (pending_) {
    // Set before the abort, because aborting a reply emits finished() and can wake the coroutine,
    // which has to see the cancellation and leave the probe alone.
    pending_->closed = true;
    pending_->Abort();
    pending_->done.Set();
    pending_.reset();
  }
  manager_.reset();
}

QCoro::Task<ProbeResult> ProxyConnectionProbe::check(QString url_text, int mixed_port) {
  // Screened before the manager is looked at, so an unsuitable URL gives false even after Close().
  const QUrl url(url_text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || !url.userInfo().isEmpty() ||
      url.host().isEmpty()) {
    co_return ProbeResult(false);
  }
  if (!manager_) co_return ProbeResult(CheckError{OtherError{"check cancelled"}});
  const auto proxy = ProxyFromDirective(proxyDirective(mixed_port));
  if (!proxy) co_return ProbeResult(CheckError{OtherError{"no usable mixed port"}});
  manager_->setProxy(*proxy);

  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                       QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

  auto pending = std::make_shared<Pending>();
  pending_ = pending;
  std::weak_ptr<Pending> weak = pending;
  // Each phase (connecting and sending, the response head, the body) has its own limit.
  auto arm = [this, weak] {
    auto p = weak.lock();
    if (!p) return;
    p->phase_timer = clock_.Start(kPhaseTimeout, [weak] {
      if (auto p = weak.lock()) {
        p->timed_out = true;
        p->Abort();
      }
    });
  };
  QNetworkReply* reply = manager_->get(request);
  pending->reply = reply;
  arm();
  QObject::connect(reply, &QNetworkReply::requestSent, reply, arm);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, arm);
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [weak](const QList<QSslError>& errors) {
    auto p = weak.lock();
    if (!p) return;
    for (const QSslError& e : errors) {
      switch (e.error()) {
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateExpired:
        case QSslError::CertificateNotYetValid:
        case QSslError::HostNameMismatch:
          p->tls_detail = ": CERTIFICATE_VERIFY_FAILED: " + e.errorString().toStdString();
          return;
        default:
          break;
      }
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, reply] {
    auto p = weak.lock();
    if (!p || p->too_large) return;
    // Reads at most one byte beyond the limit: a body of exactly kBodyLimit bytes passes, and one
    // more byte is enough to prove it too large without holding the rest.
    p->body += reply->read(kBodyLimit + 1 - p->body.size());
    if (p->body.size() > kBodyLimit || reply->bytesAvailable() > 0) {
      p->too_large = true;
      p->Abort();
    }
  });
  // Copies the status and the error out of the reply, which is then deleted later and not at once
  // because this is its own signal.
  QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply] {
    auto p = weak.lock();
    if (!p) return;
    p->phase_timer.reset();
    if (!p->too_large) {
      p->body += reply->read(kBodyLimit + 1 - p->body.size());
      if (p->body.size() > kBodyLimit || reply->bytesAvailable() > 0) p->too_large = true;
    }
    p->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    p->error = reply->error();
    p->error_text = reply->errorString();
    reply->deleteLater();
    p->done.Set();
  });

  co_await pending->done.Wait();
  // Only the pending state is read from here on: a closed probe may be gone.
  if (pending->closed) co_return ProbeResult(CheckError{OtherError{"check cancelled"}});
  if (pending_ == pending) pending_.reset();
  // An aborted reply reports a cancellation error, so the flag is read before the reply's own
  // error; otherwise a timeout would end as OtherError.
  if (pending->timed_out) co_return ProbeResult(CheckError{TimeLimitExpired{}});
  // Comes ahead of the size test, so a 401 with an oversized body is still an authentication
  // failure.
  if (pending->status == 401 || pending->status == 407) {
    co_return ProbeResult(CheckError{CheckAuthenticationFailure{}});
  }
  if (pending->too_large) {
    auto inner = std::make_shared<const CheckError>(CheckError{OtherError{"Check response too large"}});
    co_return ProbeResult(
        CheckError{HttpClientError{core::http_client::HttpFailureKind::kBadResponse, inner}});
  }
  // Zero means that no response head arrived. A 404 also carries a Qt error, but it is an answer
  // and falls through to false.
  if (pending->status == 0) {
    co_return ProbeResult(FromReplyError(pending->error, pending->error_text, pending->tls_detail,
                                         url.host().toStdString()));
  }
  if (pending->status == 204) co_return ProbeResult(true);
  if (pending->status == 200 && url.host().toLower().toStdString() == CaptivePortalCheckHost() &&
      url.path() == "/hotspot-detect.html") {
    co_return ProbeResult(QString::fromLatin1(pending->body).contains("<BODY>Success</BODY>"));
  }
  co_return ProbeResult(false);
}

}  // namespace app::features::connection::check
