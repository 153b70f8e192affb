// QuarnVPNHelper as the acceptance tests stage it, with an engine that starts: standing in for
// the driver install, its start writes the driver service key file and the system folder's
// "wintun.sys" (the release's package file), which the driver checks require after the start.
// While the hold file exists its start waits (up to 20 s), so that a test can act meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cmd/windows-helper/entry.h"
#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/driver.h"

namespace {

namespace helper = core::cmd::windows_helper;
namespace wininstall = core::v2::wininstall;

class InstallingEngine final : public helper::Engine {
 public:
  InstallingEngine() {
    auto [ctx, cancel] = tarvex::WithCancel(tarvex::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  tarvex::Status Start() override {
    for (int i = 0; i < 400 && ::access(QUARN_STAGING_HOLD_FILE, F_OK) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const wininstall::DriverPlaces places{QUARN_STAGING_DRIVER_ROOT};
    ::mkdir((places.root + "/Services").c_str(), 0755);
    ::mkdir((places.root + "/System32").c_str(), 0755);
    ::mkdir((places.root + "/System32/drivers").c_str(), 0755);
    std::ofstream(places.ServiceKey()) << "Type=1\nStart=3\nImagePath=" << places.Binary() << "\n";
    std::ifstream in(std::string(wininstall::kDriverFolder) + "/wintun.sys", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::ofstream(places.Binary(), std::ios::binary) << bytes.str();
    ::chmod(places.ServiceKey().c_str(), 0644);
    ::chmod(places.Binary().c_str(), 0644);
    return tarvex::Ok();
  }
  tarvex::Status Close() override {
    cancel_();
    return tarvex::Ok();
  }
  tarvex::Context Context() const override { return ctx_; }

 private:
  tarvex::Context ctx_;
  tarvex::CancelFunc cancel_;
};

}  // namespace

int main(int argc, char** argv) {
  helper::EntryConfig config;
  config.program_files_root = QUARN_STAGING_PROGRAM_FILES;
  config.build_id = core::v2::qcommon::kBuildIdentifier;
  config.engine_factory =
      [](const tarvex::option::Options&) -> tarvex::Result<std::shared_ptr<helper::Engine>> {
    return std::shared_ptr<helper::Engine>(std::make_shared<InstallingEngine>());
  };
  config.service_factory = helper::TunnelServiceFactory(
      std::string(config.build_id), wininstall::DriverPlaces{QUARN_STAGING_DRIVER_ROOT});
  return helper::RunEntry(std::vector<std::string>(argv + 1, argv + argc), config);
}
