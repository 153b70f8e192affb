// The TUN inbound's road through a whole engine: a test platform hands the engine a Linux TUN
// device in a network namespace of the test's own; curl in the namespace reaches an HTTP server
// there through the device, the stack, the inbound, the router and a direct outbound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "nimbat/namespace_lab_test_support.h"
#include "tarvex/box/box.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/facade/file_manager.h"
#include "tarvex/inbound/tun/tun_test_support.h"
#include "tarvex/log/file_service.h"
#include "tarvex/log/writer.h"
#include "tarvex/option/options.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::inbound::tun {
namespace {

using ::testing::HasSubstr;

class RecordingWriter final : public log::PlatformWriter {
 public:
  bool DisableColors() override { return true; }
  void WriteMessage(log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    text_ += message + "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TunEngineTest, FlowsThroughAPlatformDeviceReachTheRouter) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  nimbat::testing::NamespaceLab lab;
  ASSERT_NO_FATAL_FAILURE(nimbat::testing::OpenNamespaceLab(lab, "tvtun0", 7));
  const uint16_t blocked_port = 9;
  const uint16_t refused_port = tarvex::testing::FreePort();

  auto platform = std::make_shared<testing::TestPlatform>();
  platform->device = std::shared_ptr<adapter::TunDevice>(
      std::make_shared<testing::PlatformTun>(
          "tvtun0", std::dynamic_pointer_cast<nimbat::GVisorTun>(lab.tun)));
  std::string config = R"({
    "log": {"level": "debug"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "tvtun0",
                  "address": ["172.19.0.1/30"], "mtu": 1500, "stack": "gvisor"}],
    "outbounds": [{"type": "direct", "tag": "direct", "override_address": "127.0.0.1"},
                  {"type": "block", "tag": "block"}],
    "route": {"rules": [{"port": [)" + std::to_string(blocked_port) +
                       R"(], "outbound": "block"}], "final": "direct"}
  })";
  auto options = option::ParseOptions(config);
  ASSERT_TRUE(options.ok()) << options.error().message();
  auto writer = std::make_shared<RecordingWriter>();
  box::BoxOptions box_options;
  box_options.options = std::move(*options);
  box_options.platform_interface = platform;
  box_options.platform_log_writer = writer;
  // The engine's files (its cache file) go into the test's own folder.
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<log::FileService>(std::make_shared<experimental::facade::FileManager>(
      lab.dir.path(), lab.dir.path(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  box_options.context = WithRegistry(Context::Background(), registry);
  auto box = box::New(std::move(box_options));
  ASSERT_TRUE(box.ok()) << box.error().message();
  Status started = (*box)->Start();
  ASSERT_TRUE(started.ok()) << started.error().message();

  auto asked = platform->OpenedWith();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->name, "tvtun0");
  EXPECT_EQ(asked->mtu, 1500u);

  std::string out = lab.dir.File("got.txt");
  std::string url = "http://10.99.0.5:" + std::to_string(lab.http_port) + "/small.txt";
  EXPECT_TRUE(tarvex::testing::Shell("curl -sf --max-time 20 -o " + out + " " + url));
  EXPECT_EQ(ReadFile(out), ReadFile(lab.dir.File("small.txt")));

  // Routed to block: curl gets no answer.
  EXPECT_FALSE(tarvex::testing::Shell("curl -sf --max-time 5 -o /dev/null http://10.99.0.6:" +
                                      std::to_string(blocked_port) + "/"));
  // Routed to direct, whose dial is refused: the routing error goes to the inbound's error
  // policy and the stack carries on; curl's connection just ends.
  EXPECT_FALSE(tarvex::testing::Shell("curl -sf --max-time 5 -o /dev/null http://10.99.0.7:" +
                                      std::to_string(refused_port) + "/"));
  EXPECT_TRUE(tarvex::testing::Shell("curl -sf --max-time 20 -o /dev/null " + url));
  EXPECT_TRUE((*box)->Close().ok());

  std::string logs = writer->Text();
  EXPECT_THAT(logs, HasSubstr("inbound/tun[tun-in]: started at tvtun0"));
  EXPECT_THAT(logs, HasSubstr("inbound connection from 172.19.0.1:"));
  EXPECT_THAT(logs, HasSubstr("inbound connection to 10.99.0.5:" + std::to_string(lab.http_port)));
  EXPECT_THAT(logs, HasSubstr("inbound connection to 10.99.0.6:" + std::to_string(blocked_port)));
  EXPECT_THAT(logs, HasSubstr("outbound/direct[direct]: outbound connection to 127.0.0.1:" +
                              std::to_string(lab.http_port)));
  EXPECT_THAT(logs, HasSubstr("outbound/block[block]: blocked connection to 10.99.0.6:" +
                              std::to_string(blocked_port)));
  // The refused dial came back to the inbound, which reported it at error level.
  EXPECT_THAT(logs, ::testing::ContainsRegex("ERROR.*inbound/tun\\[tun-in\\]: .*refused"));
}

}  // namespace
}  // namespace tarvex::inbound::tun
