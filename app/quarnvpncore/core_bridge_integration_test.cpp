// The bridge against the fake core library and its scripted python3-grpcio peer, and against
// openssl s_server standing in for the core's TLS listener.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/testing/log_recorder.h"
#include "app/quarnvpncore/core_interface.h"
#include "app/testing/manual_clock.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/pki_test_support.h"
#include "tarvex/testing/process_test_support.h"

// A probe channel that gave up while gRPC was still connecting (a core that never answers)
// is torn down by gRPC's own threads after the test; when the process ends first, gRPC leaves
// the TLS objects of that connection attempt behind. Those two allocation sites are gRPC's
// alone, so this binary's leak check passes over them, with stacks walked in full to see them
// (OpenSSL's frames stop the quick walk).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The sanitizer runtime reads one `leak:` pattern per line and matches it against the function
// names in a leak's stack.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:tsi_ssl_client_handshaker_factory_create_handshaker\n"
         "leak:tsi_create_ssl_client_handshaker_factory_with_options\n";
}

namespace app::quarnvpncore {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Start of the answer `Setup` gives whenever the credentials cannot be had; the reason follows it
// directly, so the tests compare against this text plus the beginning of the reason.
const std::string kCredentialsFailed = "failed to obtain mTLS credentials for the core bridge: ";

// One call as the peer saw it.
struct Recorded {
  std::string method;
  // Numbers of the protobuf fields that arrived, so a value left off the wire shows as a gap: a
  // `Stop` gives an empty list.
  std::vector<int> fields;
  QJsonObject request;
  double deadline = -1;  // seconds left; -1: none
  std::vector<std::string> metadata;
};

// A bridge on its own copy of the fake core (a fresh instance whatever ran before in this
// process) and its own port.
class BridgeTest : public ::testing::Test {
 protected:
  // The copy comes first, then both the native library and the `FakeCore` control are opened on
  // that same path, so the counters and settings the tests touch belong to the instance the bridge
  // calls. The record and script paths are set before any bridge exists, ahead of the first
  // `Setup` that could start the peer.
  void SetUp() override {
    library_path_ = dir_.File("libquarnvpn-core.so");
    std::filesystem::copy_file(UseOutdated() ? QUARN_FAKE_CORE_OUTDATED : QUARN_FAKE_CORE,
                               library_path_);
    library_ = std::make_unique<gen::QuarnVPNCoreNativeLibrary>(library_path_);
    fake_ = std::make_unique<quarn_fake_core::FakeCore>(library_path_);
    ASSERT_TRUE(fake_->ok());
    fake_->Set("record", dir_.File("record.jsonl"));
    fake_->Set("script", dir_.File("script.json"));
    port_ = tarvex::testing::FreePort();
    bridge_ = std::make_unique<CoreInterfaceDesktop>(*library_, port_, clock_);
    folders_.base_dir = QString::fromStdString(dir_.File("base"));
    folders_.working_dir = QString::fromStdString(dir_.File("work"));
    folders_.temp_dir = QString::fromStdString(dir_.File("tmp"));
  }
  // Asked from `SetUp` and not from a constructor, where a derived fixture's override would not be
  // in effect yet.
  virtual bool UseOutdated() const { return false; }

  // Success is the empty string, and a refusal the bridge reports as text is returned for the test
  // to compare. An error result fails the test here and gives "<error>", so tests that expect one
  // call the bridge directly.
  QString Setup(int mode = 1, bool debug = false) {
    auto answer = QCoro::waitFor(bridge_->Setup(folders_, debug, mode));
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : QString("<error>");
  }
  // May be called again while the peer runs: the loop over undecodable responses rewrites the file
  // before each call and gets the new answer.
  void Script(const std::string& json) { tarvex::testing::WriteText(dir_.File("script.json"), json); }

  // Reads the record file afresh on each call, one JSON object per line, and keeps the order in
  // which the peer wrote them; the tests index into that order.
  std::vector<Recorded> Records() const {
    std::vector<Recorded> out;
    const std::string text = tarvex::testing::ReadText(dir_.File("record.jsonl"));
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts)) {
      const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
      Recorded r;
      r.method = o["method"].toString().toStdString();
      for (const auto& f : o["fields"].toArray()) r.fields.push_back(f.toInt());
      r.request = o["request"].toObject();
      // A JSON null becomes -1, which keeps "no deadline" apart from one that has run down to 0;
      // the check later is `>= 0`.
      r.deadline = o["deadline"].isNull() ? -1 : o["deadline"].toDouble();
      for (const auto& m : o["metadata"].toArray()) r.metadata.push_back(m.toString().toStdString());
      out.push_back(r);
    }
    return out;
  }
  bool Logged(const std::string& line) const { return log_.Has(line); }
  // Fetch it again after another `Setup`, which replaces the foreground client.
  CoreClient& Client() { return *bridge_->fg_client(); }

  // Members are destroyed from the bottom up, so the bridge goes before the clock and library it
  // was built on, and the temporary folder and the log recorder outlast them all. Keep that order
  // when adding a member.
  app::testing::ScopedLogRecorder log_;
  tarvex::testing::TempDir dir_;
  std::string library_path_;
  std::unique_ptr<gen::QuarnVPNCoreNativeLibrary> library_;
  std::unique_ptr<quarn_fake_core::FakeCore> fake_;
  uint16_t port_ = 0;
  app::testing::ManualClock clock_;
  std::unique_ptr<CoreInterfaceDesktop> bridge_;
  core::directories::AppDirectories folders_;
};

TEST_F(BridgeTest, SetupStartsTheCoreOnceAndFindsItRunningAfterwards) {
  EXPECT_FALSE(bridge_->is_initialized());
  EXPECT_EQ(Setup(), "");
  ASSERT_TRUE(bridge_->is_initialized());
  EXPECT_TRUE(bridge_->is_single_channel());
  EXPECT_TRUE(Logged("CoreInterfaceDesktop INFO QuarnVPN core library build (SayHello): " +
                     std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")));
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("core_lib_build: \"0123")));
  EXPECT_FALSE(Logged("CoreInterfaceDesktop INFO core is already started!"));

  // base|working|temp|mode|listen|secret|status port|debug
  const QStringList args = QString::fromStdString(fake_->LastSetup()).split('|');
  ASSERT_EQ(args.size(), 8);
  EXPECT_EQ(args[0], folders_.base_dir);
  EXPECT_EQ(args[1], folders_.working_dir);
  EXPECT_EQ(args[2], folders_.temp_dir);
  EXPECT_EQ(args[3], "1");
  EXPECT_EQ(args[4], QString("127.0.0.1:%1").arg(port_));
  EXPECT_TRUE(QRegularExpression("^[a-zA-Z0-9]{100}$").match(args[5]).hasMatch()) << args[5].toStdString();
  EXPECT_EQ(args[6], "0");
  EXPECT_EQ(args[7], "0");
  // The secret handed to the core must not appear in any recorded log line.
  for (const auto& line : log_.lines()) EXPECT_THAT(line, Not(HasSubstr(args[5].toStdString())));

  CoreClient* first = bridge_->fg_client();
  const auto channel = bridge_->channel();
  EXPECT_EQ(Setup(), "");
  EXPECT_TRUE(Logged("CoreInterfaceDesktop INFO core is already started!"));
  EXPECT_EQ(fake_->Count("setup"), 1);
  // Both setups fetched credentials, but the second stopped once its probe found the core, so the
  // core's own `setup` ran once.
  EXPECT_EQ(fake_->Count("getGrpcClientCredentials"), 2);
  // The second setup makes a new client over the channel that is already open.
  EXPECT_NE(bridge_->fg_client(), first);
  EXPECT_EQ(bridge_->channel(), channel);
  // Strings returned by the library belong to the caller until handed back through `freeString`.
  // Two credentials and one setup answer make the 3 below.
  EXPECT_EQ(fake_->Count("freeString"), fake_->Count("returned"));
  EXPECT_EQ(fake_->Count("returned"), 3);

  // The same secret for the whole process, the debug switch as 1.
  fake_->Set("setup_result", "stand-in answer");
  // Nothing listens on this bridge's port, so it has to call the core's `setup` itself, and the
  // scripted text comes back as its answer.
  CoreInterfaceDesktop other(*library_, tarvex::testing::FreePort(), clock_);
  auto answer = QCoro::waitFor(other.Setup(folders_, true, 1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "stand-in answer");
  const QStringList again = QString::fromStdString(fake_->LastSetup()).split('|');
  EXPECT_EQ(again[5], args[5]);
  EXPECT_EQ(again[7], "1");
}

TEST_F(BridgeTest, ConcurrentSetupsShareOneRun) {
  // A QCoro task runs to its first suspension as soon as it is called, so both setups are under
  // way before either is awaited. The second joins the first, which is why credentials and `setup`
  // are counted once for two answers.
  auto a = bridge_->Setup(folders_, false, 1);
  auto b = bridge_->Setup(folders_, false, 1);
  auto first = QCoro::waitFor(std::move(a));
  auto second = QCoro::waitFor(std::move(b));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "");
  EXPECT_EQ(*second, "");
  EXPECT_EQ(fake_->Count("getGrpcClientCredentials"), 1);
  EXPECT_EQ(fake_->Count("setup"), 1);
  EXPECT_EQ(Records().size(), 1u);  // the second probe; the first found nothing listening
}

TEST_F(BridgeTest, ModeOtherThanOneIsWarnedAboutAndOneIsUsed) {
  EXPECT_EQ(Setup(2), "");
  EXPECT_TRUE(Logged("CoreInterfaceDesktop WARNING desktop bridge ignores requested setup mode 2: "
                     "GRPC_NORMAL (mTLS) is mandatory"));
  // Field 3 is the mode, so the requested 2 was replaced before the call and not passed on.
  EXPECT_EQ(QString::fromStdString(fake_->LastSetup()).split('|')[3], "1");
}

TEST_F(BridgeTest, TheCoresSetupErrorIsTheAnswer) {
  fake_->Set("setup_result", "listen tcp 127.0.0.1:18078: bind: address already in use");
  // The core's refusal is an ordinary answer and not an error result, and it leaves the bridge
  // without a channel.
  EXPECT_EQ(Setup(), "listen tcp 127.0.0.1:18078: bind: address already in use");
  EXPECT_FALSE(bridge_->is_initialized());
  EXPECT_EQ(bridge_->channel(), nullptr);
  EXPECT_EQ(fake_->Count("freeString"), fake_->Count("returned"));
}

TEST_F(BridgeTest, ACoreThatDoesNotAnswerAfterItsSetupIsAnError) {
  fake_->Set("setup_result", "");  // succeeds without starting anything
  // The core claims success, yet nothing listens on the port, so the probe after the setup runs
  // into its deadline: status 4 is gRPC's DEADLINE_EXCEEDED. This comes as an error result, unlike
  // a refusal by the core, so the fixture's `Setup` would fail the test.
  auto answer = QCoro::waitFor(bridge_->Setup(folders_, false, 1));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("SayHello failed with status 4"));
  EXPECT_FALSE(bridge_->is_initialized());
}

TEST_F(BridgeTest, BadCredentialsStopTheSetupBeforeTheCore) {
  tarvex::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  // Puts the three PEM texts under the names the bridge looks for, which lets a case swap a
  // certificate and a key while the rest stays valid.
  auto json = [](const std::string& ca, const std::string& cert, const std::string& key) {
    QJsonObject o{{"ca_certificate", QString::fromStdString(ca)},
                  {"client_certificate", QString::fromStdString(cert)},
                  {"client_private_key", QString::fromStdString(key)}};
    return QJsonDocument(o).toJson().toStdString();
  };
  struct Case {
    const char* name;
    std::string credentials;  // empty with key_form: the fake's own, in that key form
    const char* key_form;
    std::string error;
  };
  // The fields are checked in the order CA, certificate, key, and the first bad one is named: "{}"
  // lacks all three and is reported for the CA. The two swapped cases therefore need everything
  // before the swapped field to be good.
  const Case cases[] = {
      {"ec key block", "", "ec",
       "mTLS credentials: \"client_private_key\" must be a PEM PRIVATE KEY"},
      {"empty", "", nullptr, "core returned no mTLS credentials — see the core log for details"},
      {"not json", "ca_certificate=...", nullptr, "mTLS credentials are not JSON: "},
      {"not an object", "[\"-----BEGIN CERTIFICATE-----\"]", nullptr,
       "mTLS credentials are not a JSON object"},
      {"ca missing", "{}", nullptr, "mTLS credentials: \"ca_certificate\" must be a PEM CERTIFICATE"},
      {"ca not a text", "{\"ca_certificate\": 1}", nullptr,
       "mTLS credentials: \"ca_certificate\" must be a PEM CERTIFICATE"},
      {"key as certificate", json(pki.ca(), pki.key(), pki.key()), nullptr,
       "mTLS credentials: \"client_certificate\" must be a PEM CERTIFICATE"},
      {"certificate as key", json(pki.ca(), pki.cert(), pki.cert()), nullptr,
       "mTLS credentials: \"client_private_key\" must be a PEM PRIVATE KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // Settings stay in the fake from one case to the next, so each branch removes the one the
    // other branch sets.
    if (c.key_form) {
      fake_->Unset("credentials");
      fake_->Set("key_form", c.key_form);
    } else {
      fake_->Unset("key_form");
      fake_->Set("credentials", c.credentials);
    }
    const std::string answer = Setup().toStdString();
    // The answer is cut to the expected length, because the "not json" reason ends in a colon with
    // the parser's own words after it.
    EXPECT_EQ(answer.substr(0, std::min(answer.size(), kCredentialsFailed.size() + c.error.size())),
              kCredentialsFailed + c.error);
    EXPECT_THAT(log_.lines(),
                Contains("CoreInterfaceDesktop ERROR failed to obtain mTLS credentials for the core bridge"));
  }
  // Credentials are checked before anything else, so no case reached the core's `setup` or sent a
  // probe.
  EXPECT_EQ(fake_->Count("setup"), 0);
  EXPECT_THAT(Records(), IsEmpty());
  EXPECT_EQ(fake_->Count("freeString"), fake_->Count("returned"));
  // One string per case, eight in all; the empty answer is a returned string too and has to be
  // freed like the others.
  EXPECT_EQ(fake_->Count("returned"), static_cast<int>(std::size(cases)));
}

// The process's bridge: the library in the program's folder (none next to this test program)
// and port 18078, which the failed load never reaches.
TEST(CoreInterfaceTest, ProcessBridgeLoadsFromTheProgramFolder) {
  app::testing::ScopedLogRecorder log;
  auto bridge = GetCoreInterface();
  auto* desktop = dynamic_cast<CoreInterfaceDesktop*>(bridge.get());
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->port(), 18078);
  const std::string path = gen::QuarnVPNCoreNativeLibrary::DefaultPath();
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is not remembered
    auto answer = QCoro::waitFor(bridge->Setup({}, false, 1));
    ASSERT_TRUE(answer);
    // A library that cannot be loaded is reported as answer text, not as an error result. The
    // loader's message begins with the path it tried, and what follows it is left unchecked.
    EXPECT_THAT(answer->toStdString(), ::testing::StartsWith(kCredentialsFailed + path));
  }
  EXPECT_FALSE(bridge->is_initialized());
  EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(),
                       "QuarnVPNCoreFFI DEBUG quarnvpn-core native libs path: \"" + path + "\""),
            2);
}

class OutdatedBridgeTest : public BridgeTest {
  bool UseOutdated() const override { return true; }
};

TEST_F(OutdatedBridgeTest, ALibraryWithoutCredentialsIsOutdated) {
  EXPECT_EQ(Setup(),
            "failed to obtain mTLS credentials for the core bridge: quarnvpn-core library is "
            "outdated: it does not export getGrpcClientCredentials. Rebuild it (make "
            "build-macos-libs / make build-linux-libs)");
  // The missing export is noticed before any function of the core is called, so the call list
  // stays empty.
  EXPECT_EQ(fake_->Calls(), "");
}

TEST_F(BridgeTest, CloseBridgeClosesOnceAfterTheChannel) {
  ASSERT_EQ(Setup(), "");
  CoreClient* client = bridge_->fg_client();
  ASSERT_TRUE(QCoro::waitFor(bridge_->CloseBridge()));
  ASSERT_TRUE(QCoro::waitFor(bridge_->CloseBridge()));
  // Both closes succeed, but the core sees one `closeGrpc` and one `cleanup`, in that order.
  EXPECT_EQ(fake_->Calls(), "getGrpcClientCredentials,setup,closeGrpc(1),cleanup");
  EXPECT_EQ(bridge_->channel(), nullptr);

  // The clients stay; their channel is gone.
  auto stop = QCoro::waitFor(client->Stop());
  EXPECT_EQ(stop.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  const int freed = fake_->Count("freeString");
  // A closed bridge stays closed: it refuses without asking the core for credentials. The refusal
  // is the bridge's own text, so the count of freed strings must not move.
  EXPECT_EQ(Setup(), "Bridge is shutting down");
  EXPECT_EQ(fake_->Calls(), "getGrpcClientCredentials,setup,closeGrpc(1),cleanup");
  EXPECT_EQ(fake_->Count("freeString"), freed);
}

TEST_F(BridgeTest, CloseBridgeWaitsForTheSetupInFlight) {
  auto setup = bridge_->Setup(folders_, false, 1);
  // Called while the setup is still suspended. The setup must still end in success, and the call
  // list shows that the closing calls came after it and not in between.
  auto close = bridge_->CloseBridge();
  auto answer = QCoro::waitFor(std::move(setup));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  EXPECT_TRUE(QCoro::waitFor(std::move(close)));
  EXPECT_EQ(fake_->Calls(), "getGrpcClientCredentials,setup,closeGrpc(1),cleanup");
}

TEST_F(BridgeTest, CallsSetTheirFieldsAndOnlyTwoCarryADeadline) {
  ASSERT_EQ(Setup(), "");
  ASSERT_EQ(Setup(), "");  // its probe finds the core at once
  CoreClient& c = Client();
  EXPECT_TRUE(QCoro::waitFor(c.Start("/p/config.json", true, "work")).ok());
  EXPECT_TRUE(QCoro::waitFor(c.Restart("/p/config.json", false, "work")).ok());
  EXPECT_TRUE(QCoro::waitFor(c.Stop()).ok());
  EXPECT_TRUE(QCoro::waitFor(c.ChangeQuarnVPNSettings("{\"mixed-port\":2334}")).ok());
  // Without a temporary path the field is left out, so the peer sees field 2 alone; the next call
  // sends 2 and 3.
  EXPECT_TRUE(QCoro::waitFor(c.Parse("/p/out.json", std::nullopt)).ok());
  EXPECT_TRUE(QCoro::waitFor(c.Parse("/p/out.json", "/tmp/in.txt")).ok());
  EXPECT_TRUE(QCoro::waitFor(c.SelectOutbound("select", "node §hide§")).ok());
  EXPECT_TRUE(QCoro::waitFor(c.UrlTest("auto")).ok());
  // Empty strings are not sent: this call reaches the peer with no fields, the next one with 1, 2
  // and 3.
  EXPECT_TRUE(QCoro::waitFor(c.GenerateWarpConfig("", "", "")).ok());
  EXPECT_TRUE(QCoro::waitFor(c.GenerateWarpConfig("lic", "acc", "tok")).ok());

  struct Expect {
    const char* method;
    std::vector<int> fields;
    bool deadline;
  };
  // The checks below index into the records by this table's order: 1 is the second setup's probe,
  // 2 `Start`, 3 `Restart`, 7 the `Parse` with a temporary path and 8 `SelectOutbound`. A call
  // added in the middle shifts them. The first setup's first probe found nothing listening, so it
  // left no record.
  const Expect expected[] = {
      {"SayHello", {1}, true},  // the first setup's second probe
      {"SayHello", {1}, true},  // the second setup's probe
      {"Start", {1, 3, 7}, false},
      {"Restart", {1, 4, 7}, false},  // disable_memory_limit false is not sent
      {"Stop", {}, false},
      {"ChangeQuarnVPNSettings", {1}, false},
      {"Parse", {2}, false},
      {"Parse", {2, 3}, false},
      {"SelectOutbound", {1, 2}, true},
      {"UrlTest", {1}, false},
      {"GenerateWarpConfig", {}, false},
      {"GenerateWarpConfig", {1, 2, 3}, false},
  };
  const auto records = Records();
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].method);
    EXPECT_EQ(records[i].method, expected[i].method);
    EXPECT_EQ(records[i].fields, expected[i].fields);
    EXPECT_EQ(records[i].deadline >= 0, expected[i].deadline);
    // The bridge adds no metadata of its own; `user-agent` comes from gRPC.
    for (const auto& key : records[i].metadata) EXPECT_EQ(key, "user-agent");
  }
  // What is left of each deadline when the peer reads it: never more than was set, and, on a
  // loaded machine, up to a second or so less.
  EXPECT_LE(records[1].deadline, 5.05);
  // Taken from the second setup's probe, since the first one's deadline was already running while
  // the peer started. The upper bounds fit deadlines of 5 seconds for the probe and 1 second for
  // `SelectOutbound`, with 0.05 to spare.
  EXPECT_GT(records[1].deadline, 2.5);
  EXPECT_LE(records[8].deadline, 1.05);
  EXPECT_GT(records[8].deadline, 0.0);
  EXPECT_EQ(records[1].request["name"].toString(), "test");
  EXPECT_EQ(records[2].request["config_path"].toString(), "/p/config.json");
  EXPECT_EQ(records[2].request["config_name"].toString(), "work");
  EXPECT_TRUE(records[2].request["disable_memory_limit"].toBool());
  EXPECT_TRUE(records[3].request["delay_start"].toBool());
  EXPECT_EQ(records[7].request["temp_path"].toString(), "/tmp/in.txt");
  EXPECT_EQ(records[8].request["outbound_tag"].toString(), "node §hide§");
}

TEST_F(BridgeTest, UnaryAnswersErrorsAndUndecodableResponses) {
  ASSERT_EQ(Setup(), "");
  Script(R"({
    "Start": {"response": {"core_state": "STARTED", "message_type": "ALREADY_STARTED"}},
    "Stop": {"raw": "0802980601"},
    "ChangeQuarnVPNSettings": {"error": [2, "cannot apply settings"]},
    "SelectOutbound": {"delay": 2},
    "GenerateWarpConfig": {"response": {"account": {"account_id": "a", "access_token": "t"},
      "log": "ok", "config": {"private_key": "k", "local_address_ipv4": "172.16.0.2/32",
      "peer_public_key": "p"}}}
  })");
  CoreClient& c = Client();
  auto start = QCoro::waitFor(c.Start("/p", false, "n"));
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start.response.core_state(), qcore::STARTED);
  EXPECT_EQ(start.response.message_type(), qcore::ALREADY_STARTED);

  auto stop = QCoro::waitFor(c.Stop());  // an unknown field 99 beside core_state
  ASSERT_TRUE(stop.ok()) << stop.status.error_message();
  EXPECT_EQ(stop.response.core_state(), qcore::STARTED);


  // A scripted error is a gRPC status code with its text; 2 is UNKNOWN, and the text must arrive
  // unchanged.
  auto settings = QCoro::waitFor(c.ChangeQuarnVPNSettings("{}"));
  EXPECT_EQ(settings.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(settings.status.error_message(), "cannot apply settings");

  // The scripted delay of 2 seconds outlasts this call's deadline of about 1 second, so the client
  // gives up by itself.
  auto select = QCoro::waitFor(c.SelectOutbound("select", "a"));
  EXPECT_EQ(select.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  auto warp = QCoro::waitFor(c.GenerateWarpConfig("", "", ""));
  ASSERT_TRUE(warp.ok());
  EXPECT_EQ(warp.response.account_id, "a");
  EXPECT_EQ(warp.response.access_token, "t");
  EXPECT_EQ(warp.response.log, "ok");
  // The config is handed on as compact JSON text with dashes in place of underscores, so
  // `private_key` becomes "private-key", and it holds just the three fields the peer set.
  EXPECT_EQ(warp.response.config_json,
            "{\"private-key\":\"k\",\"local-address-ipv4\":\"172.16.0.2/32\","
            "\"peer-public-key\":\"p\"}");

  // Responses that do not decode: a bad wire type, field number 0, an unended group, a length
  // past the end, an over-long varint.
  for (const char* raw : {"08020f", "00", "0b", "0a7f68", "08ffffffffffffffffffff01"}) {
    Script(std::string("{\"Restart\": {\"raw\": \"") + raw + "\"}}");
    auto restart = QCoro::waitFor(c.Restart("/p", false, "n"));
    // The peer ended the call normally; the failed decoding on this side turns it into INTERNAL.
    EXPECT_EQ(restart.status.error_code(), grpc::StatusCode::INTERNAL) << raw;
  }
}

TEST_F(BridgeTest, UrlTestCanBeCancelled) {
  ASSERT_EQ(Setup(), "");
  Script(R"({"UrlTest": {"delay": 30}})");
  // Cancelled before the call is made, so the call must end as CANCELLED at once and not wait for
  // the 30 second answer.
  Cancellation before;
  before.Cancel();
  auto early = QCoro::waitFor(Client().UrlTest("auto", &before));
  EXPECT_EQ(early.status.error_code(), grpc::StatusCode::CANCELLED);

  Cancellation during;
  // The timer fires inside the event loop that `waitFor` runs, with the call already waiting for
  // its answer. `UrlTest` has no deadline, so a cancellation that went unheard would leave the
  // test waiting out the full delay.
  QTimer::singleShot(200, [&] { during.Cancel(); });
  auto late = QCoro::waitFor(Client().UrlTest("auto", &during));
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(BridgeTest, StreamsDeliverOnTheUiThreadInOrder) {
  ASSERT_EQ(Setup(), "");
  // Among the responses an object is built into a message, while a string is sent as raw bytes in
  // hex. `error` ends a stream before any item, `end_error` ends it with a status after its items,
  // and `hold` keeps it open after them.
  Script(R"({
    "LogListener": {"responses": [
      {"level": "INFO", "message": "one", "time": "2026-01-02T03:04:05.123456Z"},
      {"level": "ERROR", "message": "two"}, "1a057468726565"]},
    "OutboundsInfo": {"error": [9, "core is stopped"]},
    "MainOutboundsInfo": {"responses": [{"items": [{"tag": "select"}]}, "0f"], "hold": true},
    "CoreInfoListener": {"responses": [{"core_state": "STARTED"}], "hold": true},
    "GetSystemInfo": {"responses": [{"uplink": 1, "downlink": 2, "uplink_total": 3,
      "downlink_total": 4}], "end_error": [14, "server stopping"]}
  })");
  // `end` stays empty until the stream's end callback has run, which is how a running stream is
  // told from one that ended with an OK status.
  struct Seen {
    std::vector<std::string> items;
    std::optional<grpc::Status> end;
    bool off_thread = false;
  };
  auto watch = [](Seen& seen) {
    return [&seen](const grpc::Status& s) {
      // The `|=` keeps an earlier off-thread call on record when a later one comes on the right
      // thread.
      seen.off_thread |= QThread::currentThread() != QCoreApplication::instance()->thread();
      seen.end = s;
    };
  };
  // Declared before the streams because their callbacks hold references to these; locals are
  // destroyed in reverse order, so the stream handles go first.
  Seen logs, groups, states, info, main;
  auto s1 = Client().LogListener(
      [&](const qcore::LogMessage& m) {
        logs.off_thread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        logs.items.push_back(m.message() + "@" + std::to_string(m.time().seconds()) + "." +
                             std::to_string(m.time().nanos()));
      },
      watch(logs));
  auto s2 = Client().OutboundsInfo([&](const auto&) { groups.items.push_back("item"); },
                                   watch(groups));
  auto s3 = Client().CoreInfoListener(
      [&](const qcore::CoreInfoResponse& r) { states.items.push_back(std::to_string(r.core_state())); },
      watch(states));
  auto s4 = Client().GetSystemInfo(
      [&](const qcore::SystemInfo& r) {
        info.items.push_back(std::to_string(r.uplink() + r.downlink() + r.uplink_total() +
                                            r.downlink_total()));
      },
      watch(info));
  auto s5 = Client().MainOutboundsInfo(
      [&](const GroupListRows& l) { main.items.emplace_back(l.items.at(0).tag); },
      watch(main));
  // Callbacks arrive through this thread's event loop, so it has to be run by hand. `states` is
  // awaited by its first item, as its stream is held open and never ends. `main` is held too, but
  // its second item does not decode, and that ends it.
  while (!logs.end || !groups.end || !info.end || !main.end || states.items.empty()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  // The fraction .123456 arrives as 123456000 nanoseconds, and messages without a time read 0.0.
  EXPECT_THAT(logs.items, ElementsAre("one@1767323045.123456000", "two@0.0", "three@0.0"));
  EXPECT_TRUE(logs.end->ok());
  EXPECT_THAT(groups.items, IsEmpty());
  EXPECT_EQ(groups.end->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(groups.end->error_message(), "core is stopped");
  // 1 + 2 + 3 + 4 gives 10: the item is delivered although the stream then ends with status 14,
  // UNAVAILABLE.
  EXPECT_THAT(info.items, ElementsAre("10"));
  EXPECT_EQ(info.end->error_code(), grpc::StatusCode::UNAVAILABLE);
  // The scripted STARTED has the enum value 2.
  EXPECT_THAT(states.items, ElementsAre("2"));
  EXPECT_THAT(main.items, ElementsAre("select"));  // then an item that does not decode
  EXPECT_EQ(main.end->error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(logs.off_thread || groups.off_thread || states.off_thread || info.off_thread);

  // A cancelled stream delivers nothing more, its end included.
  s3->Cancel();
  QCoreApplication::processEvents();
  // Without this round trip the check below could pass merely because the end had not come in yet;
  // the second run of the event loop then delivers whatever was queued meanwhile.
  auto probe = QCoro::waitFor(Client().Stop());  // a round trip after the cancel
  EXPECT_TRUE(probe.ok());
  QCoreApplication::processEvents();
  EXPECT_FALSE(states.end.has_value());
}

TEST_F(BridgeTest, ChannelIsOpenedAgainWhenOlderThanItsLifetime) {
  ASSERT_EQ(Setup(), "");
  auto channel = bridge_->channel();
  auto first = channel->Current();
  // The clock moves only when told to, so no real time passes. At 2999 seconds the channel is
  // still the same one; 2 more make 3001, past its lifetime, and the next `Current` opens another.
  clock_.Advance(std::chrono::seconds(2999));
  EXPECT_EQ(channel->Current(), first);
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_NE(channel->Current(), first);
  // The client follows to the newly opened channel without another `Setup`.
  EXPECT_TRUE(QCoro::waitFor(Client().Stop()).ok());
}

// openssl s_server in place of the core's listener, with the fake core's server certificate
// (the handshake completes) or one of another CA (the probe fails).
TEST_F(BridgeTest, ProbeHandshakeOffersH2AndTheClientCertificate) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("openssl"));
  tarvex::testing::TestPKI other;
  ASSERT_TRUE(other.ok());
  // The fake makes its certificates with the credentials.
  ASSERT_TRUE(library_->GetGrpcClientCredentials());
  const std::string fake_dir = fake_->Dir();
  struct Case {
    const char* name;
    std::string cert, key;
    bool handshake;
  };
  const Case cases[] = {
      {"core's CA", fake_dir + "/server.pem", fake_dir + "/server.key", true},
      {"another CA", other.cert_path(), other.key_path(), false},
  };
  // `s_server` cannot answer `SayHello`, so the probe fails in both cases and the bridge goes on
  // to the core's `setup`. A scripted text that is not empty ends the setup there, which is why
  // the count rises by one per case.
  fake_->Set("setup_result", "stand-in core");
  int setups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `-Verify` makes the server demand a client certificate, `-alpn h2` lets it agree on HTTP/2,
    // and `-msg` prints the handshake messages searched below. Both servers use the same port, so
    // each lives for one pass of the loop.
    tarvex::testing::Process server(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", c.cert,
         "-key", c.key, "-CAfile", fake_dir + "/ca.pem", "-Verify", "1", "-alpn", "h2", "-msg",
         "-www"},
        dir_.File(std::string("s_server-") + (c.handshake ? "a" : "b") + ".log"));
    ASSERT_TRUE(tarvex::testing::WaitForPeer(server, port_));
    EXPECT_EQ(Setup(), "stand-in core");
    EXPECT_EQ(fake_->Count("setup"), ++setups);
    const std::string out = server.Output();
    EXPECT_THAT(out, HasSubstr("ClientHello"));
    if (c.handshake) {
      EXPECT_THAT(out, HasSubstr("ALPN protocols advertised by the client: grpc-exp, h2"));
      // In this output `<<<` marks what the server received, so the name "client" found below
      // comes from the certificate the bridge presented.
      EXPECT_THAT(out, HasSubstr("<<< TLS 1.3, Handshake [length")) << out;
      EXPECT_THAT(out, HasSubstr("], Certificate")) << out;
      EXPECT_THAT(out, HasSubstr("CN = client")) << out;
    } else {
      // The client checks the server's certificate before it sends its own, so with an unknown CA
      // it breaks off and its name never reaches the server.
      EXPECT_THAT(out, Not(HasSubstr("CN = client")));
    }
  }
}

}  // namespace
}  // namespace app::quarnvpncore
