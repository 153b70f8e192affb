/*
 * Checks the wire bytes, JSON names, field numbers and presence rules of the generated protobuf
 * messages. The cases mainly build a message, serialize it and parse it into a second one, or
 * compare exact bytes; Text and Json render messages for the checks on printed output. Two cases
 * go beyond this binary: one hands bytes to a Python script through files in a temporary
 * directory, the other loads a shared object that encodes a message for this process to decode.
 */
#include <dlfcn.h>

#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "v2/config/core.pb.h"
#include "v2/config/route_rule.pb.h"
#include "v2/qcommon/common.pb.h"
#include "v2/qcore/qcore.pb.h"
#include "v2/qcore/tunnelservice/tunnel_service.grpc.pb.h"
#include "v2/quarnvpnoptions/quarnvpn_options.pb.h"

namespace {

using ::testing::HasSubstr;

std::string Text(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(message, &out);
  return out;
}

// Default print options omit zero-valued fields without presence, so the expected strings list
// just the fields that were set. A failed conversion marks the test as failed, but the helper
// still returns what it has.
std::string Json(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &out, options).ok());
  return out;
}

TEST(SchemaTest, ZeroValuesEncodeToNothing) {
  qcommon::Response ok;
  ok.set_code(qcommon::OK);
  qcore::CoreInfoResponse stopped;
  stopped.set_core_state(qcore::STOPPED);
  stopped.set_message_type(qcore::EMPTY);
  // Fields without presence are not written while they hold zero, so setting OK, STOPPED or EMPTY
  // gives the same empty encoding as an untouched message. Renumbering one of those names away
  // from 0 would make its message non-empty.
  EXPECT_EQ(qcommon::Empty().SerializeAsString(), "");
  EXPECT_EQ(ok.SerializeAsString(), "");
  EXPECT_EQ(stopped.SerializeAsString(), "");
}

TEST(SchemaTest, AnUnnamedLevelIsKeptAndPrintedAsItsNumber) {
  qcore::LogMessage line;
  // The enum is open: 5 has no name, yet the cast value is stored, encoded and parsed as an
  // ordinary field value.
  line.set_level(static_cast<qcore::LogLevel>(5));
  line.set_message("trace line");
  qcore::LogMessage back;
  ASSERT_TRUE(back.ParseFromString(line.SerializeAsString()));
  EXPECT_EQ(back.level(), 5);
  // The newline pins the whole value: "level: 50" would not match.
  EXPECT_THAT(Text(back), HasSubstr("level: 5\n"));
  // Named values print as their names.
  back.set_level(qcore::WARNING);
  EXPECT_THAT(Text(back), HasSubstr("level: WARNING\n"));
}

TEST(SchemaTest, OptionalOutboundFieldsTrackPresence) {
  qcore::OutboundInfo plain;
  plain.set_tag("a");
  qcore::OutboundInfo back;
  ASSERT_TRUE(back.ParseFromString(plain.SerializeAsString()));
  EXPECT_FALSE(back.has_ipinfo());
  EXPECT_FALSE(back.has_group_selected_outbound());

  qcore::OutboundInfo group;
  group.set_is_group(true);
  // Taking the mutable pointer is enough to mark the submessage present; it is written as a tag
  // with length 0.
  group.mutable_ipinfo();  // present but empty
  group.mutable_group_selected_outbound()->mutable_ipinfo()->set_ip("192.0.2.1");
  // Parsing clears the target first, so nothing left from the plain record can satisfy the checks
  // below.
  ASSERT_TRUE(back.ParseFromString(group.SerializeAsString()));
  EXPECT_TRUE(back.has_ipinfo());
  ASSERT_TRUE(back.has_group_selected_outbound());
  EXPECT_EQ(back.group_selected_outbound().ipinfo().ip(), "192.0.2.1");
}

TEST(SchemaTest, FieldThirteenSitsBetweenSevenAndEight) {
  const auto* d = qcore::OutboundInfo::descriptor();
  ASSERT_EQ(d->field_count(), 13);
  // field(i) indexes by declaration order, not by number: index 6 is number 7, index 7 is number
  // 13 and index 8 is number 8.
  EXPECT_EQ(d->field(6)->number(), 7);
  EXPECT_EQ(d->field(7)->number(), 13);
  EXPECT_EQ(d->field(7)->name(), "group_selected_outbound");
  EXPECT_EQ(d->field(8)->number(), 8);
  // Fields may arrive in any order: 13 before 1 decodes the same.
  qcore::OutboundInfo nested;
  nested.set_tag("member");
  std::string bytes;
  bytes += '\x6a';  // field 13, length-delimited
  // One byte is enough for the length because the nested message takes 8 bytes: a tag, the length
  // 6 and "member". From 128 bytes on, a multi-byte varint would be needed.
  bytes += static_cast<char>(nested.ByteSizeLong());
  bytes += nested.SerializeAsString();
  // The hex escape ends at g, which is not a hex digit; a letter from a to f would become part of
  // it.
  bytes += "\x0a\x01g";  // field 1 "g"
  qcore::OutboundInfo back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.tag(), "g");
  EXPECT_EQ(back.group_selected_outbound().tag(), "member");
}

TEST(SchemaTest, JsonNamesOfTheirOwn) {
  qcore::WarpWireguardConfig config;
  config.set_private_key("k");
  config.set_client_id("c");
  EXPECT_EQ(Json(config), R"({"private-key":"k","client-id":"c"})");

  qcore::IpInfo info;
  info.set_country_code("NL");
  info.set_postal_code("1011");
  EXPECT_EQ(Json(info), R"({"country_code":"NL","postal_code":"1011"})");

  qcore::OutboundGroup group;
  group.set_is_expand(true);
  group.set_selectable(true);
  // The order comes from the schema, not from the setter calls: selectable is printed first
  // although it was set second.
  EXPECT_EQ(Json(group), R"({"selectable":true,"IsExpand":true})");

  // The options package keeps the usual camel-case names for its copy of the record.
  quarnvpnoptions::WarpWireguardConfig options_config;
  options_config.set_private_key("k");
  EXPECT_EQ(Json(options_config), R"({"privateKey":"k"})");

  config::Rule rule;
  rule.add_rule_sets("geosite-ads");
  rule.set_list_order(3);
  EXPECT_EQ(Json(rule), R"({"list_order":3,"rule_set":["geosite-ads"]})");
}

TEST(SchemaTest, ConfigurationErrorsTellEmptyFromAbsent) {
  ConfigOptions::ParseConfigResponse absent;
  ConfigOptions::ParseConfigResponse empty;
  // Assigning an empty string still marks the field present, which is the difference this test
  // relies on.
  empty.set_error("");
  ConfigOptions::ParseConfigResponse back;
  ASSERT_TRUE(back.ParseFromString(absent.SerializeAsString()));
  EXPECT_FALSE(back.has_error());
  ASSERT_TRUE(back.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(back.has_error());
  // The explicit length 2 keeps the zero byte; without it the string would end after the tag.
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x0a\x00", 2));

  ConfigOptions::GenerateConfigResponse generated;
  generated.set_error("");
  // The serialized copy is complete before parsing clears the message, so parsing into the source
  // itself works.
  ASSERT_TRUE(generated.ParseFromString(generated.SerializeAsString()));
  EXPECT_TRUE(generated.has_error());
}

TEST(SchemaTest, UnknownFieldsAndEnumNumbersSurviveARoundTrip) {
  std::string bytes = "\x08\x07";  // core_state = 7 (no name)
  // The tag is 100 * 8 + 0 = 800, which is a0 06 as a varint.
  bytes += "\xa0\x06\x01";         // field 100, varint 1 (unknown)
  qcore::CoreInfoResponse reply;
  ASSERT_TRUE(reply.ParseFromString(bytes));
  EXPECT_EQ(reply.core_state(), 7);
  // Unknown fields are written after the known ones, so the bytes match because field 100 came
  // last in the input.
  EXPECT_EQ(reply.SerializeAsString(), bytes);
}

TEST(SchemaTest, TunnelServiceMethodPaths) {
  // gRPC builds its method paths from this full name, so renaming the package or service would
  // break existing clients.
  const auto* service = tunnelservice::TunnelService::service_full_name();
  EXPECT_STREQ(service, "tunnelservice.TunnelService");
  const auto* d = tunnelservice::TunnelStartRequest::descriptor();
  EXPECT_EQ(d->FindFieldByName("server_port")->number(), 2);
  EXPECT_EQ(d->FindFieldByName("stack")->number(), 7);
}

// An independent protobuf implementation reads our bytes and writes the dashed JSON keys.
TEST(SchemaTest, PythonProtobufReadsWhatWeWrite) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("protoc"));
  tarvex::testing::TempDir dir;
  // The relative paths depend on the working directory, which must hold interop.py and sit one
  // level below the parent of v2.
  ASSERT_TRUE(tarvex::testing::Shell("protoc -I .. --python_out=" + dir.path() +
                                     " ../v2/qcommon/common.proto ../v2/qcore/qcore.proto"));
  qcore::OutboundInfo group;
  group.set_tag("select");
  group.set_is_group(true);
  group.mutable_ipinfo();
  group.set_is_secure(true);
  auto* member = group.mutable_group_selected_outbound();
  member->set_tag("member § 1");
  member->mutable_ipinfo()->set_country_code("NL");
  tarvex::testing::WriteText(dir.File("info.bin"), group.SerializeAsString());
  std::string out = dir.File("out.txt");
  // Both output streams go to the file, so a Python traceback shows up in the failure message.
  ASSERT_TRUE(tarvex::testing::Shell("/usr/bin/python3 interop.py " + dir.path() + " " +
                                     dir.File("info.bin") + " > " + out + " 2>&1"))
      << tarvex::testing::ReadText(out);
  std::string text = tarvex::testing::ReadText(out);
  EXPECT_THAT(text, HasSubstr("ipinfo True\n"));
  EXPECT_THAT(text, HasSubstr("group_selected_outbound True\n"));
  EXPECT_THAT(text, HasSubstr("nested_ipinfo True\n"));
  EXPECT_THAT(text, HasSubstr("nested_tag member § 1\n"));
  EXPECT_THAT(text, HasSubstr("is_secure True\n"));
  EXPECT_THAT(text, HasSubstr(R"(json {"client-id": "c", "local-address-ipv4": "172.16.0.2/32", )"
                              R"("peer-public-key": "p", "private-key": "k"})"));
}

// The application process links the messages and loads the core library, which links them
// too: the generated files are registered once, so the load neither aborts nor duplicates.
TEST(SchemaTest, ASecondSharedObjectUsesTheSameMessages) {
  // RTLD_NOW resolves undefined symbols during the load, so a missing function fails here and not
  // at its first call.
  void* module = dlopen(QUARN_PROTO_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Encode = int (*)(char*, int);
  auto encode = reinterpret_cast<Encode>(dlsym(module, "quarn_proto_probe_encode"));
  ASSERT_NE(encode, nullptr);
  char buffer[64];
  // The encoder returns -1 when the buffer is too small, so the check for n > 0 covers that case
  // and an empty encoding alike.
  int n = encode(buffer, sizeof(buffer));
  ASSERT_GT(n, 0);
  qcore::CoreInfoResponse reply;
  ASSERT_TRUE(reply.ParseFromArray(buffer, n));
  EXPECT_EQ(reply.core_state(), qcore::STARTED);
  EXPECT_EQ(reply.message(), "probe");
  dlclose(module);
}

}  // namespace
