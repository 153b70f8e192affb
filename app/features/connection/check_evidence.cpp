#include "app/features/connection/check_evidence.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QUrl>

#include <netdb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace app::features::connection {

using core::http_client::HttpFailureKind;

namespace {

// Public connectivity-check hosts: the captive-portal checks of two platforms, a static-content
// host and its connectivity check, and a search engine's main domain.
constexpr std::array<std::string_view, 5> kAllowedHosts = {
    "captive.apple.com", "www.gstatic.com", "connectivitycheck.gstatic.com", "www.google.com",
    "cp.cloudflare.com"};
constexpr std::array<std::string_view, 4> kAllowedPaths = {"", "/", "/generate_204",
                                                           "/hotspot-detect.html"};

bool IsLoopback(const std::string& address) {
  if (address == "localhost") return true;
  QHostAddress host;
  return host.setAddress(QString::fromStdString(address)) && host.isLoopback();
}

template <class Table>
bool Contains(const Table& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

}  // namespace

std::string_view IssueName(ConnectionIssue issue) {
  switch (issue) {
    case ConnectionIssue::kTimeout: return "timeout";
    case ConnectionIssue::kDns: return "dns";
    case ConnectionIssue::kTlsTrust: return "tlsTrust";
    case ConnectionIssue::kAuthentication: return "authentication";
    case ConnectionIssue::kProxyStartup: return "proxyStartup";
    case ConnectionIssue::kUnknown: break;
  }
  return "unknown";
}

OsError OsErrorFromErrno(int error) {
  return error == ECONNREFUSED ? OsError::kConnectionRefused : OsError::kOther;
}

OsError OsErrorFromResolver(int code) {
  switch (code) {
    case EAI_NONAME: return OsError::kHostNotFound;
    case EAI_AGAIN: return OsError::kTryAgain;
#ifdef EAI_NODATA
    case EAI_NODATA: return OsError::kNoData;
#endif
    default: return OsError::kOther;
  }
}

CheckError CheckError::FromText(std::string_view text) {
  constexpr std::string_view kHead = "gRPC Error (code: ";
  if (text.substr(0, kHead.size()) == kHead) {
    int code = 0;
    const char* begin = text.data() + kHead.size();
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), code);
    if (ec == std::errc() && end != begin) {
      return CheckError{GrpcCallError{code, std::string(text)}};
    }
  }
  return CheckError{OtherError{std::string(text)}};
}

ConnectionIssue connectionIssue(const CheckError& error) {
  const auto& v = error.value;
  if (std::holds_alternative<CheckAuthenticationFailure>(v)) return ConnectionIssue::kAuthentication;
  if (const auto* grpc = std::get_if<GrpcCallError>(&v)) {
    return grpc->code == 16 ? ConnectionIssue::kAuthentication : ConnectionIssue::kUnknown;
  }
  if (const auto* http = std::get_if<HttpClientError>(&v)) {
    switch (http->kind) {
      case HttpFailureKind::kConnectionTimeout:
      case HttpFailureKind::kReceiveTimeout:
      case HttpFailureKind::kSendTimeout:
        return ConnectionIssue::kTimeout;
      case HttpFailureKind::kBadCertificate:
        return ConnectionIssue::kTlsTrust;
      default:
        return http->inner ? connectionIssue(*http->inner) : ConnectionIssue::kUnknown;
    }
  }
  if (std::holds_alternative<TimeLimitExpired>(v)) return ConnectionIssue::kTimeout;
  if (const auto* tls = std::get_if<TlsHandshakeError>(&v)) {
    return tls->text.find("CERTIFICATE_VERIFY_FAILED") != std::string::npos
               ? ConnectionIssue::kTlsTrust
               : ConnectionIssue::kUnknown;
  }
  if (const auto* socket = std::get_if<SocketError>(&v)) {
    switch (socket->os_error) {
      case OsError::kHostNotFound:
      case OsError::kTryAgain:
      case OsError::kNoData:
        return ConnectionIssue::kDns;
      case OsError::kConnectionRefused:
        return socket->address && IsLoopback(*socket->address) ? ConnectionIssue::kProxyStartup
                                                               : ConnectionIssue::kUnknown;
      case OsError::kOther:
        break;
    }
  }
  return ConnectionIssue::kUnknown;
}

std::optional<QString> CheckPresentation::IssueText(ConnectionIssue issue,
                                                    const core::localization::Translations& t) {
  const auto& r = t.connectionReview();
  switch (issue) {
    case ConnectionIssue::kTimeout: return r.timeout();
    case ConnectionIssue::kDns: return r.dns();
    case ConnectionIssue::kTlsTrust: return r.tlsTrust();
    case ConnectionIssue::kAuthentication: return r.authentication();
    case ConnectionIssue::kProxyStartup: return r.proxyStartup();
    case ConnectionIssue::kUnknown: break;
  }
  return std::nullopt;
}

QString CheckPresentation::Present(const CheckEvidence& evidence,
                                   const core::localization::Translations& t) {
  const auto& r = t.connectionReview();
  switch (evidence.check) {
    case ConnectionCheck::kChecking: return r.checking();
    case ConnectionCheck::kVerified: return r.verified();
    case ConnectionCheck::kUnknown: return r.unknown();
    case ConnectionCheck::kUnavailable: break;
  }
  if (evidence.issue) {
    if (auto text = IssueText(*evidence.issue, t)) return *text;
  }
  return r.unavailable();
}

std::string CheckDiagnosticText(const std::vector<DiagnosticField>& fields) {
  Json record = Json::object();
  record["at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
  for (const auto& [key, value] : fields) record[key] = value;
  return record.dump();
}

void checkDiagnostic(const core::logger::Logger& logger,
                     const std::vector<DiagnosticField>& fields) {
  logger.Info("QUARN_CHECK " + CheckDiagnosticText(fields));
}

Json checkTarget(std::string_view text) {
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
  if (url.isValid() && !url.scheme().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() &&
      !url.hasFragment()) {
    const std::string host = url.host().toLower().toStdString();
    const std::string path = url.path().toStdString();
    if (Contains(kAllowedHosts, host) && Contains(kAllowedPaths, path)) {
      return Json{{"scheme", url.scheme().toStdString()}, {"host", host}, {"path", path}};
    }
  }
  return Json{{"ref", checkReference(text)}, {"redacted", true}};
}

std::string checkReference(std::string_view text) {
  const QByteArray digest = QCryptographicHash::hash(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256);
  return digest.toHex().toStdString();
}

std::string_view CaptivePortalCheckHost() { return kAllowedHosts[0]; }

}  // namespace app::features::connection
