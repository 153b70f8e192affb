/*
 * Checks the status mappings from end to end: core message to status, status to failure, and both
 * to text, along with the start failure classifier and the equality and hash of failures. The
 * mappings are written as tables, one row for each message type or alert, and run through the same
 * call with a fixed text so that only the mapped value varies. Expected values are built with the
 * public factories, so the comparisons rely on the defaulted equality of the types.
 */
#include "app/quarnvpncore/model/core_status.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace app::quarnvpncore::model {
namespace {

::qcore::CoreInfoResponse Info(::qcore::CoreStates state, ::qcore::MessageType type,
                               std::string message = "") {
  ::qcore::CoreInfoResponse info;
  info.set_core_state(state);
  info.set_message_type(type);
  // The default empty text matters for the stopped cases: together with EMPTY it gives the plain
  // status, while a non-empty text does not.
  info.set_message(std::move(message));
  return info;
}

TEST(CoreStatusTest, FromCoreInfoMapsEveryStateAndMessageType) {
  EXPECT_EQ(*CoreStatus::FromCoreInfo(Info(::qcore::STARTING, ::qcore::EMPTY)),
            CoreStatus::Starting());
  // The type and text are there to be ignored: outside a stop they must not reach the status.
  EXPECT_EQ(*CoreStatus::FromCoreInfo(Info(::qcore::STARTED, ::qcore::START_SERVICE, "x")),
            CoreStatus::Started());
  EXPECT_EQ(*CoreStatus::FromCoreInfo(Info(::qcore::STOPPING, ::qcore::EMPTY)),
            CoreStatus::Stopping());

  const std::optional<CoreAlert> none;
  struct Case {
    ::qcore::MessageType type;
    std::optional<CoreAlert> alert;
  };
  // Types that share an alert still get a row each, so moving one to another group is noticed. The
  // row with 99 has no case of its own in the mapping and has to take the default branch.
  const Case cases[] = {
      {::qcore::EMPTY_CONFIGURATION, CoreAlert::kEmptyConfiguration},
      {::qcore::ERROR_BUILDING_CONFIG, CoreAlert::kEmptyConfiguration},
      {::qcore::ERROR_PARSING_CONFIG, CoreAlert::kEmptyConfiguration},
      {::qcore::ERROR_READING_CONFIG, CoreAlert::kEmptyConfiguration},
      {::qcore::ERROR_EXTENSION, CoreAlert::kEmptyConfiguration},
      {static_cast<::qcore::MessageType>(99), CoreAlert::kEmptyConfiguration},
      {::qcore::START_COMMAND_SERVER, CoreAlert::kStartCommandServer},
      {::qcore::CREATE_SERVICE, CoreAlert::kCreateService},
      {::qcore::ALREADY_STOPPED, CoreAlert::kCreateService},
      {::qcore::START_SERVICE, CoreAlert::kStartService},
      {::qcore::UNEXPECTED_ERROR, CoreAlert::kStartService},
      {::qcore::ALREADY_STARTED, CoreAlert::kStartService},
      {::qcore::INSTANCE_NOT_FOUND, CoreAlert::kStartService},
      {::qcore::INSTANCE_NOT_STOPPED, CoreAlert::kStartService},
      {::qcore::INSTANCE_NOT_STARTED, CoreAlert::kStartService},
  };
  for (const Case& c : cases) {
    // Rows fail on the same source line, so the trace adds the type's number to tell them apart.
    SCOPED_TRACE(static_cast<int>(c.type));
    auto status = CoreStatus::FromCoreInfo(Info(::qcore::STOPPED, c.type, "why"));
    // The result is dereferenced next, so a failed mapping must end the test here; the rows after
    // it are then not run.
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, CoreStatus::Stopped(c.alert, "why"));
  }

  // EMPTY with no text is the plain stopped status; two of them are equal.
  auto plain = CoreStatus::FromCoreInfo(Info(::qcore::STOPPED, ::qcore::EMPTY));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->IsPlainStopped());
  EXPECT_EQ(*plain, CoreStatus());
  // Both arguments are passed explicitly and empty, which must equal the default-constructed
  // status.
  EXPECT_EQ(*plain, CoreStatus::Stopped(none, std::nullopt));
  // The text alone, without an alert, is enough to make the status differ from the plain one.
  EXPECT_NE(*CoreStatus::FromCoreInfo(Info(::qcore::STOPPED, ::qcore::EMPTY, "note")), CoreStatus());

  auto unknown = CoreStatus::FromCoreInfo(Info(static_cast<::qcore::CoreStates>(7), ::qcore::EMPTY));
  // Must hold before error() is read below.
  ASSERT_FALSE(unknown.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The rest is protobuf's debug text, whose exact form is not something to depend on.
  EXPECT_EQ(unknown.error().message().rfind("unexpected status [", 0), 0u);
}

TEST(CoreStatusTest, TextForms) {
  // Absent parts are printed as null and not left out.
  EXPECT_EQ(CoreStatus().ToString(), "CoreStatus.stopped(alert: null, message: null)");
  EXPECT_EQ(CoreStatus::Stopped(CoreAlert::kStartFailed, "m").ToString(),
            "CoreStatus.stopped(alert: CoreAlert.startFailed, message: m)");
  EXPECT_EQ(CoreStatus::Starting().ToString(), "CoreStatus.starting()");
  EXPECT_EQ(CoreStatus::Started().ToString(), "CoreStatus.started()");
  EXPECT_EQ(CoreStatus::Stopping().ToString(), "CoreStatus.stopping()");

  EXPECT_EQ(ConnectionFailure::Unexpected("e").ToString(),
            "ConnectionFailure.unexpected(error: e, stackTrace: null)");
  EXPECT_EQ(ConnectionFailure::MissingVpnPermission("m").ToString(),
            "ConnectionFailure.missingVpnPermission(message: m)");
  EXPECT_EQ(ConnectionFailure::MissingNotificationPermission(std::nullopt).ToString(),
            "ConnectionFailure.missingNotificationPermission(message: null)");
  EXPECT_EQ(ConnectionFailure::MissingPrivilege().ToString(), "ConnectionFailure.missingPrivilege()");
  EXPECT_EQ(ConnectionFailure::InvalidConfigOption(std::nullopt, std::nullopt).ToString(),
            "ConnectionFailure.invalidConfigOption(message: null, configOptionFailure: null)");
  EXPECT_EQ(ConnectionFailure::InvalidConfig("m").ToString(),
            "ConnectionFailure.invalidConfig(message: m)");
  // The doubled i is part of the expected text; changing the spelling on one side alone makes this
  // fail.
  EXPECT_EQ(ConnectionFailure::MissingWarpLicense().ToString(),
            "ConnectionFailure.missiingWarpLicense()");
}

TEST(CoreStatusTest, GetCoreAlertGivesTheFailureOfAStoppedStatus) {
  // Three ways to have no failure: a stop without an alert, a status that isn't a stop, and a stop
  // that carries only a message.
  EXPECT_FALSE(CoreStatus().GetCoreAlert().has_value());
  EXPECT_FALSE(CoreStatus::Started().GetCoreAlert().has_value());
  EXPECT_FALSE(CoreStatus::Stopped(std::nullopt, "only a message").GetCoreAlert().has_value());

  struct Case {
    CoreAlert alert;
    ConnectionFailure want;
  };
  // The first four alerts have a failure kind of their own; the other five share the unexpected
  // failure, with the alert's name before the text. Several of them, kAlreadyStarted for one,
  // never come out of FromCoreInfo, so the statuses are built directly.
  const Case cases[] = {
      {CoreAlert::kEmptyConfiguration, ConnectionFailure::InvalidConfig("m")},
      {CoreAlert::kRequestNotificationPermission,
       ConnectionFailure::MissingNotificationPermission("m")},
      {CoreAlert::kRequestVPNPermission, ConnectionFailure::MissingVpnPermission("m")},
      {CoreAlert::kMissingPrivilege, ConnectionFailure::MissingPrivilege()},
      {CoreAlert::kStartCommandServer, ConnectionFailure::Unexpected("startCommandServer - m")},
      {CoreAlert::kCreateService, ConnectionFailure::Unexpected("createService - m")},
      {CoreAlert::kStartService, ConnectionFailure::Unexpected("startService - m")},
      {CoreAlert::kAlreadyStarted, ConnectionFailure::Unexpected("alreadyStarted - m")},
      {CoreAlert::kStartFailed, ConnectionFailure::Unexpected("startFailed - m")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.alert));
    // An optional is compared with a plain failure here; an empty one is unequal, so a missing
    // failure is caught without a separate check.
    EXPECT_EQ(CoreStatus::Stopped(c.alert, "m").GetCoreAlert(), c.want);
  }
  // The missing privilege whatever the message.
  EXPECT_EQ(CoreStatus::Stopped(CoreAlert::kMissingPrivilege, std::nullopt).GetCoreAlert(),
            ConnectionFailure::MissingPrivilege());
}

TEST(CoreStatusTest, StartFailuresAreClassifiedInAnyLetterCase) {
  EXPECT_EQ(ClassifyCoreStartFailure("Access DENIED"), CoreAlert::kMissingPrivilege);
  EXPECT_EQ(ClassifyCoreStartFailure("bind: Operation not permitted"), CoreAlert::kMissingPrivilege);
  EXPECT_EQ(ClassifyCoreStartFailure("MISSING PRIVILEGE for tun"), CoreAlert::kMissingPrivilege);
  // Contains none of the phrases, so it falls through to the general failure, as the empty text
  // below does.
  EXPECT_EQ(ClassifyCoreStartFailure("instance already started"), CoreAlert::kStartFailed);
  EXPECT_EQ(ClassifyCoreStartFailure(""), CoreAlert::kStartFailed);
}

TEST(CoreStatusTest, FailuresCompareAndHashByTheirFields) {
  // The set needs the hash and equality to agree: equal failures with different hashes could both
  // be kept.
  std::unordered_set<ConnectionFailure, ConnectionFailureHash> set;
  set.insert(ConnectionFailure::Unexpected("a"));
  set.insert(ConnectionFailure::Unexpected("a"));
  set.insert(ConnectionFailure::Unexpected("a", "trace"));
  set.insert(ConnectionFailure::InvalidConfig("a"));
  // Four inserts leave three: the second repeats the first, the third differs by its stack trace
  // and the fourth by its kind, though all have the text "a".
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(ConnectionStatus::Disconnected(ConnectionFailure::MissingPrivilege()),
            ConnectionStatus::Disconnected(ConnectionFailure::MissingPrivilege()));
  // Neither side has a failure, so the kind alone must tell them apart.
  EXPECT_NE(ConnectionStatus::Disconnected(), ConnectionStatus::Connected());
}

}  // namespace
}  // namespace app::quarnvpncore::model
