// DioHttpClient against real peers: the scripted server as the origin, tinyproxy as the local
// mixed port, ncat capturing the raw request.

#include <QElapsedTimer>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>

#include "app/core/http_client/http_client.h"
#include "app/core/http_client/scripted_server_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::core::http_client {
namespace {

using tarvex::testing::FreePort;
using tarvex::testing::PeerInstalled;
using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::Shell;
using tarvex::testing::TempDir;
using tarvex::testing::WaitForPeer;
using tarvex::testing::WriteText;
using ::testing::HasSubstr;
using testing::ScriptedServer;

constexpr char kAgent[] = "QuarnVPN/1.0.0 (test)";

HttpResult Await(QCoro::Task<HttpResult> task) { return QCoro::waitFor(std::move(task)); }

// A client that waits 10 ms before its retries.
std::unique_ptr<DioHttpClient> QuickClient(
    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto client = std::make_unique<DioHttpClient>(timeout, kAgent);
  client->set_retry_delays({std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(10)});
  return client;
}

// tinyproxy without authentication on a free port.
class Tinyproxy {
 public:
  Tinyproxy() : port_(FreePort()) {
    WriteText(dir_.File("tinyproxy.conf"),
              "Port " + std::to_string(port_) +
                  "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 20\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")},
        dir_.File("output.log"));
  }
  ::testing::AssertionResult Ready() const { return WaitForPeer(*process_, port_); }
  uint16_t port() const { return port_; }
  void Stop() { process_->Stop(); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Process> process_;
};

TEST(HttpClientTest, RetriesTheListedStatusesAfterOneTwoAndThreeSeconds) {
  ScriptedServer server(R"({"/sub": [{"status": 503}, {"status": 503}, {"status": 503},
                                     {"status": 200, "body": "ok"}]})");
  ASSERT_TRUE(server.Ready());
  DioHttpClient client(std::chrono::seconds(15), kAgent);
  QElapsedTimer waited;
  waited.start();
  HttpResult result = Await(client.Get(QString::fromStdString(server.Url("/sub"))));
  ASSERT_TRUE(result.ok()) << result.failure().message;
  EXPECT_GE(waited.elapsed(), 6000);  // the three waits, 1 + 2 + 3 s
  EXPECT_EQ(result.response().status, 200);
  EXPECT_EQ(std::get<QString>(result.response().body), "ok");
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(HttpClientTest, FailuresAndHowOftenTheyAreTried) {
  struct Case {
    const char* name;
    const char* script;
    HttpFailureKind kind;
    int status;
    size_t requests;
  };
  const Case cases[] = {
      {"not found", R"({"/x": [{"status": 404}]})", HttpFailureKind::kBadResponse, 404, 1},
      {"always unavailable", R"({"/x": [{"status": 503}]})", HttpFailureKind::kBadResponse, 503, 4},
      {"undecodable json",
       R"({"/x": [{"status": 200, "headers": {"Content-Type": "application/json"},
                   "body": "{nope"}]})",
       HttpFailureKind::kUnknown, 0, 1},
      {"cut short", R"({"/x": [{"status": 200, "body": "0123456789", "cut_after": 4}]})",
       HttpFailureKind::kUnknown, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.Ready());
    auto client = QuickClient();
    HttpResult result = Await(client->Get(QString::fromStdString(server.Url("/x"))));
    ASSERT_FALSE(result.ok());
    if (c.kind != HttpFailureKind::kUnknown) {
      EXPECT_EQ(result.failure().kind, c.kind);
    }
    if (c.status) {
      ASSERT_TRUE(result.failure().response.has_value());
      EXPECT_EQ(result.failure().response->status, c.status);
    }
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

TEST(HttpClientTest, DecodesJsonBodies) {
  ScriptedServer server(R"({"/list": [{"status": 200, "headers": {"Content-Type":
      "application/json; charset=utf-8"}, "body": "{\"apps\": [\"a\", \"b\"]}"}]})");
  ASSERT_TRUE(server.Ready());
  auto client = QuickClient();
  HttpResult result = Await(client->Get(QString::fromStdString(server.Url("/list"))));
  ASSERT_TRUE(result.ok()) << result.failure().message;
  const QJsonValue body = std::get<QJsonValue>(result.response().body);
  EXPECT_EQ(body["apps"].toArray().size(), 2);
}

TEST(HttpClientTest, HangingServersRunIntoTheTimeLimit) {
  TempDir dir;
  QByteArray body;
  const std::vector<std::pair<
      const char*, std::function<QCoro::Task<HttpResult>(DioHttpClient&, const QString&)>>>
      calls = {
          {"get", [](DioHttpClient& client, const QString& url) { return client.Get(url); }},
          {"download to a file",
           [&dir](DioHttpClient& client, const QString& url) {
             return client.Download(url, QString::fromStdString(dir.File("slow.bin")));
           }},
          {"download to memory",
           [&body](DioHttpClient& client, const QString& url) {
             return client.DownloadToMemory(url, body, 1 << 20);
           }},
      };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ScriptedServer server(R"({"/slow": [{"status": 200, "delay": 30}]})");
    ASSERT_TRUE(server.Ready());
    auto client = QuickClient(std::chrono::milliseconds(300));
    HttpResult result = Await(call(*client, QString::fromStdString(server.Url("/slow"))));
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.failure().kind, ::testing::AnyOf(HttpFailureKind::kConnectionTimeout,
                                                        HttpFailureKind::kReceiveTimeout));
    EXPECT_EQ(server.Requests().size(), 4u);
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.File("slow.bin"))));
}

TEST(HttpClientTest, ACancelledDownloadIsNotRetried) {
  ScriptedServer server(R"({"/big": [{"status": 200, "delay": 30}]})");
  ASSERT_TRUE(server.Ready());
  TempDir dir;
  auto client = QuickClient();
  auto cancel = std::make_shared<CancelToken>();
  QTimer::singleShot(200, [cancel] { cancel->Cancel(); });
  HttpResult result = Await(client->Download(QString::fromStdString(server.Url("/big")),
                                             QString::fromStdString(dir.File("big.bin")), cancel));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().kind, HttpFailureKind::kCancel);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.File("big.bin"))));
}

TEST(HttpClientTest, AFailedDownloadLeavesTheEarlierFileAsItWas) {
  const std::string body(100000, 'x');
  ScriptedServer server(R"({"/sub": [{"status": 200, "body": ")" + body + R"("},
      {"status": 200, "body": ")" +
                        std::string(100000, 'y') + R"(", "cut_after": 50000},
      {"status": 404}]})");
  ASSERT_TRUE(server.Ready());
  TempDir dir;
  const QString saved = QString::fromStdString(dir.File("configs/sub.json"));
  auto client = QuickClient();
  client->set_retry_delays({std::chrono::milliseconds(10)});
  HttpResult first = Await(client->Download(QString::fromStdString(server.Url("/sub")), saved,
                                            nullptr, QString("QuarnVPN/1.0.0 (xray)")));
  ASSERT_TRUE(first.ok()) << first.failure().message;
  EXPECT_EQ(server.Header(0, "User-Agent"), "QuarnVPN/1.0.0 (xray)");
  WriteText(dir.File("copy"), ReadText(saved.toStdString()));
  ASSERT_EQ(ReadText(saved.toStdString()), body);
  // Downloads hold subscription texts: only the owner reads them.
  EXPECT_EQ(std::filesystem::status(saved.toStdString()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Cut short, then retried into a 404: both fail.
  HttpResult second = Await(client->Download(QString::fromStdString(server.Url("/sub")), saved));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Shell("cmp -s " + dir.File("copy") + " " + saved.toStdString()));
  EXPECT_EQ(QDir(QString::fromStdString(dir.File("configs"))).entryList(QDir::Files),
            QStringList{"sub.json"});
}

// The body's pieces reach the caller as they are written, each with its offset in the attempt's
// file or buffer; the retry after a cut connection starts again at 0. A body in memory of declared
// length is received straight into its buffer, over many reads.
TEST(HttpClientTest, DownloadPiecesFollowTheFile) {
  const std::string body(200000, 'z');
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "into memory" : "into a file");
    ScriptedServer server(R"({"/sub": [{"status": 200, "body": ")" + body +
                          R"(", "cut_after": 70000}, {"status": 200, "body": ")" + body +
                          R"("}]})");
    ASSERT_TRUE(server.Ready());
    TempDir dir;
    const QString saved = QString::fromStdString(dir.File("sub.json"));
    std::vector<std::string> attempts;
    qint64 next = 0;
    bool contiguous = true;
    DioHttpClient::BodyPiece on_piece = [&](qint64 offset, const QByteArray& piece) {
      if (offset == 0) {
        attempts.emplace_back();
        next = 0;
      }
      contiguous = contiguous && offset == next && !attempts.empty();
      next = offset + piece.size();
      if (!attempts.empty()) attempts.back() += piece.toStdString();
    };
    auto client = QuickClient();
    const QString url = QString::fromStdString(server.Url("/sub"));
    QByteArray kept;
    HttpResult result =
        Await(memory ? client->DownloadToMemory(url, kept, 1 << 20, nullptr, std::nullopt, on_piece)
                     : client->Download(url, saved, nullptr, std::nullopt, on_piece));
    ASSERT_TRUE(result.ok()) << result.failure().message;
    EXPECT_TRUE(contiguous);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0], body.substr(0, 70000));
    EXPECT_EQ(attempts[1], body);
    EXPECT_EQ(memory ? kept.toStdString() : ReadText(saved.toStdString()), body);
  }
}

TEST(HttpClientTest, GoesThroughTheMixedPortOnlyWhenItAnswers) {
  ASSERT_TRUE(PeerInstalled("tinyproxy"));
  ScriptedServer server(R"({"/ip": [{"status": 200, "body": "ok"}]})");
  ASSERT_TRUE(server.Ready());
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Ready());
  auto client = QuickClient();
  const QString url = QString::fromStdString(server.Url("/ip"));

  ASSERT_TRUE(Await(client->Get(url)).ok());  // port 0: direct
  client->SetProxyPort(proxy.port());
  ASSERT_TRUE(Await(client->Get(url)).ok());
  proxy.Stop();
  ASSERT_TRUE(Await(client->Get(url)).ok());
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Header(0, "Via"), "");
  EXPECT_THAT(server.Header(1, "Via"), HasSubstr("tinyproxy"));
  EXPECT_EQ(server.Header(2, "Via"), "");
}

TEST(HttpClientTest, FallsBackToDirectWhenTheProxyCannotBeReached) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  ScriptedServer server(R"({"/ip": [{"status": 200, "body": "ok"}]})");
  ASSERT_TRUE(server.Ready());
  // Accepts the probe and every other connection, and closes each at once.
  const uint16_t port = FreePort();
  TempDir dir;
  Process closer({"ncat", "-l", "-k", "127.0.0.1", std::to_string(port), "--sh-exec", "true"},
                 dir.File("ncat.log"));
  ASSERT_TRUE(WaitForPeer(closer, port));
  auto client = QuickClient();
  client->SetProxyPort(port);
  HttpResult result = Await(client->Get(QString::fromStdString(server.Url("/ip"))));
  ASSERT_TRUE(result.ok()) << result.failure().message << " kind "
                           << static_cast<int>(result.failure().kind);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// An origin that answers every connection with `answer` (printf's format), then closes it.
class RawServer {
 public:
  explicit RawServer(const std::string& answer) : RawServer(answer, "") {}
  // The answer, then what `then` (a shell command) writes to the connection. The shell reads the
  // request's header first: ncat logs what a connection sent only while its command runs.
  RawServer(const std::string& answer, const std::string& then) : port_(FreePort()) {
    const std::string read_request =
        "cr=$(printf '\\r'); while IFS= read -r line; do "
        "case \"$line\" in \"$cr\"|'') break;; esac; done; ";
    process_ = std::make_unique<Process>(
        std::vector<std::string>{
            "ncat", "-l", "-k", "127.0.0.1", std::to_string(port_), "-o", dir_.File("capture"),
            "--sh-exec",
            read_request + "printf '" + answer + "'" + (then.empty() ? "" : "; " + then)},
        dir_.File("ncat.log"));
  }
  ::testing::AssertionResult Ready() const { return WaitForPeer(*process_, port_); }
  uint16_t port() const { return port_; }
  QString Url() const { return QString("http://127.0.0.1:%1/sub").arg(port_); }
  // What the connections sent and were sent, in order.
  std::string Capture() const { return ReadText(dir_.File("capture")); }
  // How many requests reached the server.
  size_t Requests() const {
    const std::string capture = Capture();
    size_t count = 0;
    for (size_t at = capture.find("GET /sub "); at != std::string::npos;
         at = capture.find("GET /sub ", at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Process> process_;
};

// The ways an answer's body is delimited, into a file and into memory, and an answer cut short
// (retried, then failed).
TEST(HttpClientTest, BodyFramings) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> body;  // none: the download fails
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nabcde", "abcde", 1},
      {"chunked",
       "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3\\r\\nabc\\r\\n2\\r\\nde\\r\\n"
       "0\\r\\n\\r\\n",
       "abcde", 1},
      {"until closed", "HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n\\r\\nabcde", "abcde", 1},
      {"empty", "HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n", "", 1},
      {"cut short", "HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\nabc", std::nullopt, 4},
      {"no status line", "garbage\\r\\n\\r\\n", std::nullopt, 4},
      // The header is read in small pieces, the body after it straight into its room.
      {"header longer than a first read",
       "HTTP/1.1 200 OK\\r\\nX-Pad: " + std::string(40000, 'p') +
           "\\r\\nContent-Length: 5\\r\\n\\r\\nabcde",
       "abcde", 1},
      {"body longer than a first read",
       "HTTP/1.1 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n" + std::string(100000, 'b'),
       std::string(100000, 'b'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool memory : {false, true}) {
      SCOPED_TRACE(memory ? "into memory" : "into a file");
      RawServer server(c.answer);
      ASSERT_TRUE(server.Ready());
      TempDir dir;
      const QString saved = QString::fromStdString(dir.File("sub.json"));
      QByteArray body = "stale";
      auto client = QuickClient();
      HttpResult result = Await(memory ? client->DownloadToMemory(server.Url(), body, 1 << 20)
                                       : client->Download(server.Url(), saved));
      EXPECT_EQ(server.Requests(), c.requests);
      if (!c.body) {
        EXPECT_FALSE(result.ok());
        EXPECT_FALSE(QFile::exists(saved));
        continue;
      }
      ASSERT_TRUE(result.ok()) << result.failure().message;
      EXPECT_EQ(result.response().status, 200);
      EXPECT_EQ(memory ? body.toStdString() : ReadText(saved.toStdString()), *c.body);
    }
  }
}

// A repeated response header arrives as two values, each as sent.
TEST(HttpClientTest, RepeatedResponseHeadersStayApart) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  RawServer server(
      "HTTP/1.1 200 OK\\r\\nProfile-Title: A\\r\\nprofile-title: B\\r\\nContent-Length: 2\\r\\n"
      "\\r\\nok");
  ASSERT_TRUE(server.Ready());
  QByteArray body;
  HttpResult result = Await(QuickClient()->DownloadToMemory(server.Url(), body, 1 << 20));
  ASSERT_TRUE(result.ok()) << result.failure().message;
  std::vector<std::pair<std::string, std::string>> titles;
  for (const auto& [name, value] : result.response().headers) {
    if (name.toLower() == "profile-title")
      titles.emplace_back(name.toStdString(), value.toStdString());
  }
  EXPECT_EQ(titles, (std::vector<std::pair<std::string, std::string>>{{"Profile-Title", "A"},
                                                                      {"profile-title", "B"}}));
}

// A body above the limit of a download into memory ends it at once, without a retry: the same
// body would only go past it again.
TEST(HttpClientTest, ABodyAboveTheMemoryLimitIsNotRetried) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  for (const char* framing : {"Content-Length: 5\\r\\n", "Connection: close\\r\\n"}) {
    SCOPED_TRACE(framing);
    RawServer server(std::string("HTTP/1.1 200 OK\\r\\n") + framing + "\\r\\nabcde");
    ASSERT_TRUE(server.Ready());
    QByteArray body;
    HttpResult result = Await(QuickClient()->DownloadToMemory(server.Url(), body, 4));
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.failure().message, HasSubstr("exceeds 4 bytes"));
    EXPECT_EQ(server.Requests(), 1u);
    EXPECT_LE(body.size(), 4);
  }
}

// A large body in memory is received on a thread of its own; one that stops arriving halfway
// still runs into the time limit (and is retried), and a cancel ends it at once.
TEST(HttpClientTest, ALargeBodyThatStopsHalfwayEndsByTimeLimitOrCancel) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "time limit");
    RawServer server("HTTP/1.1 200 OK\\r\\nContent-Length: 8000000\\r\\n\\r\\n",
                     "head -c 3000000 /dev/zero; sleep 10");
    ASSERT_TRUE(server.Ready());
    auto client = QuickClient(std::chrono::milliseconds(cancelled ? 5000 : 500));
    auto cancel = std::make_shared<CancelToken>();
    if (cancelled) QTimer::singleShot(300, [cancel] { cancel->Cancel(); });
    QByteArray body;
    qint64 arrived = 0;
    HttpResult result = Await(client->DownloadToMemory(
        server.Url(), body, 16 << 20, cancel, std::nullopt,
        [&arrived](qint64 offset, const QByteArray& piece) { arrived = offset + piece.size(); }));
    ASSERT_FALSE(result.ok());
    if (cancelled) {
      EXPECT_EQ(result.failure().kind, HttpFailureKind::kCancel);
      EXPECT_EQ(server.Requests(), 1u);
    } else {
      EXPECT_EQ(result.failure().kind, HttpFailureKind::kReceiveTimeout);
      EXPECT_EQ(server.Requests(), 4u);
    }
    EXPECT_EQ(arrived, 3000000);
    EXPECT_EQ(body.size(), 3000000);  // only what arrived
  }
}

// A large body in memory, received on the reader's thread while another faults its room in
// ahead of it, arrives whole and in order, its pieces one after the other.
TEST(HttpClientTest, ALargeBodyInMemoryArrivesWholeAndInOrder) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  std::string expected;
  for (int i = 1; i <= 600000; ++i) expected += std::to_string(i) + "\n";
  RawServer server(
      "HTTP/1.1 200 OK\\r\\nContent-Length: " + std::to_string(expected.size()) + "\\r\\n\\r\\n",
      "seq 1 600000");
  ASSERT_TRUE(server.Ready());
  QByteArray body;
  qint64 next = 0;
  bool in_order = true;
  HttpResult result =
      Await(QuickClient()->DownloadToMemory(server.Url(), body, 16 << 20, nullptr, std::nullopt,
                                            [&](qint64 offset, const QByteArray& piece) {
                                              in_order = in_order && offset == next;
                                              next = offset + piece.size();
                                            }));
  ASSERT_TRUE(result.ok()) << result.failure().message;
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, static_cast<qint64>(expected.size()));
  ASSERT_EQ(body.size(), static_cast<qsizetype>(expected.size()));
  EXPECT_TRUE(body.toStdString() == expected) << "the body differs";
}

// Downloads keep their connection for the next one to the same origin; a server that closed it
// meanwhile (here after every answer, which allowed keeping it) still serves each download, on a
// new connection.
TEST(HttpClientTest, AKeptConnectionTheServerClosedIsReplaced) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  RawServer server("HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok");
  ASSERT_TRUE(server.Ready());
  auto client = QuickClient();
  for (int i = 0; i < 3; ++i) {
    QByteArray body;
    HttpResult result = Await(client->DownloadToMemory(server.Url(), body, 1 << 20));
    ASSERT_TRUE(result.ok()) << i << ": " << result.failure().message;
    EXPECT_EQ(body, "ok");
  }
  // The server closes each connection once it has answered. The close usually arrives before the
  // next download takes the kept connection (which is then dropped unused); when it arrives just
  // after the request went out on it, the server sees that request too and the client sends it
  // again on a new connection: one request more for each of the two later downloads at most.
  const size_t requests = server.Requests();
  EXPECT_GE(requests, 3u);
  EXPECT_LE(requests, 5u);
}

TEST(HttpClientTest, UserInformationBecomesBasicAuthorizationAsWritten) {
  ASSERT_TRUE(PeerInstalled("ncat"));
  RawServer server("HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\nok");
  ASSERT_TRUE(server.Ready());
  auto client = QuickClient();
  HttpResult result =
      Await(client->Get(QString("http://us%40r:p%3Ass@127.0.0.1:%1/").arg(server.port())));
  ASSERT_TRUE(result.ok()) << result.failure().message;
  const std::string request = server.Capture();
  EXPECT_THAT(request, HasSubstr("authorization: Basic " +
                                 QByteArray("us%40r:p%3Ass").toBase64().toStdString() + "\r\n"));
  EXPECT_THAT(request, HasSubstr(std::string("User-Agent: ") + kAgent + "\r\n"));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("us%40r@")));
}

TEST(HttpClientTest, RedirectsCarryTheAuthorizationToTheSameOriginOnly) {
  ScriptedServer other(R"({"/final": [{"status": 200, "body": "there"}]})");
  ASSERT_TRUE(other.Ready());
  ScriptedServer first(R"({"/a": [{"status": 302, "headers": {"Location": "/b"}}],
      "/b": [{"status": 302, "headers": {"Location": ")" +
                       other.Url("/final") + R"("}}]})");
  ASSERT_TRUE(first.Ready());
  auto client = QuickClient();
  HttpResult result = Await(client->Get(
      QString::fromStdString("http://u:p@127.0.0.1:" + std::to_string(first.port()) + "/a")));
  ASSERT_TRUE(result.ok()) << result.failure().message;
  EXPECT_EQ(std::get<QString>(result.response().body), "there");
  const std::string basic = "Basic " + QByteArray("u:p").toBase64().toStdString();
  EXPECT_EQ(first.Header(0, "authorization"), basic);
  EXPECT_EQ(first.Header(1, "authorization"), basic);
  EXPECT_EQ(other.Header(0, "authorization"), "");
}

TEST(HttpClientTest, AnUntrustedCertificateIsABadCertificate) {
  ASSERT_TRUE(PeerInstalled("openssl"));
  TempDir dir;
  ASSERT_TRUE(
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
            dir.File("key.pem") + " -out " + dir.File("cert.pem") + " 2>/dev/null"));
  const uint16_t port = FreePort();
  Process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  dir.File("cert.pem"), "-key", dir.File("key.pem"), "-www", "-quiet"},
                 dir.File("s_server.log"));
  ASSERT_TRUE(WaitForPeer(server, port));
  auto client = QuickClient();
  HttpResult result = Await(client->Get(QString("https://127.0.0.1:%1/").arg(port)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().kind, HttpFailureKind::kBadCertificate) << result.failure().message;
}

}  // namespace
}  // namespace app::core::http_client
