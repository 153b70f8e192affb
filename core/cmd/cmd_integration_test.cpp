// The command tree through the launcher QuarnVPNCli: each test runs the program in a folder of
// its own and looks at its standard output, standard error, exit code and files.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvex/common/base64/base64.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::cmd {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;

// The smallest profile these tests need: engine JSON with one outbound, so that build and gen
// succeed without a network.
constexpr char kProfile[] = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";

// What one finished launcher run left behind. The code stays -1 when there is no normal exit to
// read it from.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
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

// Each test gets its own folder, removed with the fixture. Relative paths given to the launcher
// therefore stay within the test, and the files of one test are not seen by another.
class CliTest : public ::testing::Test {
 protected:
  // Runs the launcher in `dir` (the test's folder when empty).
  Outcome Cli(const std::vector<std::string>& args, const std::string& dir = {}) {
    // The launcher starts only if the change of folder succeeds, so a wrong folder shows as a
    // failed run and not as files in the wrong place.
    std::string command = "cd " + Quote(dir.empty() ? tmp_.path() : dir) + " && " + QUARN_CLI;
    for (const auto& a : args) command += " " + Quote(a);
    // Both streams go to files that the next call overwrites, which is why they are read into the
    // Outcome right away. Input comes from /dev/null, so a command that reads it meets the end of
    // file instead of waiting.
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
  // Keeps the nine permission bits, so an owner-only file gives 0600. A missing file gives 0,
  // which fails such a comparison as well.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  TempDir tmp_;
};

// With no command ParseCli prints the help and returns OK, so the output ends with the help's own
// line feed and then the launcher's.
TEST_F(CliTest, RootAlonePrintsItsHelpAndTheLaunchersEmptyLine) {
  Outcome o = Cli({});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("Usage: QuarnVPNCli", 0), 0u) << o.out;
  ASSERT_GE(o.out.size(), 2u);
  EXPECT_EQ(o.out.substr(o.out.size() - 2), "\n\n");
  // The twelve commands, the hidden one left out of the help.
  for (const char* name : {"command", "build", "gen", "extension", "instance", "parse", "profile",
                           "run", "warp", "tunnel", "gen-cert"}) {
    // The space after the name matters: without it "gen" would also be found in "gen-cert", and a
    // missing gen would go unnoticed.
    EXPECT_NE(o.out.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(o.out.find("windows-helper"), std::string::npos);
  EXPECT_NE(o.out.find("--directory"), std::string::npos);
  EXPECT_NE(o.out.find("--disable-color"), std::string::npos);
}

// The parser refuses: its error and the command's usage on standard error, then the fatal line;
// the launcher prints nothing.
TEST_F(CliTest, ParserRefusalsEndWithUsageAndExitOne) {
  // Arguments with a part of the error expected for them. The refusal comes before a command's
  // function runs, so p.json need not exist here.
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
    // Not even the launcher's line feed is there, because the process ends inside the library
    // before parseCli returns.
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

// Compares the whole output, so the five refused actions must print the refusal once and the other
// three nothing but the launcher's line feed. The exit code is 0 in all eight cases.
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
  // The first set parses and reaches the refusal in the dispatch; the second fails in the parser,
  // since "x" is no number. Both have to look alike from outside: a fatal line and no usage.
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

// Reads the address of the web API out of a built configuration. Text that does not parse is
// returned with a label, so a failed comparison shows what the launcher printed. The launcher's
// trailing line feed is white space to the JSON parser.
std::string ControllerOf(const std::string& json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return "not JSON: " + json;
  return doc["experimental"]["clash_api"].value("external_controller", "");
}

// Tells the three sources of the web port apart: a flag gives 7000, no flag gives the command
// line's default, and a settings file wins over the flag because it replaces the whole record.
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

// The extra words must neither be refused nor disturb the result, so the configuration is checked
// against the default port as well.
TEST_F(CliTest, CommandsThatIgnoreArgumentsTakeAny) {
  File("p.json", kProfile);
  Outcome build = Cli({"build", "-c", "p.json", "extra", "more"});
  EXPECT_EQ(build.code, 0) << build.err;
  EXPECT_EQ(ControllerOf(build.out), "127.0.0.1:6756");
  EXPECT_EQ(Cli({"gen-cert", "a", "b"}).code, 0);
}

// These command lines satisfy the parser and fail later, in reading the profile or the settings.
// The last settings file is JSON cut off before its closing brace.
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
    // The usage belongs to parser refusals; a failure inside a command writes the fatal line
    // without it.
    EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
  }
}

// -D is entered once: paths below it are read and written once, relative to it.
TEST_F(CliTest, DirectoryIsAppliedOnce) {
  // Entering the folder twice would look for rel/rel, which is checked to be absent at the end of
  // this part.
  fs::create_directories(tmp_.File("rel"));
  WriteText(tmp_.File("rel/p.json"), kProfile);
  Outcome o = Cli({"-D", "rel", "build", "-c", "p.json", "-o", "out.json"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The temporary folder may be reached through a symbolic link, while the launcher builds its
  // path from the resolved current folder. Canonical form makes the two comparable.
  const std::string written = fs::canonical(tmp_.path()).string() + "/rel/out.json";
  // Two line feeds: one from the message itself and one from the launcher.
  EXPECT_EQ(o.out, "result successfully written to  " + written + "\n\n");
  EXPECT_EQ(ControllerOf(ReadText(written)), "127.0.0.1:6756");
  EXPECT_EQ(Mode(written), 0600u);
  EXPECT_FALSE(fs::exists(tmp_.File("rel/rel")));
  // The persistent flag also after the command's name; a missing folder is made.
  WriteText(tmp_.File("p.json"), kProfile);
  // Neither level of this folder exists, and its name is not plain ASCII. The profile is two
  // levels up because the path counts from the new folder: new/dïr/../../p.json is the p.json of
  // the test's folder.
  o = Cli({"build", "-D", "new/dïr", "-c", "../../p.json", "--disable-color"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ControllerOf(o.out), "127.0.0.1:6756");
  EXPECT_TRUE(fs::is_directory(tmp_.File("new/dïr")));
}

TEST_F(CliTest, DisableColorDropsTheColourSequences) {
  // A missing profile is used because its failure comes after the root flags are applied. A parser
  // refusal comes before that and would be coloured in both runs.
  Outcome coloured = Cli({"build", "-c", "missing.json"});
  // Escape and bracket open an ANSI colour sequence. It is expected even though standard error is
  // a file here, so colour does not depend on a terminal.
  EXPECT_NE(coloured.err.find("\x1b["), std::string::npos);
  Outcome plain = Cli({"--disable-color", "build", "-c", "missing.json"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("FATAL"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("\x1b["), std::string::npos) << plain.err;
}

// The same link is converted twice, once to standard output and once to a file, and both must give
// the same document.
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
  // Searched for and not compared whole, since the converter's progress lines stand in the same
  // output.
  EXPECT_NE(o.out.find("result successfully written to  " + written + "\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(Mode(written), 0600u);
  EXPECT_EQ(nlohmann::json::parse(ReadText(written), nullptr, false), doc);

  Outcome missing = Cli({"parse", "missing.txt"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("FATAL"), std::string::npos);
}

// sha256sum prints the digest first, as 64 hexadecimal digits, then the file name. A missing file
// makes the command fail, and the expectation with it.
std::string Sha256(const std::string& path) {
  std::string out = path + ".sum";
  EXPECT_EQ(std::system(("sha256sum " + Quote(path) + " >" + Quote(out)).c_str()), 0);
  return ReadText(out).substr(0, 64);
}

TEST_F(CliTest, GenCertKeepsExistingPairsAndRemakesAPairWithoutItsKey) {
  const std::vector<std::string> files = {"server-cert.pem", "server-key.pem", "client-cert.pem",
                                          "client-key.pem"};
  // The digests come in the order of `files`: 0 and 1 are the server pair, 2 and 3 the client
  // pair.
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
  // A second run must leave all four files byte for byte as they were, since new ones would break
  // peers that hold the old certificates.
  EXPECT_EQ(Cli({"gen-cert", "ignored"}).code, 0);
  EXPECT_EQ(sums(), before);

  // A certificate without its key is of no use, and a new key does not fit the old certificate. So
  // both client files must change, while the complete server pair stays.
  fs::remove(tmp_.File("data/cert/client-key.pem"));
  EXPECT_EQ(Cli({"gen-cert"}).code, 0);
  auto after = sums();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_NE(after[2], before[2]);
  EXPECT_NE(after[3], before[3]);
  EXPECT_EQ(Mode(tmp_.File("data/cert/client-key.pem")), 0600u);
}

// The two commands report differently: profile puts its error in the result line and exits with 0,
// gen ends with a fatal line and code 1.
TEST_F(CliTest, ProfileAndGenReportAMissingSource) {
  // No URL: the download fails, the result line names the record type and the error.
  Outcome profile = Cli({"profile"});
  EXPECT_EQ(profile.code, 0) << profile.err;
  // The result line (without a line feed of its own) ends the output, after the launcher's.
  const std::string line = "result type=profile.ProfileEntity error: error downloading profile: ";
  // The last occurrence is taken, as the result line ends the output and other text may stand
  // before it.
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
  // The debug line is the one sign of success, since gen prints no configuration.
  EXPECT_NE(gen.err.find("Configuration generated"), std::string::npos) << gen.err;
  EXPECT_EQ(gen.out.find("\"outbounds\""), std::string::npos) << gen.out;
  // The text "p.json" is no profile.
  Outcome instance = Cli({"instance", "-c", "p.json"});
  EXPECT_EQ(instance.code, 1);
  EXPECT_NE(instance.err.find("FATAL"), std::string::npos) << instance.err;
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
  // The proxy port is a free one, so a proxy already running on the machine does not get in the
  // way. The control port 17078 is fixed in the program, and the test needs it free.
  Process run({QUARN_CLI, "run", "-c", "p.json", "--in-proxy-port",
               std::to_string(tarvex::testing::FreePort())},
              tmp_.File("run.log"), tmp_.path());
  // The server comes up some time after the process starts; the peer script would otherwise race
  // with it.
  ASSERT_TRUE(tarvex::testing::WaitForPort(17078, std::chrono::seconds(20))) << run.Output();
  // A failed assertion or a timeout in the script ends Python with a non-zero code, which is what
  // this checks.
  EXPECT_EQ(std::system(("/usr/bin/python3 " + Quote(File("peer.py", kPythonPeer))).c_str()), 0)
      << run.Output();

  // The profile's configuration has no "select" group with "m4 § 0".
  Outcome command = Cli({"command"});
  // The first selection is refused, so the process ends there. The lines looked for below go to
  // standard error, and standard output stays empty.
  EXPECT_EQ(command.code, 1);
  EXPECT_EQ(command.out, "");
  EXPECT_NE(command.err.find("Sending: m4 § 0"), std::string::npos) << command.err;
  EXPECT_NE(command.err.find("could not greet: m4 § 0"), std::string::npos) << command.err;

  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  // Up to 100 rounds of 100 ms, about ten seconds. The loop ends early when the line appears, and
  // the check after it decides.
  for (int i = 0; i < 100 && run.Output().find("CTRL+C recived-->stopping") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(run.Output().find("CTRL+C recived-->stopping"), std::string::npos) << run.Output();
}

// The extension test server, driven as a browser and its extension would: curl for the HTTPS
// side (pages, CORS, gRPC-Web) and python3-grpcio for the plain side.

// Whether the child has ended (a zombie until the test's process object reaps it).
bool Ended(pid_t pid) {
  // The line has the form "123 (name) Z 1 ...". The name may itself hold spaces and parentheses,
  // so the last closing one is looked for; the state letter stands two characters after it. If the
  // process is gone the file cannot be read, the text is empty, and that counts as ended too.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Waits (bounded) until `text` is in the process's output.
bool WaitForOutput(const Process& process, const std::string& text) {
  // 300 rounds of 100 ms, about 30 seconds. The text is looked for before the first sleep, so
  // output that is already there costs no time.
  for (int i = 0; i < 300; ++i) {
    if (process.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One frame of an answer: flag 0 carries a message, flag 0x80 the trailer with the grpc-status
// line.
struct Frame {
  uint8_t flag;
  std::string payload;
};

// The frames of a gRPC-Web answer; the "-text" form is base64, one padded run per frame.
std::vector<Frame> Frames(std::string body, bool text) {
  if (text) {
    std::string decoded;
    while (!body.empty()) {
      // A run ends after its padding: five zero bytes encode as "AAAAAAA=", with one sign at
      // position 7, so the run is 8 characters long. A frame whose length divides by three has no
      // padding and is decoded together with the run after it, which gives the same bytes.
      size_t end = body.find('=');
      end = end == std::string::npos ? body.size() : body.find_first_not_of('=', end);
      if (end == std::string::npos) end = body.size();
      auto part = tarvex::common::base64::Decode(body.substr(0, end));
      // Broken base64 gives no frames at all, so the callers' checks of the frame count fail.
      if (!part.ok()) return {};
      decoded += *part;
      body.erase(0, end);
    }
    body = decoded;
  }
  std::vector<Frame> frames;
  while (body.size() >= 5) {
    uint32_t n = 0;
    // Four length bytes, highest first: 00 00 01 02 gives 258. The cast keeps a byte above 127
    // from being extended with its sign, which would spoil the higher bits.
    for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<uint8_t>(body[i]);
    // An incomplete last frame is left out, as happens when a stream is cut off. The subtraction
    // cannot wrap, because the loop requires five bytes.
    if (n > body.size() - 5) break;
    frames.push_back({static_cast<uint8_t>(body[0]), body.substr(5, n)});
    body.erase(0, 5 + n);
  }
  return frames;
}

class ExtensionTest : public CliTest {
 protected:
  struct Reply {
    // Stays 0 when curl got no answer, since it then writes "000" as the code.
    int status = 0;
    std::string headers;  // lower case
    std::string body;
  };
  // curl against the HTTPS side; `args` come before the URL.
  Reply Curl(const std::vector<std::string>& args, const std::string& path) {
    // -k accepts the server's self-made certificate, and the status, headers and body go to three
    // separate files. The time limit keeps a server that hangs from holding the test for good.
    std::string command = "curl -sk --max-time 30 -o " + Quote(tmp_.File(".body")) + " -D " +
                          Quote(tmp_.File(".head")) + " -w '%{http_code}'";
    for (const auto& a : args) command += " " + Quote(a);
    command += " " + Quote("https://127.0.0.1:12346" + path) + " >" + Quote(tmp_.File(".code"));
    (void)std::system(command.c_str());
    Reply r;
    r.status = std::atoi(ReadText(tmp_.File(".code")).c_str());
    r.headers = ReadText(tmp_.File(".head"));
    // Header names are case-insensitive and HTTP/2 sends them in lower case, so one spelling lets
    // the same expected text serve both versions. The cast is needed because tolower is undefined
    // for negative values.
    for (auto& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.body = ReadText(tmp_.File(".body"));
    return r;
  }
  std::unique_ptr<Process> StartExtension() {
    // Runs in the test's folder, so the pages and data/ made there are the ones the server uses.
    // The allowed origin is the one the cases below send as their own.
    auto p = std::make_unique<Process>(
        std::vector<std::string>{QUARN_CLI, "extension", "--allow-origin", "https://o.test"},
        tmp_.File("extension.log"), tmp_.path());
    return p;
  }
};

TEST_F(ExtensionTest, ServesPagesCorsAndGrpcWebThenStopsOnInterrupt) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  // The pages' folder and data/ are made before the start. secret.txt lies outside the pages, two
  // levels up from html and then down into data, so a path that climbs out of the folder would
  // reach it.
  fs::create_directories(tmp_.File("extension/html"));
  fs::create_directories(tmp_.File("data"));
  File("extension/html/index.html", "<p>extension</p>");
  File("data/secret.txt", "SECRET");
  auto server = StartExtension();
  // Both sides have to be up: 12346 is the HTTPS side, 12345 the plain gRPC side.
  ASSERT_TRUE(tarvex::testing::WaitForPeer(*server, 12346, std::chrono::seconds(30)));
  ASSERT_TRUE(tarvex::testing::WaitForPeer(*server, 12345));
  EXPECT_EQ(Mode(tmp_.File("data/cert/server-key.pem")), 0600u);
  // The core's own store lies beside the pages' folder.
  EXPECT_TRUE(fs::exists(tmp_.File("data/AppSettings.db/CURRENT")));

  // Whole header lines with their line ends, in lower case because Curl lowers the answer. The
  // ending keeps a longer origin with the same beginning from matching.
  const std::string allow_origin = "access-control-allow-origin: https://o.test\r\n";
  const std::string methods = "access-control-allow-methods: get, post, options\r\n";
  const std::string headers = "access-control-allow-headers: content-type\r\n";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // expected when set
    bool allowed;      // the Allow-Origin header is there
  };
  // A page is served to another origin too, but without the Allow-Origin header, and it is the
  // browser that then withholds it. --path-as-is stops curl from resolving the ".." itself;
  // without it those cases would test a harmless path.
  const std::vector<Case> cases = {
      {"page", {"-H", "Origin: https://o.test"}, "/index.html", 200, "<p>extension</p>", true},
      {"page over h2 offer", {"--http2", "-H", "Origin: https://o.test"}, "/index.html", 200,
       "<p>extension</p>", true},
      {"folder index", {}, "/", 200, "<p>extension</p>", false},
      {"other origin", {"-H", "Origin: https://other.test"}, "/index.html", 200,
       "<p>extension</p>", false},
      {"pre-flight",
       {"-X", "OPTIONS", "-H", "Origin: https://o.test", "-H",
        "Access-Control-Request-Method: POST"},
       "/qcore.Core/Parse", 200, "", true},
      {"missing page", {}, "/nothing.html", 404, "", false},
      {"parent", {"--path-as-is"}, "/../data/AppSettings.db/CURRENT", 404, "", false},
      {"two up", {"--path-as-is"}, "/../../data/secret.txt", 404, "", false},
      {"encoded parent", {"--path-as-is"}, "/%2e%2e/data/AppSettings.db/CURRENT", 404, "", false},
      {"encoded slash", {"--path-as-is"}, "/..%2f..%2fdata%2fsecret.txt", 404, "", false},
      {"other method", {"-X", "DELETE"}, "/index.html", 405, "", false},
  };
  for (const auto& c : cases) {
    Reply r = Curl(c.args, c.path);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.headers;
    // An empty expectation means that the body is not compared, as with the error pages.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.label;
    }
    // The CURRENT file of a LevelDB store names its MANIFEST file, so either word in a body would
    // mean that a file outside the pages was served.
    EXPECT_EQ(r.body.find("MANIFEST"), std::string::npos) << c.label;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.label;
    EXPECT_EQ(r.headers.find(allow_origin) != std::string::npos, c.allowed) << c.label << r.headers;
    EXPECT_NE(r.headers.find(methods), std::string::npos) << c.label << r.headers;
    EXPECT_NE(r.headers.find(headers), std::string::npos) << c.label << r.headers;
  }

  // One call in both framings: a data frame (the core's state) and the trailer frame.
  File("call.bin", std::string(5, '\0'));
  // Five zero bytes are a data frame of length 0, which is an empty request message. The text form
  // sends the same frame as base64.
  File("call.txt", tarvex::common::base64::Encode(std::string(5, '\0')));
  for (bool text : {false, true}) {
    const std::string type = text ? "application/grpc-web-text" : "application/grpc-web+proto";
    Reply r = Curl({"-H", "Content-Type: " + type, "-H", "X-Grpc-Web: 1", "-H",
                    "Origin: https://o.test", "--data-binary",
                    "@" + tmp_.File(text ? "call.txt" : "call.bin")},
                   "/qcore.Core/ChangeQuarnVPNSettings");
    EXPECT_EQ(r.status, 200) << type << r.headers;
    // The answer must come in the framing of the request, or the client would decode it wrongly.
    EXPECT_NE(r.headers.find("content-type: " + type), std::string::npos) << r.headers;
    auto frames = Frames(r.body, text);
    ASSERT_EQ(frames.size(), 2u) << type;
    EXPECT_EQ(frames[0].flag, 0) << type;
    EXPECT_EQ(frames[1].flag, 0x80) << type;
    EXPECT_NE(frames[1].payload.find("grpc-status:0\r\n"), std::string::npos) << type;
  }
  // Pages of another origin cannot call the core; a body that is not frames is refused.
  Reply foreign = Curl({"-H", "Content-Type: application/grpc-web+proto", "-H",
                        "Origin: https://other.test", "--data-binary", "@" + tmp_.File("call.bin")},
                       "/qcore.Core/ChangeQuarnVPNSettings");
  // The call is refused as a whole. A frame of the core's answer would hold zero bytes in its
  // length field, so their absence shows that none was sent.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(foreign.body.find(std::string(1, '\0')) == std::string::npos);
  // Three bytes are too short for the five-byte frame header.
  File("short.bin", std::string(3, '\0'));
  Reply malformed = Curl({"-H", "Content-Type: application/grpc-web+proto", "--data-binary",
                          "@" + tmp_.File("short.bin")},
                         "/qcore.Core/ChangeQuarnVPNSettings");
  EXPECT_EQ(malformed.status, 400);
  // 4 MiB and one byte, 4194305 in all: one more than the largest body expected to pass.
  File("large.bin", std::string((4 << 20) + 1, '\0'));
  Reply large = Curl({"-H", "Content-Type: application/grpc-web+proto", "--data-binary",
                      "@" + tmp_.File("large.bin")},
                     "/qcore.Core/ChangeQuarnVPNSettings");
  EXPECT_EQ(large.status, 413);
  Reply unknown = Curl({"-H", "Content-Type: application/grpc-web+proto", "--data-binary",
                        "@" + tmp_.File("call.bin")},
                       "/qcore.Core/NoSuchMethod");
  // An unknown method is answered by the trailer frame alone, and status 12 is UNIMPLEMENTED.
  auto unknown_frames = Frames(unknown.body, false);
  ASSERT_EQ(unknown_frames.size(), 1u);
  EXPECT_NE(unknown_frames[0].payload.find("grpc-status:12\r\n"), std::string::npos);

  // The plain side carries Core alone.
  constexpr char kPlainPeer[] = R"(
import grpc
channel = grpc.insecure_channel('127.0.0.1:12345')
grpc.channel_ready_future(channel).result(timeout=20)
channel.unary_unary('/qcore.Core/ChangeQuarnVPNSettings')(b'', timeout=10)
try:
    channel.unary_unary('/hello.Hello/SayHello')(b'\x0a\x01x', timeout=10)
    raise SystemExit('Hello is served')
except grpc.RpcError as e:
    assert e.code() == grpc.StatusCode.UNIMPLEMENTED, e.code()
print('ok')
)";
  // The script calls one Core method and then expects the Hello service to be unimplemented here,
  // although `run` offers it on its own port.
  EXPECT_EQ(std::system(("/usr/bin/python3 " + Quote(File("plain.py", kPlainPeer))).c_str()), 0);

  // A stream in progress does not hold the shutdown: it ends with a cancelled status.
  Process stream({"curl", "-sk", "-N", "--max-time", "60", "-H",
                  "Content-Type: application/grpc-web+proto", "--data-binary",
                  "@" + tmp_.File("call.bin"), "-o", tmp_.File("stream.bin"),
                  "https://127.0.0.1:12346/qcore.Core/CoreInfoListener"},
                 tmp_.File("stream.log"), tmp_.path());
  // The interrupt has to meet a stream that is really running, so the first bytes must have
  // arrived. -N makes curl write them out at once instead of holding them back.
  for (int i = 0; i < 300 && ReadText(tmp_.File("stream.bin")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ReadText(tmp_.File("stream.bin")).empty()) << server->Output();

  ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
  EXPECT_TRUE(WaitForOutput(*server, "Server shutdown complete")) << server->Output();
  // The log line comes before the end of the process, so the end is waited for separately. A
  // hanging shutdown fails the check after the loop.
  for (int i = 0; i < 300 && !Ended(server->pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(Ended(server->pid()));
  std::string log = server->Output();
  for (const char* line : {"Waiting for CTRL+C to stop\n", "Server listening on 127.0.0.1:12345",
                           "Serving grpc-web from ",
                           "Received signal: interrupt, shutting down servers..."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_LT(log.find("Received signal"), log.find("Server shutdown complete")) << log;
  // The stream's file is complete once curl has ended; read earlier, the trailer frame could be
  // missing.
  for (int i = 0; i < 300 && !Ended(stream.pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto streamed = Frames(ReadText(tmp_.File("stream.bin")), false);
  // At least one state message and then the trailer. Status 1 is CANCELLED, so the server closed
  // the stream properly and did not just drop the connection.
  ASSERT_GE(streamed.size(), 2u);
  EXPECT_EQ(streamed.front().flag, 0);
  EXPECT_EQ(streamed.back().flag, 0x80);
  EXPECT_NE(streamed.back().payload.find("grpc-status:1\r\n"), std::string::npos)
      << streamed.back().payload;
}

// A port that is taken: without 12345 the command fails; without 12346 the HTTPS side ends at
// once and the run ends after it.
TEST_F(ExtensionTest, BusyPortsEndTheRun) {
  struct Case {
    uint16_t port;
    int code;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {12345, 1, {"failed to listen", "FATAL"}},
      {12346,
       0,
       {"Web server (gRPC-web) shutdown with error: listen tcp 127.0.0.1:12346: Address already "
        "in use",
        "gRPC-web server terminated unexpectedly", "Server shutdown complete"}},
  };
  for (const auto& c : cases) {
    // SOCK_CLOEXEC keeps the launcher, started through the shell, from inheriting this socket. The
    // socket stays open here until the run is over.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(c.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << c.port;
    ASSERT_EQ(::listen(fd, 4), 0);
    Outcome o = Cli({"extension"});
    ::close(fd);
    EXPECT_EQ(o.code, c.code) << c.port << "\n" << o.out << o.err;
    for (const auto& line : c.lines) {
      // The expected lines may come on either stream, so both are searched as one text.
      EXPECT_NE((o.out + o.err).find(line), std::string::npos) << line << "\n" << o.out << o.err;
    }
  }
}

}  // namespace
}  // namespace core::cmd
