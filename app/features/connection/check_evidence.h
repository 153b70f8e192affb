#pragma once

// What a connection check found (`CheckEvidence`), the classification of an error into a
// connection issue (`ConnectionIssue` of `CheckError`), the text shown for a result, and the
// diagnostic records written into the application log after "QUARN_CHECK ": an object whose
// first key is `at` (UTC, ISO 8601 with milliseconds), then the writer's fields in order, with
// null for absent values. Check targets outside a short list of public connectivity-check pages
// are written as a SHA-256 reference only.

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/http_client/http_client.h"
#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"

namespace app::features::connection {

using Json = nlohmann::ordered_json;

enum class ConnectionCheck { kChecking, kVerified, kUnavailable, kUnknown };
enum class ConnectionIssue { kTimeout, kDns, kTlsTrust, kAuthentication, kProxyStartup, kUnknown };

// "timeout", "dns", "tlsTrust", ...
std::string_view IssueName(ConnectionIssue issue);

struct CheckEvidence {
  ConnectionCheck check = ConnectionCheck::kChecking;
  std::optional<ConnectionIssue> issue;  // only with kUnavailable, after an error
  friend bool operator==(const CheckEvidence&, const CheckEvidence&) = default;
};

// The operating system's error classes a check tells apart.
enum class OsError { kConnectionRefused, kHostNotFound, kTryAgain, kNoData, kOther };
// From an errno value (ECONNREFUSED) and from a resolver code (EAI_NONAME, EAI_AGAIN, EAI_NODATA).
OsError OsErrorFromErrno(int error);
OsError OsErrorFromResolver(int code);

struct CheckError;

// The test URL answered 401 or 407.
struct CheckAuthenticationFailure {};
// A gRPC call's error status.
struct GrpcCallError {
  int code = 2;
  std::string message;
};
// The application's HTTP client failed; `inner` is the error it wraps, if any.
struct HttpClientError {
  core::http_client::HttpFailureKind kind = core::http_client::HttpFailureKind::kUnknown;
  std::shared_ptr<const CheckError> inner;
};
// A time limit of the check expired.
struct TimeLimitExpired {};
struct TlsHandshakeError {
  std::string text;
};
// A socket operation failed; `address` is the peer's, when known.
struct SocketError {
  OsError os_error = OsError::kOther;
  std::optional<std::string> address;
};
struct OtherError {
  std::string text;
};

struct CheckError {
  std::variant<CheckAuthenticationFailure, GrpcCallError, HttpClientError, TimeLimitExpired,
               TlsHandshakeError, SocketError, OtherError>
      value;

  // A failure text of the core facade: its gRPC error form ("gRPC Error (code: 16, ...") is a
  // gRPC error, anything else a plain error.
  static CheckError FromText(std::string_view text);
};

// The first matching row wins: authentication, the HTTP client's time-outs and bad
// certificate (else its inner error), an expired limit, a failed certificate check in a TLS
// handshake, a resolver failure, a refusal by a loopback address (the local proxy did not
// start); anything else is unknown.
ConnectionIssue connectionIssue(const CheckError& error);

class CheckPresentation {
 public:
  static QString Present(const CheckEvidence& evidence, const core::localization::Translations& t);
  // The text of an issue's key in the `connectionReview` group; none for `unknown`.
  static std::optional<QString> IssueText(ConnectionIssue issue,
                                          const core::localization::Translations& t);
};

// A record's field: its key and value (an absent value is written as null).
using DiagnosticField = std::pair<std::string, Json>;

// The record's JSON text, `at` first.
std::string CheckDiagnosticText(const std::vector<DiagnosticField>& fields);
// Logs "QUARN_CHECK " and the record at info level on `logger`.
void checkDiagnostic(const core::logger::Logger& logger, const std::vector<DiagnosticField>& fields);

// {scheme, host, path} for an allow-listed connectivity-check page, else {ref, redacted: true}.
Json checkTarget(std::string_view text);
// SHA-256 of the UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string checkReference(std::string_view text);
// The allow-listed captive-portal check host whose "/hotspot-detect.html" answers with a
// "Success" page.
std::string_view CaptivePortalCheckHost();

}  // namespace app::features::connection
