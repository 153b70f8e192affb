// The dns outbound inside an engine built from JSON configuration, as tarvex-run builds it: a
// direct inbound "dns-in" (UDP and TCP) routed to a dns outbound, dnsmasq on loopback as the
// engine's DNS server, and dig as the client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/box/box.h"
#include "tarvex/option/options.h"
#include "tarvex/outbound/dns/dns.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex {
namespace {

using tarvex::testing::FreePort;
using tarvex::testing::HaveProgram;
using tarvex::testing::PeerInstalled;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// dnsmasq in the foreground on 127.0.0.1:`port`, answering only from `options`.
class Dnsmasq {
 public:
  static std::unique_ptr<Dnsmasq> Start(uint16_t port, std::vector<std::string> options) {
    std::vector<std::string> args = {
        "dnsmasq",           "--keep-in-foreground",       "--no-resolv",
        "--no-hosts",        "--conf-file=/dev/null",      "--pid-file",
        "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port)};
    // As root it would switch to an account that may not exist here.
    if (getuid() == 0) args.push_back("--user=root");
    for (auto& o : options) args.push_back(std::move(o));
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("dnsmasq", argv.data());
      execv("/usr/sbin/dnsmasq", argv.data());
      _exit(127);
    }
    if (pid < 0) return nullptr;
    auto d = std::unique_ptr<Dnsmasq>(new Dnsmasq(pid, port));
    // Ready once it takes TCP connections.
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      close(fd);
      if (up) return d;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        d->pid_ = -1;
        return nullptr;
      }
      usleep(50000);
    }
    return nullptr;
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  Dnsmasq(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_;
  uint16_t port_;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The "MSG SIZE  rcvd: N" of dig's output, or -1.
int ReceivedSize(const std::string& out) {
  std::smatch m;
  static const std::regex kSize("MSG SIZE +rcvd: ([0-9]+)");
  return std::regex_search(out, m, kSize) ? std::stoi(m[1]) : -1;
}

bool Truncated(const std::string& out) {
  std::smatch m;
  static const std::regex kFlags(";; flags:([^;]*);");
  return std::regex_search(out, m, kFlags) && m[1].str().find(" tc") != std::string::npos;
}

class DnsOutboundIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both peers come with scripts/install-deps.sh: a missing one fails every case.
    for (const auto& peer : {PeerInstalled("dig"), DnsmasqInstalled()}) {
      if (!peer) {
        failure_ = new std::string(peer.message());
        return;
      }
    }
    std::vector<std::string> config = {"--address=/a.test/192.0.2.1"};
    // Seven records of 90 characters: an answer of about 700 bytes.
    for (int i = 0; i < 7; ++i) {
      config.push_back("--txt-record=big.test," + std::string(90, static_cast<char>('a' + i)));
    }
    auto dnsmasq = Dnsmasq::Start(FreePort(), config);
    if (dnsmasq == nullptr) {
      failure_ = new std::string("dnsmasq did not start");
      return;
    }
    dnsmasq_ = dnsmasq.release();

    outbound::dns::RegisterDNS();
    port_ = FreePort();
    const std::string json = R"({
      "log": {"level": "error"},
      "dns": {"servers": [{"tag": "upstream", "address": "tcp://127.0.0.1:)" +
                             std::to_string(dnsmasq_->port()) + R"("}]},
      "inbounds": [{"type": "direct", "tag": "dns-in", "listen": "127.0.0.1",
                    "listen_port": )" +
                             std::to_string(port_) + R"(}],
      "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "dns", "tag": "dns-out"}],
      "route": {"rules": [{"inbound": ["dns-in"], "outbound": "dns-out"}]}
    })";
    auto options = option::ParseOptions(json);
    ASSERT_TRUE(options.ok()) << options.error().message();
    box::BoxOptions box_options;
    box_options.options = std::move(*options);
    auto built = box::New(std::move(box_options));
    ASSERT_TRUE(built.ok()) << built.error().message();
    box_ = std::move(*built).release();
    auto started = box_->Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  static void TearDownTestSuite() {
    if (box_ != nullptr) (void)box_->Close();
    delete box_;
    box_ = nullptr;
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    if (failure_ != nullptr) FAIL() << *failure_;
    ASSERT_NE(box_, nullptr);
  }

  std::string Dig(const std::string& args) {
    return Shell("dig @127.0.0.1 -p " + std::to_string(port_) + " +time=5 +tries=1 " + args);
  }

  // dnsmasq lives in /usr/sbin, which an ordinary user's PATH may leave out.
  static ::testing::AssertionResult DnsmasqInstalled() {
    if (HaveProgram("/usr/sbin/dnsmasq")) return ::testing::AssertionSuccess();
    return PeerInstalled("dnsmasq");
  }

  static std::string* failure_;
  static Dnsmasq* dnsmasq_;
  static box::Box* box_;
  static uint16_t port_;
};

std::string* DnsOutboundIntegrationTest::failure_ = nullptr;
Dnsmasq* DnsOutboundIntegrationTest::dnsmasq_ = nullptr;
box::Box* DnsOutboundIntegrationTest::box_ = nullptr;
uint16_t DnsOutboundIntegrationTest::port_ = 0;

TEST_F(DnsOutboundIntegrationTest, AnswersOverUdpAndTcp) {
  EXPECT_EQ(Dig("+short a.test A"), "192.0.2.1\n");
  EXPECT_EQ(Dig("+tcp +short a.test A"), "192.0.2.1\n");
  // Two queries back to back on one TCP connection.
  const std::string both = Dig("+tcp +keepopen a.test A a.test A");
  EXPECT_EQ(Count(both, "status: NOERROR"), 2) << both;
  EXPECT_EQ(Count(both, "192.0.2.1"), 2) << both;
}

TEST_F(DnsOutboundIntegrationTest, UdpAnswersAreTruncatedToTheClientsLimit) {
  struct Case {
    std::string args;
    bool truncated;
    int limit;
  };
  const std::vector<Case> cases = {
      {"+noedns", true, 512},
      {"+bufsize=1232", false, 1232},
      {"+bufsize=400", true, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // +ignore: dig must not retry a truncated answer over TCP.
    const std::string out = Dig(c.args + " +ignore big.test TXT");
    EXPECT_EQ(Truncated(out), c.truncated) << out;
    const int size = ReceivedSize(out);
    EXPECT_GT(size, 0) << out;
    EXPECT_LE(size, c.limit) << out;
    if (!c.truncated) {
      EXPECT_GT(size, 512) << out;
      EXPECT_EQ(Count(out, "\"" + std::string(90, 'g') + "\""), 1) << out;
    }
  }
  // Over TCP the whole answer comes.
  const std::string tcp = Dig("+tcp big.test TXT");
  EXPECT_FALSE(Truncated(tcp)) << tcp;
  EXPECT_GT(ReceivedSize(tcp), 512) << tcp;
}

TEST_F(DnsOutboundIntegrationTest, ZeroLengthFrameClosesTheStream) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const uint8_t zero[2] = {0, 0};
  ASSERT_EQ(send(fd, zero, 2, 0), 2);
  char buf[16];
  // The engine closes the connection (0: end of stream) rather than leaving it open; its log
  // shows "format error".
  EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 0);
  close(fd);
}

}  // namespace
}  // namespace tarvex
