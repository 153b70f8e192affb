// The command tree through the launcher QuarnVPNCli: each test runs the program in a folder of
// its own and looks at its standard output, standard error, exit code and files.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::cmd {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;

constexpr char kProfile[] = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

class CliTest : public ::testing::Test {
 protected:
  // Runs the launcher in `dir` (the test's folder when empty).
  Outcome Cli(const std::vector<std::string>& args, const std::string& dir = {}) {
    std::string command = "cd " + Quote(dir.empty() ? tmp_.path() : dir) + " && " + QUARN_CLI;
    for (const auto& a : args) command += " " + Quote(a);
    command += " >" + Quote(tmp_.File(".out")) + " 2>" + Quote(tmp_.File(".err")) + " </dev/null";
    int status = std::system(command.c_str());
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = ReadText(tmp_.File(".out"));
    o.err = ReadText(tmp_.File(".err"));
    return o;
  }
  std::string File(const std::string& name, const std::string& text) {
    WriteText(tmp_.File(name), text);
    return tmp_.File(name);
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  TempDir tmp_;
};

TEST_F(CliTest, RootAlonePrintsItsHelpAndTheLaunchersEmptyLine) {
  Outcome o = Cli({});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("Usage: QuarnVPNCli", 0), 0u) << o.out;
  ASSERT_GE(o.out.size(), 2u);
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "\n\n");
  // The twelve commands, the hidden one left out of the help.
  for (const char* name : {"command", "build", "gen", "extension", "instance", "parse", "profile",
                           "run", "warp", "tunnel", "gen-cert"}) {
    EXPECT_NE(o.out.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(o.out.find("windows-helper"), std::string::npos);
  EXPECT_NE(o.out.find("--directory"), std::string::npos);
  EXPECT_NE(o.out.find("--disable-color"), std::string::npos);
}

// The parser refuses: its error and the command's usage on standard error, then the fatal line;
// the launcher prints nothing.
TEST_F(CliTest, ParserRefusalsEndWithUsageAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"build"}, "--config is required"},
      {{"run"}, "--config is required"},
      {{"parse"}, "path is required"},
      {{"parse", "a", "b"}, "not expected: b"},
      {{"warp", "x"}, "not expected: x"},
      {{"extension", "x"}, "not expected: x"},
      {{"tunnel", "bogus"}, "bogus not in"},
      {{"tunnel"}, "action is required"},
      {{"nosuch"}, "not expected: nosuch"},
      {{"build", "-c", "p.json", "--web-port", "70000"}, "--web-port"},
      {{"build", "-c", "p.json", "--unknown"}, "--unknown"},
  };
  for (const auto& c : cases) {
    Outcome o = Cli(c.args);
    std::string label = c.args.empty() ? "" : c.args.front();
    EXPECT_EQ(o.code, 1) << label << "\n" << o.err;
    EXPECT_EQ(o.out, "") << label;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << label << "\n" << o.err;
    EXPECT_NE(o.err.find("Usage: QuarnVPNCli"), std::string::npos) << label << "\n" << o.err;
    EXPECT_NE(o.err.find("FATAL"), std::string::npos) << label << "\n" << o.err;
  }
  // The usage line of tunnel names its arguments.
  EXPECT_NE(Cli({"tunnel", "bogus"})
                .err.find("Usage: QuarnVPNCli tunnel run/start/stop/install/uninstall/activate/"
                          "deactivate/exit"),
            std::string::npos);
}

TEST_F(CliTest, TunnelRefusesOrDoesNothingAndEndsNormally) {
  const std::string refusal =
      "exitCode:1 msg=Windows TUN helper requires an authenticated application session\n";
  struct Case {
    const char* action;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"start", refusal}, {"run", refusal},   {"stop", refusal},   {"install", refusal},
      {"uninstall", refusal}, {"exit", "\n"}, {"deactivate", "\n"}, {"activate", "\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Cli({"tunnel", c.action});
    EXPECT_EQ(o.code, 0) << c.action;
    EXPECT_EQ(o.out, c.out) << c.action;
  }
}

TEST_F(CliTest, WindowsHelperRefusesWithoutTheParsersUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"windows-helper", "--pipe", "x", "--owner", "1"}, {"windows-helper", "--owner", "x"}}) {
    Outcome o = Cli(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("FATAL"), std::string::npos) << o.err;
  }
  EXPECT_NE(Cli({"windows-helper", "--pipe", "x", "--owner", "1"})
                .err.find("Windows TUN requires the protected dedicated helper"),
            std::string::npos);
}

std::string ControllerOf(const std::string& json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return "not JSON: " + json;
  return doc["experimental"]["clash_api"].value("external_controller", "");
}

TEST_F(CliTest, BuildTakesTheFlagsOrTheSettingsFileAlone) {
  File("p.json", kProfile);
  File("s.json", R"({"enable-clash-api":true,"clash-api-port":9000})");
  Outcome flag = Cli({"build", "-c", "p.json", "--web-port", "7000"});
  EXPECT_EQ(flag.code, 0) << flag.err;
  EXPECT_EQ(ControllerOf(flag.out), "127.0.0.1:7000");
  // The command line's default port.
  EXPECT_EQ(ControllerOf(Cli({"build", "-c", "p.json"}).out), "127.0.0.1:6756");
  Outcome file = Cli({"build", "-c", "p.json", "-d", "s.json", "--web-port", "7000"});
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_EQ(ControllerOf(file.out), "127.0.0.1:9000");
}

TEST_F(CliTest, CommandsThatIgnoreArgumentsTakeAny) {
  File("p.json", kProfile);
  Outcome build = Cli({"build", "-c", "p.json", "extra", "more"});
  EXPECT_EQ(build.code, 0) << build.err;
  EXPECT_EQ(ControllerOf(build.out), "127.0.0.1:6756");
  EXPECT_EQ(Cli({"gen-cert", "a", "b"}).code, 0);
}

TEST_F(CliTest, BuildFailuresAreFatal) {
  File("links.txt", "vless://11111111-1111-1111-1111-111111111111@1.2.3.4:443#x\n");
  File("p.json", kProfile);
  File("bad-settings.json", "{\"log-level\": 5");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"build", "-c", "links.txt"},  // engine JSON only
           {"build", "-c", "missing.json"},
           {"build", "-c", "p.json", "-d", "missing.json"},
           {"build", "-c", "p.json", "-d", "bad-settings.json"}}) {
    Outcome o = Cli(args);
    EXPECT_EQ(o.code, 1) << args[2];
    EXPECT_EQ(o.out, "") << args[2];
    EXPECT_NE(o.err.find("FATAL"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
  }
}

// -D is entered once: paths below it are read and written once, relative to it.
TEST_F(CliTest, DirectoryIsAppliedOnce) {
  fs::create_directories(tmp_.File("rel"));
  WriteText(tmp_.File("rel/p.json"), kProfile);
  Outcome o = Cli({"-D", "rel", "build", "-c", "p.json", "-o", "out.json"});
  EXPECT_EQ(o.code, 0) << o.err;
  const std::string written = fs::canonical(tmp_.path()).string() + "/rel/out.json";
  EXPECT_EQ(o.out, "result successfully written to  " + written + "\n\n");
  EXPECT_EQ(ControllerOf(ReadText(written)), "127.0.0.1:6756");
  EXPECT_EQ(Mode(written), 0600u);
  EXPECT_FALSE(fs::exists(tmp_.File("rel/rel")));
  // The persistent flag also after the command's name; a missing folder is made.
  WriteText(tmp_.File("p.json"), kProfile);
  o = Cli({"build", "-D", "new/dïr", "-c", "../../p.json", "--disable-color"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ControllerOf(o.out), "127.0.0.1:6756");
  EXPECT_TRUE(fs::is_directory(tmp_.File("new/dïr")));
}

TEST_F(CliTest, DisableColorDropsTheColourSequences) {
  Outcome coloured = Cli({"build", "-c", "missing.json"});
  EXPECT_NE(coloured.err.find("\x1b["), std::string::npos);
  Outcome plain = Cli({"--disable-color", "build", "-c", "missing.json"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("FATAL"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("\x1b["), std::string::npos) << plain.err;
}

TEST_F(CliTest, ParseConvertsShareLinksAndWritesOwnerOnly) {
  File("links.txt",
       "vless://11111111-1111-1111-1111-111111111111@1.2.3.4:443?security=tls&sni=a.test#x\n");
  Outcome printed = Cli({"parse", "links.txt"});
  EXPECT_EQ(printed.code, 0) << printed.err;
  // The converter's progress lines come first.
  auto doc = nlohmann::json::parse(printed.out.substr(printed.out.find("\n{") + 1), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << printed.out;
  EXPECT_EQ(doc["outbounds"][0]["type"], "vless");

  Outcome o = Cli({"parse", "-o", "out.json", "links.txt"});
  EXPECT_EQ(o.code, 0) << o.err;
  const std::string written = fs::canonical(tmp_.path()).string() + "/out.json";
  EXPECT_NE(o.out.find("result successfully written to  " + written + "\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(Mode(written), 0600u);
  EXPECT_EQ(nlohmann::json::parse(ReadText(written), nullptr, false), doc);

  Outcome missing = Cli({"parse", "missing.txt"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("FATAL"), std::string::npos);
}

std::string Sha256(const std::string& path) {
  std::string out = path + ".sum";
  EXPECT_EQ(std::system(("sha256sum " + Quote(path) + " >" + Quote(out)).c_str()), 0);
  return ReadText(out).substr(0, 64);
}

TEST_F(CliTest, GenCertKeepsExistingPairsAndRemakesAPairWithoutItsKey) {
  const std::vector<std::string> files = {"server-cert.pem", "server-key.pem", "client-cert.pem",
                                          "client-key.pem"};
  auto sums = [&] {
    std::vector<std::string> s;
    for (const auto& f : files) s.push_back(Sha256(tmp_.File("data/cert/" + f)));
    return s;
  };
  Outcome first = Cli({"gen-cert"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "\n");
  EXPECT_EQ(Mode(tmp_.File("data/cert/server-key.pem")), 0600u);
  EXPECT_EQ(Mode(tmp_.File("data/cert/client-key.pem")), 0600u);
  auto before = sums();
  EXPECT_EQ(Cli({"gen-cert", "ignored"}).code, 0);
  EXPECT_EQ(sums(), before);

  fs::remove(tmp_.File("data/cert/client-key.pem"));
  EXPECT_EQ(Cli({"gen-cert"}).code, 0);
  auto after = sums();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_NE(after[2], before[2]);
  EXPECT_NE(after[3], before[3]);
  EXPECT_EQ(Mode(tmp_.File("data/cert/client-key.pem")), 0600u);
}

TEST_F(CliTest, ProfileAndGenReportAMissingSource) {
  // No URL: the download fails, the result line names the record type and the error.
  Outcome profile = Cli({"profile"});
  EXPECT_EQ(profile.code, 0) << profile.err;
  // The result line (without a line feed of its own) ends the output, after the launcher's.
  const std::string line = "result type=profile.ProfileEntity error: error downloading profile: ";
  size_t at = profile.out.rfind(line);
  ASSERT_NE(at, std::string::npos) << profile.out;
  EXPECT_EQ(profile.out.find('\n', at), profile.out.size() - 1) << profile.out;
  EXPECT_EQ(profile.out.find("<nil>"), std::string::npos) << profile.out;
  Outcome gen = Cli({"gen", "missing.json"});
  EXPECT_EQ(gen.code, 1);
  EXPECT_NE(gen.err.find("FATAL"), std::string::npos) << gen.err;
}

TEST_F(CliTest, GenBuildsWithoutPrintingAndInstanceTakesItsSourceAsText) {
  File("p.json", kProfile);
  Outcome gen = Cli({"gen", "p.json", "ignored"});
  EXPECT_EQ(gen.code, 0) << gen.err;
  EXPECT_NE(gen.err.find("Configuration generated"), std::string::npos) << gen.err;
  EXPECT_EQ(gen.out.find("\"outbounds\""), std::string::npos) << gen.out;
  // The text "p.json" is no profile.
  Outcome instance = Cli({"instance", "-c", "p.json"});
  EXPECT_EQ(instance.code, 1);
  EXPECT_NE(instance.err.find("FATAL"), std::string::npos) << instance.err;
}

TEST_F(CliTest, ExtensionFailsWhileItsServerIsMissing) {
  Outcome o = Cli({"extension"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
}

// An independent plain client of the run's control server (python3-grpcio, messages encoded
// by hand): SayHello, then the first item of the core's state stream.
constexpr char kPythonPeer[] = R"(
import grpc
channel = grpc.insecure_channel('127.0.0.1:17078')
grpc.channel_ready_future(channel).result(timeout=20)
say = channel.unary_unary('/hello.Hello/SayHello')
reply = say(b'\x0a\x01x', timeout=10)
assert reply[2:2 + reply[1]] == b'Hello, x', reply
states = channel.unary_stream('/qcore.Core/CoreInfoListener')
for item in states(b'', timeout=10):
    break
print('ok')
)";

TEST_F(CliTest, RunServesPlainGrpcAndCommandEndsWhenItsTagIsMissing) {
  File("p.json", kProfile);
  Process run({QUARN_CLI, "run", "-c", "p.json", "--in-proxy-port",
               std::to_string(tarvex::testing::FreePort())},
              tmp_.File("run.log"), tmp_.path());
  ASSERT_TRUE(tarvex::testing::WaitForPort(17078, std::chrono::seconds(20))) << run.Output();
  EXPECT_EQ(std::system(("/usr/bin/python3 " + Quote(File("peer.py", kPythonPeer))).c_str()), 0)
      << run.Output();

  // The profile's configuration has no "select" group with "m4 § 0".
  Outcome command = Cli({"command"});
  EXPECT_EQ(command.code, 1);
  EXPECT_EQ(command.out, "");
  EXPECT_NE(command.err.find("Sending: m4 § 0"), std::string::npos) << command.err;
  EXPECT_NE(command.err.find("could not greet: m4 § 0"), std::string::npos) << command.err;

  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  for (int i = 0; i < 100 && run.Output().find("CTRL+C recived-->stopping") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(run.Output().find("CTRL+C recived-->stopping"), std::string::npos) << run.Output();
}

}  // namespace
}  // namespace core::cmd
