// The driver-checking engine wrapper over staged root-owned places: the order of its start
// and what its close keeps.

#include "core/cmd/windows-helper/driver_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::cmd::windows_helper {
namespace {

namespace wininstall = core::v2::wininstall;
using tarvex::testing::Shell;

// An engine whose start may stand in for the driver install (the key file and the binary).
class StandInEngine final : public Engine {
 public:
  // With a null `install` the start installs nothing. The pointer is not owned and must outlive
  // the engine.
  explicit StandInEngine(const wininstall::DriverPlaces* install) : install_(install) {}
  tarvex::Status Start() override {
    ++starts;
    if (install_ != nullptr) {
      Shell("mkdir -p " + install_->root + "/Services " + install_->root + "/System32/drivers");
      // The image path names the very file copied next, so the service entry and the binary agree.
      tarvex::testing::WriteText(install_->ServiceKey(),
                                 "Type=1\nStart=3\nImagePath=" + install_->Binary() + "\n");
      Shell("cp ../../v2/wininstall/driver/wintun.sys " + install_->Binary() + " && chmod 644 " +
            install_->Binary() + " " + install_->ServiceKey());
    }
    return tarvex::Ok();
  }
  tarvex::Status Close() override { return close_result; }
  tarvex::Context Context() const override { return {}; }

  // Tells a test whether the wrapper got as far as the wrapped engine.
  int starts = 0;
  // Returned by every close until a test changes it, so one engine can first fail to close and
  // then succeed.
  tarvex::Status close_result = tarvex::Ok();

 private:
  const wininstall::DriverPlaces* install_;
};

// Gives each test its own folder, named after the test, with a release and an empty system root,
// so no published driver carries over between tests.
class DriverEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The staged files belong to whoever creates them, so the root-owned places need a root
    // process.
    ASSERT_EQ(::geteuid(), 0u) << "runs as root";
    const std::string secure = QUARN_TEST_SECURE_ROOT;
    root_ = secure + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    release_ = root_ + "/release";
    places_.root = root_ + "/windows";
    // The relative source paths depend on the working directory. The leading `rm` clears what an
    // aborted run left. The modes give folders 755, and the secure root and the two folders above
    // it are set to 755 as well.
    ASSERT_TRUE(Shell("rm -rf " + root_ + " && mkdir -p " + release_ + "/driver " + places_.root +
                      " && cp ../../v2/wininstall/driver/wintun.* " + release_ + "/driver/" +
                      " && chmod -R u=rwX,go=rX " + root_ + " && chmod 755 " + secure + " $(dirname " +
                      secure + ") $(dirname $(dirname " + secure + "))"));
  }
  void TearDown() override { Shell("rm -rf " + root_); }

  std::string root_;
  std::string release_;
  wininstall::DriverPlaces places_;
};

TEST_F(DriverEngineTest, AFailedDriverCheckNeverStartsTheEngine) {
  // Without this file the release's driver package is incomplete, so preparation fails and `Start`
  // returns before it reaches the inner engine.
  Shell("rm " + release_ + "/driver/wintun.cat");
  auto inner = std::make_shared<StandInEngine>(&places_);
  VerifiedDriverEngine engine(inner, release_, places_);
  tarvex::Status s = engine.Start();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(wininstall::ErrDriverIdentity()));
  EXPECT_EQ(inner->starts, 0);
  // `driver_` is assigned only after a successful preparation, so nothing is held and the origin
  // is empty.
  EXPECT_EQ(engine.held(), 0u);
  EXPECT_EQ(engine.DriverOrigin(), "");
}

TEST_F(DriverEngineTest, TheServiceEntryIsRequiredAfterTheStart) {
  // This engine starts successfully but writes no service entry, so only the check after the start
  // can fail. The count of 1 proves the failure came that late.
  auto inner = std::make_shared<StandInEngine>(nullptr);
  VerifiedDriverEngine engine(inner, release_, places_);
  EXPECT_FALSE(engine.Start().ok());
  EXPECT_EQ(inner->starts, 1);
}

TEST_F(DriverEngineTest, HoldsTheVerifiedFilesUntilTheEngineClosed) {
  auto inner = std::make_shared<StandInEngine>(&places_);
  VerifiedDriverEngine engine(inner, release_, places_);
  ASSERT_TRUE(engine.Start().ok());
  EXPECT_EQ(engine.DriverOrigin(), "installed");
  EXPECT_EQ(engine.held(), 7u);  // release, store and the system folder's binary
  // The wrapper returns the inner engine's close error before it touches the driver, so all 7
  // files stay open and a later close can still release them.
  inner->close_result = tarvex::Error::New("file already closed");
  EXPECT_FALSE(engine.Close().ok());
  EXPECT_EQ(engine.held(), 7u);
  inner->close_result = tarvex::Ok();
  EXPECT_TRUE(engine.Close().ok());
  EXPECT_EQ(engine.held(), 0u);
  // The next start finds the published package.
  ASSERT_TRUE(engine.Start().ok());
  EXPECT_EQ(engine.DriverOrigin(), "preexisting");
  EXPECT_TRUE(engine.Close().ok());
}

TEST_F(DriverEngineTest, TheFactoryWrapsEveryEngine) {
  int made = 0;
  EngineFactory factory = WithDriverChecks(
      [&made](const tarvex::option::Options&) -> tarvex::Result<std::shared_ptr<Engine>> {
        // The first call yields an engine and the second fails, which covers both paths through
        // one wrapped factory.
        if (++made == 2) return tarvex::Error::New("parse inbound[0]: unknown inbound type: tun");
        return std::shared_ptr<Engine>(std::make_shared<StandInEngine>(nullptr));
      },
      release_, places_);
  auto first = factory({});
  ASSERT_TRUE(first.ok());
  EXPECT_NE(dynamic_cast<VerifiedDriverEngine*>(first->get()), nullptr);
  auto second = factory({});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "parse inbound[0]: unknown inbound type: tun");
}

}  // namespace
}  // namespace core::cmd::windows_helper
