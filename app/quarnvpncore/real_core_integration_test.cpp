// The bridge against the real core library: it loads into the app's process beside the app's
// own copy of the schemas, starts its server over mutual TLS and answers the probe and a call.

#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/quarnvpncore/core_interface.h"
#include "app/testing/log_recorder.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::quarnvpncore {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RealCoreTest, SetupAndSayHelloPassOverMutualTls) {
  app::testing::ScopedLogRecorder log;
  tarvex::testing::TempDir dir;
  const std::string library_path = dir.File("libquarnvpn-core.so");
  std::filesystem::copy_file(QUARN_REAL_CORE, library_path);
  gen::QuarnVPNCoreNativeLibrary library(library_path);
  CoreInterfaceDesktop bridge(library, tarvex::testing::FreePort());

  core::directories::AppDirectories folders;
  folders.base_dir = QString::fromStdString(dir.File("base"));
  folders.working_dir = QString::fromStdString(dir.File("work"));
  folders.temp_dir = QString::fromStdString(dir.File("tmp"));
  for (const auto& folder : {folders.base_dir, folders.working_dir, folders.temp_dir})
    std::filesystem::create_directories(folder.toStdString());

  auto answer = QCoro::waitFor(bridge.Setup(folders, false, 1));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "");
  ASSERT_TRUE(bridge.is_initialized());

  // The probe after the setup reached the core and read its build identifier.
  bool build_logged = false;
  const QRegularExpression build_line(
      "CoreInterfaceDesktop INFO QuarnVPN core library build \\(SayHello\\): [0-9a-f]{64}$");
  for (const auto& line : log.lines())
    build_logged |= build_line.match(QString::fromStdString(line)).hasMatch();
  EXPECT_TRUE(build_logged);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("core is already started!"))));

  // A call of the core's table over the same channel: stopping a core that never started.
  auto stop = QCoro::waitFor(bridge.fg_client()->Stop());
  ASSERT_TRUE(stop.ok()) << stop.status.error_message();
  EXPECT_EQ(stop.response.core_state(), ::qcore::STOPPED);

  // A second setup finds the running core and does not start another.
  auto again = QCoro::waitFor(bridge.Setup(folders, false, 1));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("core is already started!")));

  EXPECT_TRUE(QCoro::waitFor(bridge.CloseBridge()));
}

}  // namespace
}  // namespace app::quarnvpncore
