// The issue of an error, the texts of a check's result and of the connection's status and
// failures, and the diagnostic records with their redacted targets.

#include "app/features/connection/check_evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/features/connection/connection_notifier.h"
#include "app/testing/log_recorder.h"

namespace app::features::connection {
namespace {

using core::http_client::HttpFailureKind;
using ::testing::ElementsAre;

CheckError Socket(OsError os_error, std::optional<std::string> address) {
  return CheckError{SocketError{os_error, std::move(address)}};
}
CheckError Http(HttpFailureKind kind, std::optional<CheckError> inner = std::nullopt) {
  HttpClientError error{kind, nullptr};
  if (inner) error.inner = std::make_shared<const CheckError>(std::move(*inner));
  return CheckError{error};
}

TEST(ConnectionIssueTest, ClassifiesErrorsFirstMatchFirst) {
  struct Case {
    const char* what;
    CheckError error;
    ConnectionIssue issue;
  };
  const std::vector<Case> cases = {
      {"refused by 127.0.0.1",
       Socket(OsErrorFromErrno(ECONNREFUSED), "127.0.0.1"), ConnectionIssue::kProxyStartup},
      {"refused by ::1", Socket(OsError::kConnectionRefused, "::1"), ConnectionIssue::kProxyStartup},
      {"refused elsewhere", Socket(OsError::kConnectionRefused, "192.0.2.7"),
       ConnectionIssue::kUnknown},
      {"refused without address", Socket(OsError::kConnectionRefused, std::nullopt),
       ConnectionIssue::kUnknown},
      {"host not found", Socket(OsErrorFromResolver(EAI_NONAME), std::nullopt),
       ConnectionIssue::kDns},
      {"temporary failure", Socket(OsErrorFromResolver(EAI_AGAIN), "198.51.100.1"),
       ConnectionIssue::kDns},
      {"no data", Socket(OsErrorFromResolver(EAI_NODATA), std::nullopt), ConnectionIssue::kDns},
      {"other socket error", Socket(OsErrorFromErrno(EPIPE), "127.0.0.1"),
       ConnectionIssue::kUnknown},
      {"receive time-out", Http(HttpFailureKind::kReceiveTimeout), ConnectionIssue::kTimeout},
      {"connection time-out", Http(HttpFailureKind::kConnectionTimeout), ConnectionIssue::kTimeout},
      {"send time-out", Http(HttpFailureKind::kSendTimeout), ConnectionIssue::kTimeout},
      {"bad certificate", Http(HttpFailureKind::kBadCertificate), ConnectionIssue::kTlsTrust},
      {"wrapped verify failure",
       Http(HttpFailureKind::kUnknown,
            CheckError{TlsHandshakeError{"handshake: CERTIFICATE_VERIFY_FAILED (self signed)"}}),
       ConnectionIssue::kTlsTrust},
      {"wrapped refusal",
       Http(HttpFailureKind::kConnectionError, Socket(OsError::kConnectionRefused, "127.0.0.1")),
       ConnectionIssue::kProxyStartup},
      {"client error wrapping nothing", Http(HttpFailureKind::kConnectionError),
       ConnectionIssue::kUnknown},
      {"other handshake failure", CheckError{TlsHandshakeError{"WRONG_VERSION_NUMBER"}},
       ConnectionIssue::kUnknown},
      {"expired limit", CheckError{TimeLimitExpired{}}, ConnectionIssue::kTimeout},
      {"401 or 407", CheckError{CheckAuthenticationFailure{}}, ConnectionIssue::kAuthentication},
      {"gRPC 16", CheckError{GrpcCallError{16, "bad token"}}, ConnectionIssue::kAuthentication},
      {"gRPC 14", CheckError{GrpcCallError{14, "unavailable"}}, ConnectionIssue::kUnknown},
      {"the facade's gRPC text",
       CheckError::FromText("gRPC Error (code: 16, codeName: UNAUTHENTICATED, message: x)"),
       ConnectionIssue::kAuthentication},
      {"plain text", CheckError::FromText("failed to start core"), ConnectionIssue::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionIssue(c.error), c.issue) << c.what;
  }
}

TEST(CheckPresentationTest, TextsPerResult) {
  const auto t = core::localization::Translations::CreateEnglish();
  using C = ConnectionCheck;
  using I = ConnectionIssue;
  const std::vector<std::pair<CheckEvidence, const char*>> cases = {
      {{C::kChecking, std::nullopt}, "Checking through proxy…"},
      {{C::kVerified, std::nullopt}, "Check address reachable"},
      {{C::kUnknown, std::nullopt}, "Internet access not confirmed"},
      {{C::kUnavailable, I::kTimeout}, "Check timed out"},
      {{C::kUnavailable, I::kDns}, "DNS lookup failed"},
      {{C::kUnavailable, I::kTlsTrust}, "Certificate verification failed"},
      {{C::kUnavailable, I::kAuthentication}, "Authentication rejected"},
      {{C::kUnavailable, I::kProxyStartup}, "Local proxy did not start"},
      {{C::kUnavailable, I::kUnknown}, "Check failed; proxy remains running"},
      {{C::kUnavailable, std::nullopt}, "Check failed; proxy remains running"},
  };
  for (const auto& [evidence, text] : cases) {
    EXPECT_EQ(CheckPresentation::Present(evidence, *t), QString::fromUtf8(text)) << text;
  }
}

TEST(ConnectionPresentationTest, StatusLinesAndAlertPairs) {
  const auto t = core::localization::Translations::CreateEnglish();
  EXPECT_EQ(PresentStatus(ConnectionStatus::Disconnected(), *t), "Tap to connect");
  EXPECT_EQ(PresentStatus(ConnectionStatus::Connecting(), *t), "Connecting...");
  EXPECT_EQ(PresentStatus(ConnectionStatus::Connected(), *t),
            QString::fromUtf8("Proxy ready · outbound unverified"));
  EXPECT_EQ(PresentStatus(ConnectionStatus::Disconnecting(), *t), "Disconnecting...");

  using core::notification::ErrorPair;
  const std::vector<std::pair<ConnectionFailure, ErrorPair>> cases = {
      {ConnectionFailure::Unexpected("boom"), {"Unexpected failure", std::nullopt}},
      {ConnectionFailure::Unexpected("gRPC Error (code: 16, codeName: UNAUTHENTICATED, message: )"),
       {"Authentication rejected", std::nullopt}},
      {ConnectionFailure::MissingVpnPermission("m"), {"Missing VPN permission", std::nullopt}},
      {ConnectionFailure::MissingNotificationPermission(std::nullopt),
       {"Missing notification permission", std::nullopt}},
      {ConnectionFailure::MissingPrivilege(),
       {"Missing privilege",
        QString("VPN mode requires administrator privileges. Either relaunch the app as "
                "administrator or change service mode.")}},
      {ConnectionFailure::InvalidConfigOption("hidden", std::nullopt),
       {"Invalid configuration options", std::nullopt}},
      {ConnectionFailure::InvalidConfig("No active profile selected"),
       {"Invalid configuration", std::nullopt}},
      {ConnectionFailure::MissingWarpLicense(),
       {"Warp license",
        QString("The selected profile uses the WARP feature; to use this feature, the WARP "
                "license must be agreed to.")}},
  };
  for (const auto& [failure, pair] : cases) {
    EXPECT_EQ(PresentFailure(failure, *t), pair) << failure.ToString();
  }
}

TEST(CheckDiagnosticTest, RecordsStartWithTheTimeAndKeepNulls) {
  app::testing::ScopedLogRecorder log;
  const core::logger::Logger logger("ConnectionNotifier");
  checkDiagnostic(logger, {{"stage", "ui_lifecycle"}, {"ui_state", "Connected"}});
  checkDiagnostic(logger, {{"stage", "probe"}, {"issue", nullptr}, {"elapsed_ms", 12}});
  ASSERT_EQ(log.lines().size(), 2u);
  const std::string head = "ConnectionNotifier INFO QUARN_CHECK ";
  ASSERT_EQ(log.lines()[0].rfind(head, 0), 0u);
  const Json first = Json::parse(log.lines()[0].substr(head.size()));
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("at", "stage", "ui_state"));
  EXPECT_TRUE(std::regex_match(first["at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << first["at"];
  EXPECT_EQ(log.lines()[1].substr(head.size() + first["at"].dump().size() + 6),
            R"(,"stage":"probe","issue":null,"elapsed_ms":12})");
}

TEST(CheckTargetTest, OnlyAllowListedCheckPagesAreWrittenInClear) {
  EXPECT_EQ(checkTarget("http://www.gstatic.com/generate_204"),
            (Json{{"scheme", "http"}, {"host", "www.gstatic.com"}, {"path", "/generate_204"}}));
  EXPECT_EQ(checkTarget("https://captive.apple.com/hotspot-detect.html")["host"],
            "captive.apple.com");
  EXPECT_EQ(checkTarget("http://cp.cloudflare.com")["path"], "");
  EXPECT_EQ(checkTarget("http://connectivitycheck.gstatic.com/")["path"], "/");
  EXPECT_EQ(checkTarget("https://www.google.com/generate_204")["scheme"], "https");
  for (const char* text : {"http://www.gstatic.com/generate_204?x=1",
                           "http://www.gstatic.com/generate_204#frag",
                           "http://user:secret@www.gstatic.com/generate_204",
                           "http://www.gstatic.com/other", "http://my-server.example/generate_204",
                           "not a url"}) {
    EXPECT_EQ(checkTarget(text), (Json{{"ref", checkReference(text)}, {"redacted", true}})) << text;
  }
}

TEST(CheckReferenceTest, IsTheSha256OfTheText) {
  EXPECT_EQ(checkReference(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(checkReference("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace app::features::connection
