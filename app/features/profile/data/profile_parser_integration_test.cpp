// ProfileParser against the scripted HTTP server: downloads with their headers and agent, nested
// subscription lines, refused local addresses and cancellation.

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "app/core/http_client/scripted_server_test_support.h"
#include "app/features/profile/data/profile_parser.h"
#include "tarvex/testing/files_test_support.h"

namespace app::features::profile::data {
namespace {

using core::db::ProfileEntriesCompanion;
using core::http_client::CancelToken;
using core::http_client::DioHttpClient;
using core::http_client::testing::ScriptedServer;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;
using ::testing::HasSubstr;

// Each test scripts one or more local HTTP servers, runs an add to its end and checks the returned
// row or failure together with what is left on disk. The server, the client and the parser's
// coroutine take part in one blocking call, so a test reads as plain sequential code. The servers
// answer from this machine, which makes the subscription a loopback one and so permits nested
// loopback lines.
class ProfileParserIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Retries wait ten milliseconds, so tests with a cut connection or a failing reply finish
    // quickly.
    http_.set_retry_delays({std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                            std::chrono::milliseconds(10)});
  }
  ProfileResult<ProfileEntriesCompanion> Add(const std::string& url,
                                             std::shared_ptr<CancelToken> cancel = nullptr) {
    // Waiting runs an event loop until the task ends, so timers set beforehand, such as the one in
    // the cancellation test, still fire during this call.
    return QCoro::waitFor(parser_.addRemote(std::move(cancel), "id", temp_, url, std::nullopt));
  }
  // The files of the folder other than the temporary file itself.
  QStringList Leftovers() const {
    // An absent temporary file is fine here: removing a name that is not listed changes nothing,
    // so the check also works after a cancelled download.
    QStringList names = QDir(QString::fromStdString(dir_.path())).entryList(QDir::Files);
    names.removeAll("sub.tmp.json");
    return names;
  }

  // The order of these members matters: the path is built from the folder, and the parser keeps a
  // reference to the client, so the client must be constructed before it and destroyed after it.
  TempDir dir_;
  QString temp_ = QString::fromStdString(dir_.File("sub.tmp.json"));
  bool xray_ = false;
  DioHttpClient http_{std::chrono::seconds(15), "QuarnVPNNext/1.0 (linux) like QuarnVPNNext"};
  // The option is read through the fixture when the parser asks for it, so a test can switch the
  // agent between two adds without building a new parser.
  ProfileParser parser_{http_, [this] { return xray_; }};
};

// The response and the body both give a title, and the response's wins: the name is the decoded
// "Name", not "Other". The update interval stands in the body alone, so it is taken from there.
TEST_F(ProfileParserIntegrationTest, ResponseHeadersAndAgent) {
  ScriptedServer server(R"({"/sub.txt": [{"headers": {
      "Profile-Title": "base64:TmFtZQ==",
      "Subscription-Userinfo": "upload=1; download=2; total=0; expire=0"},
      "body": "#profile-title: Other\r\n#profile-update-interval: 6\r\nss://a#A  \r\n"}],
    "/bad.txt": [{"headers": {"subscription-userinfo": "upload=1; download=2; total=3; expire=4;"},
      "body": "ss://a"}]})");
  ASSERT_TRUE(server.Ready());
  auto row = Add(server.Url("/sub.txt"));
  // The streamed text is evaluated only when the assertion fails, so taking the failure out of the
  // variant cannot throw on success.
  ASSERT_TRUE(std::holds_alternative<ProfileEntriesCompanion>(row))
      << std::get<ProfileFailure>(row).ToString();
  const auto& r = std::get<ProfileEntriesCompanion>(row);
  EXPECT_EQ(r.name.value(), "Name");
  EXPECT_EQ(r.total.value(), 920233720369);
  EXPECT_EQ(r.expire.value()->toSecsSinceEpoch(), 92233720368);
  EXPECT_TRUE(r.active.value());
  EXPECT_EQ(*r.update_interval.value(), std::chrono::hours(6));
  EXPECT_THAT(*r.populated_headers.value(), HasSubstr("\"profile-title\":\"base64:TmFtZQ==\""));
  // The body is rewritten with "\n" line ends and trimmed lines.
  EXPECT_EQ(ReadText(temp_.toStdString()),
            "#profile-title: Other\n#profile-update-interval: 6\nss://a#A\n");
  EXPECT_EQ(server.Header(0, "user-agent"), "QuarnVPNNext/1.0 (linux) like QuarnVPNNext");

  xray_ = true;
  // The semicolon after "expire=4" leaves a last part without "=", which fails the usage figures
  // and with them the whole add, although all four figures are given.
  auto bad = Add(server.Url("/bad.txt"));
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(bad));
  EXPECT_EQ(std::get<ProfileFailure>(bad).kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_EQ(server.Header(1, "user-agent"), "QuarnVPNNextX/1.0 (linux) like QuarnVPNNextX");

  auto missing = Add(server.Url("/missing"));
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(missing));
  EXPECT_EQ(std::get<ProfileFailure>(missing).kind, ProfileFailure::Kind::kUnexpected);
  auto unparsable = Add("http://a b/");
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(unparsable));
}

TEST_F(ProfileParserIntegrationTest, TheKeptFileHasNoMarkAndTrimmedLines) {
  struct Case {
    const char* name;
    const char* body;  // JSON text
    std::string kept;
  };
  const Case cases[] = {
      {"byte-order mark", R"(\ufeffss://a#A\n)", "ss://a#A\n"},
      {"trimmed already", R"(ss://a#A\nss://b#B)", "ss://a#A\nss://b#B"},
      {"spaces and tabs", R"( ss://a#A\t\n\tss://b#B )", "ss://a#A\nss://b#B"},
      {"empty", "", ""},
      {"runs around a trimmed line", R"(ss://a#A\nss://b#B \nss://c#C\nss://d#D\n\n)",
       "ss://a#A\nss://b#B\nss://c#C\nss://d#D\n\n"},
  };
  // The cases share one temporary file, so bytes left from a longer earlier body would show up in
  // the comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(std::string(R"({"/sub": [{"body": ")") + c.body + R"("}]})");
    ASSERT_TRUE(server.Ready());
    auto row = Add(server.Url("/sub"));
    ASSERT_TRUE(std::holds_alternative<ProfileEntriesCompanion>(row))
        << std::get<ProfileFailure>(row).ToString();
    EXPECT_EQ(ReadText(temp_.toStdString()), c.kept);
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(", ").toStdString();
  }
}

// Header lines come from the first ten lines of the downloaded body, or from its decoded text when
// the whole body is one line of base64, however long the body is.
TEST_F(ProfileParserIntegrationTest, HeaderLinesOfALongBody) {
  std::string links;
  // Each link is 68 bytes once decoded, so the 400 of them add 27,200 bytes after the header
  // lines.
  for (int i = 0; i < 400; ++i) links += "ss://a#" + std::string(60, 'x') + "\\n";
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "ss://a#" + std::to_string(i) + "\\n";
  // The decoded text is 30,024 bytes, which gives 40,032 base64 characters on a single line. The
  // title is found only if that whole line is decoded, not just a leading part of it.
  const std::string decoded = "#profile-title: Decoded\n" + std::string(30000, 'x');
  const std::string encoded = QByteArray::fromStdString(decoded).toBase64().toStdString();
  struct Case {
    const char* name;
    std::string body;  // JSON text
    std::string expected;
  };
  // Nine links put the title on line ten, the last one searched. One more link moves it to line
  // eleven, where it is ignored and the name falls back to "sub", from the URL's "sub.txt".
  const Case cases[] = {
      {"title on the tenth line", nine + "#profile-title: Tenth\\n" + links, "Tenth"},
      {"title on the eleventh line", nine + "ss://a#9\\n#profile-title: Eleventh\\n" + links,
       "sub"},
      {"byte-order mark", "\\ufeff#profile-title: Marked\\n" + links, "Marked"},
      {"one line of base64", encoded, "Decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(R"({"/sub.txt": [{"body": ")" + c.body + R"("}]})");
    ASSERT_TRUE(server.Ready());
    auto row = Add(server.Url("/sub.txt"));
    ASSERT_TRUE(std::holds_alternative<ProfileEntriesCompanion>(row))
        << std::get<ProfileFailure>(row).ToString();
    EXPECT_EQ(std::get<ProfileEntriesCompanion>(row).name.value(), c.expected);
  }
}

TEST_F(ProfileParserIntegrationTest, NestedBodiesKeepTheLineOrder) {
  // The half-second delay lets the second nested body arrive before the first, so the expected
  // order cannot come from the order of arrival.
  ScriptedServer server(R"({"/one": [{"delay": 0.5, "body": "vless://one#1\nvless://one#2\n"}],
                            "/two": [{"body": "trojan://two#3"}],
                            "/broken": [{"status": 404}]})");
  ASSERT_TRUE(server.Ready());
  // The nested server has to run first, because its URLs, port included, are written into this
  // server's script.
  ScriptedServer top("{\"/sub\": [{\"body\": \"" + server.Url("/one") + "\\nss://x#mid\\n" +
                     server.Url("/two") + "\"}], \"/bad\": [{\"body\": \"ss://x\\n" +
                     server.Url("/broken") + "\"}]}");
  ASSERT_TRUE(top.Ready());
  auto row = Add(top.Url("/sub"));
  ASSERT_TRUE(std::holds_alternative<ProfileEntriesCompanion>(row))
      << std::get<ProfileFailure>(row).ToString();
  // The first nested body ends with a line feed, yet no blank line appears before the link that
  // follows it.
  EXPECT_EQ(ReadText(temp_.toStdString()),
            "vless://one#1\nvless://one#2\nss://x#mid\ntrojan://two#3");
  EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(", ").toStdString();

  // A failed nested download fails the add and leaves the file as it was downloaded.
  auto failed = Add(top.Url("/bad"));
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(failed));
  EXPECT_EQ(std::get<ProfileFailure>(failed).kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_EQ(ReadText(temp_.toStdString()), "ss://x\n" + server.Url("/broken"));
  EXPECT_TRUE(Leftovers().isEmpty());
}

// An expansion larger than the writer's units of the file: nested bodies and runs of the body's
// lines that straddle their bounds come out whole and in order.
TEST_F(ProfileParserIntegrationTest, LargeExpansionKeepsEveryByte) {
  // A link is 2,000 bytes, or 2,002 with its mark and line feed. The first run of 150 is thus
  // 300,300 bytes, each nested body 300,009, and the expanded file 1,214,350.
  const std::string link = "ss://x#" + std::string(1993, 'p');
  auto lines = [&](int count, char mark) {
    std::string out;
    for (int i = 0; i < count; ++i) out += link + mark + "\n";
    return out;
  };
  const std::string big(300001, 'n');
  ScriptedServer nested("{\"/big\": [{\"body\": \"vless://" + big + "\"}]}");
  ASSERT_TRUE(nested.Ready());
  // The same nested URL stands on three lines, two of them adjacent, and each must get the full
  // body. This covers a nested body after a long run, after a short run and directly after another
  // nested body.
  const std::string body = lines(150, 'a') + nested.Url("/big") + "\n" + lines(7, 'b') +
                           nested.Url("/big") + "\n" + nested.Url("/big") + "\nss://z";
  std::string escaped;  // the body as a JSON string's text
  // Line feeds are the only characters of this body that JSON needs escaped.
  for (char ch : body) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  ScriptedServer top("{\"/sub\": [{\"body\": \"" + escaped + "\"}]}");
  ASSERT_TRUE(top.Ready());
  auto row = Add(top.Url("/sub"));
  ASSERT_TRUE(std::holds_alternative<ProfileEntriesCompanion>(row))
      << std::get<ProfileFailure>(row).ToString();
  std::string expected;
  for (int i = 0; i < 150; ++i) expected += link + "a\n";
  expected += "vless://" + big + "\n";
  for (int i = 0; i < 7; ++i) expected += link + "b\n";
  expected += "vless://" + big + "\nvless://" + big + "\nss://z";
  const std::string got = ReadText(temp_.toStdString());
  ASSERT_EQ(got.size(), expected.size());
  // Comparing inside a boolean keeps a mismatch from printing two strings of over a megabyte.
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(", ").toStdString();
}

// Nested downloads start while the body still arrives; a body that begins anew (a retry after a
// cut connection) has its nested lines fetched again, and a failed or refused body leaves no
// nested file behind.
TEST_F(ProfileParserIntegrationTest, NestedDownloadsStartedWhileTheBodyArrives) {
  ScriptedServer nested(R"({"/a": [{"body": "vless://a#A"}], "/b": [{"body": "vless://b#B"}],
                            "/c": [{"body": "vless://c#C"}]})");
  ASSERT_TRUE(nested.Ready());
  const std::string a = nested.Url("/a");
  const std::string b = nested.Url("/b");
  const std::string c = nested.Url("/c");
  // Three whole lines, then the connection is cut.
  const std::string sent = a + "\\n" + "ss://x#mid\\n" + b + "\\n";
  const std::string cut = std::to_string(a.size() + b.size() + 13);
  ScriptedServer top("{\"/restart\": [{\"body\": \"" + sent + "ss://tail\", \"cut_after\": " + cut +
                     "}, {\"body\": \"" + c + "\\nss://x#mid\\n" + b + "\"}], " +
                     "\"/cut\": [{\"body\": \"" + sent + "ss://tail\", \"cut_after\": " + cut +
                     "}], \"/refused\": [{\"body\": \"" + a +
                     "\\nhttp://169.254.169.254/latest\\nss://tail\"}], " +
                     "\"/refused-last\": [{\"body\": \"ss://x#first\\n" + a +
                     "\\nhttp://169.254.169.254/latest\"}]}");
  ASSERT_TRUE(top.Ready());

  auto row = Add(top.Url("/restart"));
  ASSERT_TRUE(std::holds_alternative<ProfileEntriesCompanion>(row))
      << std::get<ProfileFailure>(row).ToString();
  EXPECT_EQ(ReadText(temp_.toStdString()), "vless://c#C\nss://x#mid\nvless://b#B");
  EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(", ").toStdString();

  auto failed = Add(top.Url("/cut"));
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(failed));
  EXPECT_EQ(std::get<ProfileFailure>(failed).kind, ProfileFailure::Kind::kUnexpected);
  EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(", ").toStdString();

  // A refused address fails the add wherever it is, the last line (no line feed after it)
  // included.
  for (const char* path : {"/refused", "/refused-last"}) {
    SCOPED_TRACE(path);
    // The nested line before the refused one may already be downloading when the refusal comes, so
    // its work file must be gone too.
    auto refused = Add(top.Url(path));
    ASSERT_TRUE(std::holds_alternative<ProfileFailure>(refused));
    EXPECT_THAT(*std::get<ProfileFailure>(refused).error, HasSubstr("local address"));
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(", ").toStdString();
  }
}

TEST_F(ProfileParserIntegrationTest, LocalNestedAddressesNeedALocalSubscription) {
  ScriptedServer server(R"({"/sub": [{"body": "ss://x\nhttp://169.254.169.254/latest\n"}]})");
  ASSERT_TRUE(server.Ready());
  // A local text may not reach local services either.
  tarvex::testing::WriteText(temp_.toStdString(),
                             "http://127.0.0.1:" + std::to_string(server.port()) + "/sub\n");
  // The text passed in and the file hold the same content, as this call expects. A pasted text has
  // no loopback origin, so its loopback line is refused, and the empty request list shows that the
  // refusal came before any connection.
  auto local = QCoro::waitFor(parser_.addLocal(ReadText(temp_.toStdString()), "l", temp_));
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(local));
  EXPECT_EQ(std::get<ProfileFailure>(local), ProfileFailure::Unexpected());
  EXPECT_TRUE(server.Requests().empty());

  // From a loopback subscription, a link-local line is refused before any request is made.
  auto row = Add(server.Url("/sub"));
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(row));
  EXPECT_THAT(*std::get<ProfileFailure>(row).error, HasSubstr("local address"));
  // The one request is for the subscription itself.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ProfileParserIntegrationTest, BodiesAboveTheCapAreRefused) {
  {
    QFile file(temp_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file is one byte over the limit, 33,554,433 bytes. Leaving the block closes it before
    // the parser opens it.
    ASSERT_TRUE(file.resize(ProfileParser::kMaxBodyBytes + 1));
  }
  // The text passed in is tiny, so the refusal must come from the size of the file. The unchanged
  // size afterwards shows that the file was not rewritten.
  auto local = QCoro::waitFor(parser_.addLocal("ss://x", "l", temp_));
  EXPECT_EQ(std::get<ProfileFailure>(local), ProfileFailure::Unexpected());
  EXPECT_EQ(QFileInfo(temp_).size(), ProfileParser::kMaxBodyBytes + 1);
}

TEST_F(ProfileParserIntegrationTest, CancelledDownloadIsTheUsersCancel) {
  ScriptedServer server(R"({"/slow": [{"delay": 3, "body": "ss://x"}]})");
  ASSERT_TRUE(server.Ready());
  auto cancel = std::make_shared<CancelToken>();
  // The timer has to be set before the add, which blocks until the task ends. It fires well within
  // the server's three-second delay, so no body has arrived and no temporary file may exist
  // afterwards.
  QTimer::singleShot(200, [cancel] { cancel->Cancel(); });
  auto row = Add(server.Url("/slow"), cancel);
  ASSERT_TRUE(std::holds_alternative<ProfileFailure>(row));
  EXPECT_EQ(
      std::get<ProfileFailure>(row),
      ProfileFailure::CancelByUser("HTTP request for getting profile content canceled by user."));
  EXPECT_TRUE(Leftovers().isEmpty());
  EXPECT_FALSE(QFile::exists(temp_));
}

}  // namespace
}  // namespace app::features::profile::data
