#pragma once

// `DioHttpClient`: the application's own HTTP client. Each request first probes the local mixed
// port: when it answers, the request goes through that HTTP proxy at 127.0.0.1 (falling back to a
// direct connection when the proxy cannot be reached), otherwise directly. Failed attempts are
// retried up to three times after 1, 2 and 3 s; each attempt has the client's time limit for
// connecting, sending and receiving. User information in the URL becomes the header
// "authorization" = "Basic " + Base64 of it exactly as written, and is taken out of the URL so
// that Qt does not authenticate on its own. Redirects are followed by the client; the
// authorization header goes only to the URL's own origin.
//
// Used on the UI thread only.

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <sys/socket.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/logger/logger.h"

namespace app::core::http_client {

// The kinds of failure, as the error presenter tells them apart.
enum class HttpFailureKind {
  kConnectionTimeout,
  kSendTimeout,
  kReceiveTimeout,
  kBadCertificate,
  kBadResponse,
  kConnectionError,
  kCancel,
  kUnknown,
};

struct HttpResponse {
  int status = 0;
  QList<std::pair<QByteArray, QByteArray>> headers;
  // A body the server declares as JSON is decoded; any other is text. A download keeps none.
  std::variant<QString, QJsonValue> body;
  QByteArray Header(const QByteArray& name) const;
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::kUnknown;
  std::string message;
  std::optional<HttpResponse> response;  // bad responses
  bool format_error = false;             // a body that does not decode
};

// A response or the last failure after the retries.
class HttpResult {
 public:
  HttpResult() : value_(HttpFailure{}) {}
  HttpResult(HttpResponse response) : value_(std::move(response)) {}  // NOLINT
  HttpResult(HttpFailure failure) : value_(std::move(failure)) {}     // NOLINT
  bool ok() const { return value_.index() == 0; }
  const HttpResponse& response() const { return std::get<0>(value_); }
  const HttpFailure& failure() const { return std::get<1>(value_); }

 private:
  std::variant<HttpResponse, HttpFailure> value_;
};

// Lets a caller cancel a request: the attempt in flight is aborted and no retry follows.
class CancelToken {
 public:
  void Cancel();
  bool cancelled() const { return cancelled_; }
  // Called once at cancellation; the id removes it.
  int OnCancel(std::function<void()> callback);
  void Remove(int id);

 private:
  bool cancelled_ = false;
  int next_id_ = 1;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;
};

class DioHttpClient : public logger::InfraLogger {
 public:
  // The statuses that are retried.
  static bool IsRetriedStatus(int status);

  DioHttpClient(std::chrono::milliseconds timeout, QString user_agent, bool debug = false);
  ~DioHttpClient();

  void SetProxyPort(int port);
  int proxy_port() const { return proxy_port_; }
  const QString& user_agent() const { return user_agent_; }

  // Whether a TCP connection to 127.0.0.1:port is made within `limit` (closed at once). Never
  // fails: any error is a closed port.
  static QCoro::Task<bool> IsPortOpen(int port,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

  QCoro::Task<HttpResult> Get(QString url);
  // Each piece of a download's body as it is written, with the number of bytes written before it
  // in the same attempt: 0 starts the body anew (a retry or a redirect begins a new file).
  using BodyPiece = std::function<void(qint64 offset, const QByteArray& piece)>;

  // The body goes to a temporary file beside `save_path` (its folders made), which replaces
  // `save_path` only when the whole body has arrived; a failure leaves `save_path` as it was.
  QCoro::Task<HttpResult> Download(QString url, QString save_path,
                                   std::shared_ptr<CancelToken> cancel = nullptr,
                                   std::optional<QString> user_agent = std::nullopt,
                                   BodyPiece on_piece = nullptr);

  // As Download, with the body kept in `body` rather than a file: each attempt empties it first.
  // A body above `max_bytes` ends the download and is not retried.
  QCoro::Task<HttpResult> DownloadToMemory(QString url, QByteArray& body, qint64 max_bytes,
                                           std::shared_ptr<CancelToken> cancel = nullptr,
                                           std::optional<QString> user_agent = std::nullopt,
                                           BodyPiece on_piece = nullptr);

  // Waits before retries, for tests that must not wait whole seconds; the default is 1, 2, 3 s.
  void set_retry_delays(std::vector<std::chrono::milliseconds> delays) {
    retry_delays_ = std::move(delays);
  }

 private:
  struct Request;
  Request MakeRequest(const QString& url, std::optional<QString> user_agent) const;
  QCoro::Task<HttpResult> Send(Request request);
  QCoro::Task<HttpResult> Attempt(const Request& request, bool proxied);
  // One hop of a direct plain-HTTP download: its result, and where a redirect points.
  struct PlainHop {
    std::optional<HttpResult> result;
    std::optional<QUrl> redirect;
  };
  QCoro::Task<PlainHop> PlainDownloadHop(const Request& request, QUrl url);

  std::chrono::milliseconds timeout_;
  QString user_agent_;
  int proxy_port_ = 0;
  std::vector<std::chrono::milliseconds> retry_delays_;
  // Made on first use: direct plain-HTTP downloads never need one.
  static QNetworkAccessManager* Manager(std::unique_ptr<QNetworkAccessManager>& manager);
  std::unique_ptr<QNetworkAccessManager> direct_;
  std::unique_ptr<QNetworkAccessManager> proxied_;
};

// The user information of `url` exactly as written (the part of the authority before its last
// "@"), and the URL without it.
std::pair<std::optional<QString>, QString> SplitUserInfo(const QString& url);

// A host written as an address literal, read as the system's resolver reads one (the shortened
// and hexadecimal IPv4 forms included) and without a lookup: the address a plain download
// connects to for that host (port 0), or none for a host name. Brackets around an IPv6 literal
// are taken off.
std::optional<sockaddr_storage> AddressLiteral(const QString& host);

}  // namespace app::core::http_client
