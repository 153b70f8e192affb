/*
 * Runs profile texts through the parser and compares the resulting JSON or the error text. The
 * ParseTest fixture hands every parse the same settings, whose WARP client is a fake that the
 * tests can script and count, so registrations stay inside the process. The converter tests call
 * the Clash functions directly and thus see results before the engine checks them. The file tests
 * work in temporary folders, and the one that moves the current directory puts it back, because
 * other tests open `testdata/` by relative path.
 */
#include "core/v2/config/parse/parse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/v2/config/parse/clash.h"
#include "core/v2/config/warp_test_support.h"
#include "tarvex/testing/files_test_support.h"

namespace core::v2::config::parse {
namespace {

using tarvex::option::Json;

// Starts from the default settings and replaces two parts: no domain counts as blocked, and WARP
// calls go to the given fake. The caller keeps its own shared pointer to script and inspect that
// fake.
BuildSettings TestSettings(std::shared_ptr<testing::FakeWarpClient> client) {
  BuildSettings settings = DefaultBuildSettings();
  settings.is_blocked_domain = [](std::string_view) { return false; };
  settings.warp_client = std::move(client);
  return settings;
}

struct ParseTest : ::testing::Test {
  tarvex::Result<std::string> Parse(std::string_view text, const QuarnVPNOptions* options = nullptr) {
    return ParseConfigContent(text, options, false, settings);
  }
  // For texts that must parse. A helper with a return value cannot use ASSERT, so a failure is
  // recorded with EXPECT and an empty object comes back, which lets the calling test go on.
  Json Parsed(std::string_view text, const QuarnVPNOptions* options = nullptr) {
    auto json = Parse(text, options);
    EXPECT_TRUE(json.ok()) << json.error().message();
    if (!json.ok()) return Json::object();
    return *tarvex::option::ParseJson(*json);
  }
  // An outbound without a tag gives an empty string, so positions in the list still match those in
  // the document.
  static std::vector<std::string> Tags(const Json& doc) {
    std::vector<std::string> tags;
    for (const Json& o : doc.value("outbounds", Json::array())) tags.push_back(o.value("tag", ""));
    return tags;
  }

  // Declared before `settings` because members are initialised in this order and `settings` takes
  // a copy of the pointer.
  std::shared_ptr<testing::FakeWarpClient> client = std::make_shared<testing::FakeWarpClient>();
  BuildSettings settings = TestSettings(client);
};

// The cases pair each comment form with its quoted twin. In `"a \" // b" // c` the escaped quote
// does not end the text, so the first `//` stays and the second is cut. A block comment that is
// not closed swallows the rest but leaves its line break, and a quote left open protects
// everything up to the end.
TEST(CommentFilterTest, RemovesCommentsOutsideQuotesOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a # b\nc", "a \nc"},
      {"a // b\nc", "a \nc"},
      {"a /* b\n\nc */ d", "a \n\n d"},
      {R"("x // y # z /* w */")", R"("x // y # z /* w */")"},
      {R"('x // y' // z)", R"('x // y' )"},
      {R"("a \" // b" // c)", R"("a \" // b" )"},
      {R"('a \' # b' # c)", R"('a \' # b' )"},
      {"a /* never closed\n b", "a \n"},
      {"\"open // to the end", "\"open // to the end"},
      {"\"ends in a backslash\\", "\"ends in a backslash\\"},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::StripComments(c.in), c.out) << c.in;
}

// Whole output texts are compared, so order and indentation have to agree as well as the values.
// The two lookups at the end show that `//` and `#` inside quoted values came through the filter.
TEST_F(ParseTest, CommentedJsonEqualsTheSameWithoutComments) {
  const std::string commented = tarvex::testing::ReadText("testdata/with_comments.jsonc");
  const std::string plain = tarvex::testing::ReadText("testdata/plain.json");
  ASSERT_FALSE(commented.empty());
  auto a = Parse(commented);
  auto b = Parse(plain);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*a, *b);
  Json doc = *tarvex::option::ParseJson(*a);
  EXPECT_EQ(doc["outbounds"][0]["tag"], "A // not a comment");
  EXPECT_EQ(doc["outbounds"][1]["username"], "u#1");
}

// Covers each exit of the detection. `{` shows how a kept error wins: the JSON reader fails, the
// leading bracket stores that error, the Clash attempt brings nothing, and the JSON error is
// returned. `[]` is good JSON and fails later, in PatchOptions, for want of outbounds. Plain words
// pass through all three readers and end in the general error.
TEST_F(ParseTest, FailuresOfTheDetection) {
  struct Case {
    std::string text;
    std::string error;  // whole text, or its beginning when it ends in ": "
  } cases[] = {
      {"", "unable to determine config format"},
      {" \n\t ", "unable to determine config format"},
      {R"({"type":"direct"} {"type":"direct"})",
       "[TarvexParser] invalid JSON: multiple top-level values"},
      {R"({"type":"direct"} })", "[TarvexParser] invalid JSON: "},
      {"{", "[TarvexParser] invalid JSON: "},
      {"[1,", "[TarvexParser] invalid JSON: "},
      {R"({"version":1,"proxies":[]})", "unsupported panel subscription format: version/proxies"},
      {R"({"version":1,"proxies":[],"type":""})",
       "unsupported panel subscription format: version/proxies"},
      // With a type it is taken as one outbound, which the engine's reader then refuses.
      {R"({"version":1,"proxies":[],"type":"vless"})",
       "[TarvexParser] unmarshal error: outbounds[0].version: json: unknown field \"version\""},
      {"5", "[TarvexParser] Incorrect Json Format"},
      {"\"text\"", "[TarvexParser] Incorrect Json Format"},
      {"null", "[TarvexParser] Incorrect Json Format"},
      {"[5]", "[TarvexParser] unmarshal error: "},
      {"[]", "[TarvexParser] no outbounds found"},
      {R"({"outbounds":[]})", "[TarvexParser] no outbounds found"},
      {R"({"outbounds":[{"type":"nonesuch"}]})", "[TarvexParser] unmarshal error: "},
      {std::string(200, '[') + std::string(200, ']'), "[TarvexParser] invalid JSON: "},
      {"proxies: []\n", "[ClashParser] no outbounds found"},
      {"proxies:\n  - {name: a, type: snell, server: h, port: 1}\n",
       "[ClashParser] converting clash to Tarvex error: "},
      {"proxies:\n  - {name: a, type: ss, server: h, port: x, cipher: aes-128-gcm, password: p}\n",
       "[ClashParser] converting clash to Tarvex error: "},
      {"proxies:\n  - {name: a, type: vless, server: h, port: 1, uuid: u, network: ws,"
       " ws-opts: {v2ray-http-upgrade: true}}\n",
       "unsupported Clash transport: httpupgrade; use URI or Tarvex format"},
      {"proxies:\n  - {name: a, type: vless, server: h, port: 1, uuid: u, network: ws,"
       " ws-opts: {v2ray-http-upgrade: maybe}}\n",
       "[ClashParser] invalid HTTPUpgrade flag"},
      {"just some words", "unable to determine config format"},
      {"\xff\xfe\x00garbage", "unable to determine config format"},
  };
  for (const Case& c : cases) {
    auto result = Parse(c.text);
    ASSERT_FALSE(result.ok()) << c.text.substr(0, 80);
    const std::string& message = result.error().message();
    // An expected text ending in `: ` is compared as a beginning, because what follows is the
    // wording of a reader or converter; the others must match exactly.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error)) << c.text.substr(0, 80) << " -> " << message;
    } else {
      EXPECT_EQ(message, c.error) << c.text.substr(0, 80);
    }
  }
}

TEST_F(ParseTest, ShapesOfJsonProfiles) {
  // A lone object is wrapped into a list of one, and a bare array becomes the list itself.
  EXPECT_EQ(Tags(Parsed(R"({"type":"direct","tag":"one"})")), std::vector<std::string>{"one"});
  EXPECT_EQ(Tags(Parsed(R"([{"type":"direct","tag":"a"},{"type":"block","tag":"b"}])")),
            (std::vector<std::string>{"a", "b"}));

  const std::string full = R"({"outbounds":[{"type":"direct","tag":"a"}],
      "dns":{"servers":[{"tag":"d","address":"local"}]},"route":{"final":"a"}})";
  // With the default options the other sections are dropped, so the result has neither `dns` nor
  // `route`. The same text is parsed twice more below, once with the option and once with the
  // argument, and each of the two alone is enough to keep them.
  Json only = Parsed(full);
  EXPECT_FALSE(only.contains("dns"));
  EXPECT_FALSE(only.contains("route"));
  QuarnVPNOptions keep = DefaultQuarnVPNOptions();
  keep.enable_full_config = true;
  Json kept = Parsed(full, &keep);
  EXPECT_EQ(kept["route"]["final"], "a");
  EXPECT_EQ(kept["dns"]["servers"][0]["tag"], "d");
  // Null options with `full_config` set: the argument works without an options object.
  auto flag = ParseConfigContent(full, nullptr, true, settings);
  ASSERT_TRUE(flag.ok()) << flag.error().message();
  EXPECT_TRUE(tarvex::option::ParseJson(*flag)->contains("route"));
  // What the engine refuses to build fails the validation (a tun inbound with a bad uid
  // range); a valid tun inbound builds, as validation never starts it.
  auto refused = ParseConfigContent(
      R"({"outbounds":[{"type":"direct","tag":"a"}],)"
      R"("inbounds":[{"type":"tun","tag":"t","include_uid_range":["1000"]}]})",
      nullptr, true, settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "[TarvexParser] invalid Tarvex config: parse inbound[0]: parse include_uid_range: "
            "missing ':' in range: 1000");
  const std::string tun = R"({"inbounds":[{"type":"tun","tag":"t","auto_redirect":true}]})";
  // ValidateResult is called directly here with a configuration that has no outbounds, which the
  // parse path would refuse before asking the engine. Its `name` goes into the prefix as given.
  EXPECT_EQ(ValidateResult(tun, "X").error().message(),
            "[X] invalid Tarvex config: parse inbound[0]: `auto_route` is required by "
            "`auto_redirect`");
  EXPECT_TRUE(ValidateResult(R"({"inbounds":[{"type":"tun","tag":"t"}]})", "X").ok());
  // An accepted text comes back byte for byte, not written anew.
  EXPECT_EQ(*ValidateResult(*flag, "X"), *flag);

  // Integers keep every digit; <, > and & are escaped in the result.
  auto big = Parse(R"({"type":"direct","tag":"<&>","routing_mark":4294967295})");
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_NE(big->find("4294967295"), std::string::npos);
  // The doubled backslashes make this a search for the escape sequences as text, not for the
  // characters they stand for.
  EXPECT_NE(big->find("\\u003c\\u0026\\u003e"), std::string::npos);
}

// Shows why links are read from the unfiltered text. The comment filter cuts this line at `//` and
// leaves `socks:`, whose first value `socks` is not JSON; the link reader then gets the full line.
TEST_F(ParseTest, ShareLinksTakeTheSecondPath) {
  Json doc = Parsed("socks://dTpw@127.0.0.1:1080#S\n");
  ASSERT_EQ(doc["outbounds"].size(), 1u);
  EXPECT_EQ(doc["outbounds"][0]["type"], "socks");
}

TEST_F(ParseTest, ClashProfilesGetTheGroupsAroundTheirProxies) {
  const std::string text = tarvex::testing::ReadText("testdata/clash_example.yaml");
  ASSERT_FALSE(text.empty());
  Json doc = Parsed(text);
  // Three proxies plus five added entries make eight: `select` at 0, the proxies at 1 to 3, and
  // `urltest` last at 7.
  EXPECT_EQ(Tags(doc), (std::vector<std::string>{"select", "ss1", "vmess1", "trojan1", "direct",
                                                 "block", "dns-out", "urltest"}));
  const Json& list = doc["outbounds"];
  // The selector offers `urltest` besides the proxies, while the `urltest` group lists the proxies
  // alone and so does not contain itself.
  EXPECT_EQ(list[0]["outbounds"], Json::parse(R"(["urltest","ss1","vmess1","trojan1"])"));
  EXPECT_EQ(list[0]["default"], "urltest");
  EXPECT_EQ(list[7]["outbounds"], Json::parse(R"(["ss1","vmess1","trojan1"])"));
  EXPECT_EQ(list[1]["type"], "shadowsocks");
  EXPECT_EQ(list[1]["method"], "chacha20-ietf-poly1305");
  EXPECT_EQ(list[2]["transport"]["type"], "ws");
  EXPECT_EQ(list[2]["transport"]["path"], "/path");
  EXPECT_EQ(list[2]["tls"]["server_name"], "vmess.example.com");
  EXPECT_EQ(list[3]["transport"]["service_name"], "example");
  EXPECT_EQ(list[3]["tls"]["enabled"], true);

  // The same vless over gRPC passes where the HTTP upgrade over ws was refused.
  Json grpc = Parsed("proxies:\n  - {name: a, type: vless, server: h.test, port: 1, uuid: "
                     "6b9ad5c1-57a6-4c64-a2a4-8f3b0b0f6d52, network: grpc, tls: true,"
                     " ws-opts: {v2ray-http-upgrade: true}}\n");
  // The flag under `ws-opts` is true here as well, but the refusal applies to `network: ws`. Index
  // 1 is the proxy, since `select` stands before it.
  EXPECT_EQ(grpc["outbounds"][1]["transport"]["type"], "grpc");
}

// Each supported type appears once, followed by three proxies that must fail. As the failing ones
// come last, an outbound's index equals its place in the list. Values such as `uuid: u` are enough
// because nothing here asks the engine to check them.
TEST(ClashConverterTest, ElevenTypesAndTheirFailures) {
  const char* yaml = R"(proxies:
  - {name: ss, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, plugin: obfs,
     plugin-opts: {mode: tls, host: b.test}}
  - {name: ssr, type: ssr, server: h, port: 1, cipher: aes-128-cfb, password: p, obfs: plain,
     protocol: origin}
  - {name: vmess, type: vmess, server: h, port: 1, uuid: u, alterId: 0, cipher: auto}
  - {name: vless, type: vless, server: h, port: 1, uuid: u, flow: xtls-rprx-vision, tls: true,
     reality-opts: {public-key: k, short-id: s}}
  - {name: trojan, type: trojan, server: h, port: 1, password: p, network: h2,
     h2-opts: {host: [a.test], path: /x}}
  - {name: socks, type: socks5, server: h, port: 1, username: u, password: p, udp: false}
  - {name: http, type: http, server: h, port: 1, tls: true, alpn: "h2, http/1.1"}
  - {name: hy, type: hysteria, server: h, port: 1, auth-str: a, up: 30 Mbps, down: "100"}
  - {name: hy2, type: hysteria2, server: h, port: 1, password: p, obfs: salamander,
     obfs-password: o}
  - {name: wg, type: wireguard, server: h, port: 1, private-key: k, public-key: K,
     ip: 10.0.0.2, ipv6: fd00::2, reserved: [1, 2, 3], mtu: 1280}
  - {name: tuic, type: tuic, server: h, port: 1, uuid: u, password: p, heartbeat-interval: 10000}
  - {name: bad-port, type: ss, server: h, port: 70000, cipher: c, password: p}
  - {name: bad-net, type: vmess, server: h, port: 1, uuid: u, network: kcp}
  - {name: other, type: snell, server: h, port: 1}
)";
  auto doc = ReadClashDocument(yaml);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ConvertedProxies converted = ConvertClashProxies(*doc->proxies);
  std::vector<std::string> types;
  for (const Json& o : converted.outbounds) types.push_back(o["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"shadowsocks", "shadowsocksr", "vmess", "vless",
                                             "trojan", "socks", "http", "hysteria", "hysteria2",
                                             "wireguard", "tuic"}));
  // The plugin changes its name, and its options mapping is flattened into one text of `key=value`
  // pairs joined by semicolons.
  EXPECT_EQ(converted.outbounds[0]["plugin"], "obfs-local");
  EXPECT_EQ(converted.outbounds[0]["plugin_opts"], "obfs=tls;obfs-host=b.test");
  EXPECT_EQ(converted.outbounds[3]["tls"]["reality"]["public_key"], "k");
  // The Clash network `h2` becomes the transport type `http`.
  EXPECT_EQ(converted.outbounds[4]["transport"], Json::parse(R"({"type":"http","host":["a.test"],"path":"/x"})"));
  // `udp: false` is expressed by limiting the outbound to tcp.
  EXPECT_EQ(converted.outbounds[5]["network"], "tcp");
  // A list written as one text is split at the comma, and the blank after it is dropped.
  EXPECT_EQ(converted.outbounds[6]["tls"]["alpn"], Json::parse(R"(["h2","http/1.1"])"));
  // The unit is taken off: `30 Mbps` gives the number 30.
  EXPECT_EQ(converted.outbounds[7]["up_mbps"], 30);
  // Addresses without a prefix length get that of a single host, 32 for IPv4 and 128 for IPv6.
  EXPECT_EQ(converted.outbounds[9]["local_address"], Json::parse(R"(["10.0.0.2/32","fd00::2/128"])"));
  EXPECT_EQ(converted.outbounds[9]["reserved"], Json::parse("[1,2,3]"));
  // The plain number counts milliseconds, so 10000 becomes the duration text `10000ms`.
  EXPECT_EQ(converted.outbounds[10]["heartbeat"], "10000ms");
  ASSERT_FALSE(converted.error.ok());
  // Failures are joined with ` | ` in list order, each naming its proxy, while the eleven good
  // ones are still returned.
  EXPECT_EQ(converted.error.message(),
            "proxy \"bad-port\": port: out of range: 70000 | proxy \"bad-net\": unsupported "
            "network: kcp | proxy \"other\": unsupported proxy type: \"snell\"");

  auto placed = PlaceClashOutbounds(kSkeletonConfig, converted.outbounds);
  ASSERT_TRUE(placed.ok());
  Json config = *tarvex::option::ParseJson(*placed);
  std::vector<std::string> keys;
  for (auto it = config.begin(); it != config.end(); ++it) keys.push_back(it.key());
  // `outbounds` keeps its fourth place, so its value is replaced where it stands and the order of
  // the skeleton is preserved.
  EXPECT_EQ(keys, (std::vector<std::string>{"log", "dns", "inbounds", "outbounds", "route",
                                            "experimental"}));
}

TEST(ClashConverterTest, HostileYamlIsAClearError) {
  // Nested aliases: each level doubles the nodes a full walk would visit.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Each level refers ten times to the one before. `a0` holds 10 scalars, `a1` reaches 100, and
    // `a11` would reach 10^12 in a full walk, from a text of twelve short lines.
    for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto harmless = ReadClashDocument(bomb + "proxies: []\n");  // bombs elsewhere are not walked
  ASSERT_TRUE(harmless.ok()) << harmless.error().message();
  // The same aliases now hang below a proxy, so they are walked and the count of visited nodes
  // stops the reading.
  auto walked = ReadClashDocument(bomb + "proxies:\n  - {name: p, type: ss, extra: *a11}\n");
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().message(), "yaml: document too large");
  // Both nesting styles are tried against the limit of 64: 5000 flow brackets here, and below 100
  // mappings nested by indentation, each line two blanks deeper than the last.
  auto deep = ReadClashDocument("proxies: " + std::string(5000, '[') + std::string(5000, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "yaml: nested too deeply");
  std::string block = "proxies:\n  - name: p\n";
  for (int i = 0; i < 100; ++i) block += std::string(4 + 2 * i, ' ') + "k:\n";
  EXPECT_EQ(ReadClashDocument(block).error().message(), "yaml: nested too deeply");
  // The document itself is tiny; a comment alone pushes the text over the byte limit, which shows
  // that raw size is what counts.
  EXPECT_EQ(ReadClashDocument("proxies: []\n#" + std::string(kMaxYamlBytes, 'x')).error().message(),
            "yaml: document too large");
  EXPECT_FALSE(ReadClashDocument("proxies: 5").ok());
  EXPECT_FALSE(ReadClashDocument("proxies: [5]").ok());
  EXPECT_FALSE(ReadClashDocument("- a\n- b").ok());
  EXPECT_FALSE(ReadClashDocument("a: [").ok());
  EXPECT_FALSE(ReadClashDocument("a").ok());
  // A scalar document fails to read, so `value_or` supplies an empty document, whose `proxies` is
  // absent.
  EXPECT_FALSE(ReadClashDocument("x").value_or({}).proxies.has_value());
}

TEST_F(ParseTest, WarpPatchesRunTwoAtATimeAndKeepPositions) {
  // Every registration waits until a second one runs beside it (or a while has passed), and
  // the largest number running at once is recorded.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, peak = 0;
  // Runs on the task threads, so the counters are touched under the mutex. Waiting releases it,
  // which lets a second registration enter and raise `running` to 2. The five seconds end the wait
  // of one left without a partner, and `K5` does not wait at all.
  client->during_register = [&](const std::string& key) -> tarvex::Status {
    std::unique_lock lock(mutex);
    peak = std::max(peak, ++running);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return running >= 2 || key == "K5"; });
    --running;
    changed.notify_all();
    if (key == "BAD") return tarvex::Error::New("warp api: register: status 403 Forbidden");
    return tarvex::Ok();
  };
  std::string profile = R"({"outbounds":[)";
  for (int i = 1; i <= 4; ++i) {
    // The comma after every entry is right because two more outbounds follow the loop.
    profile += R"({"type":"custom","tag":"W)" + std::to_string(i) + R"(","warp":{"key":"K)" +
               std::to_string(i) + R"("}},)";
  }
  profile += R"({"type":"direct"},{"type":"socks","server":"127.0.0.1","server_port":1}]})";
  Json doc = Parsed(profile);
  // One registration for each placeholder; the direct and socks outbounds cause none.
  EXPECT_EQ(client->registrations, 4);
  // A peak of 2 proves both sides: patches do overlap, and no third one starts beside them.
  EXPECT_EQ(peak, 2);
  ASSERT_EQ(doc["outbounds"].size(), 6u);
  for (int i = 0; i < 4; ++i) {
    // Each placeholder was turned into a wireguard outbound at its own index under its old tag,
    // whichever registration finished first.
    EXPECT_EQ(doc["outbounds"][i]["type"], "wireguard");
    EXPECT_EQ(doc["outbounds"][i]["tag"], "W" + std::to_string(i + 1));
  }
  // Untagged outbounds share the empty tag and still come out as themselves.
  EXPECT_EQ(doc["outbounds"][4]["type"], "direct");
  EXPECT_EQ(doc["outbounds"][5]["type"], "socks");

  auto failing = Parse(R"({"outbounds":[{"type":"custom","tag":"ok","warp":{"key":"K5"}},
      {"type":"custom","tag":"bad one","warp":{"key":"BAD"}}]})");
  ASSERT_FALSE(failing.ok());
  // A single failure decides the result although the other placeholder was accepted. The tag comes
  // first, so a profile with many placeholders still shows which one failed.
  EXPECT_EQ(failing.error().message(),
            "bad one: [Warp] patch warp error: warp api: register: status 403 Forbidden");

  // Identity placeholders wait for the build: they pass as they are.
  Json identity = Parsed(R"({"type":"custom","tag":"p","warp":{"key":"p1"}})");
  EXPECT_EQ(identity["outbounds"][0]["type"], "custom");
  EXPECT_EQ(identity["outbounds"][0]["warp"]["key"], "p1");
}

TEST(ParseFilesTest, SavedConfigIsOwnerOnlyAndReplacedWhole) {
  tarvex::testing::TempDir dir;
  auto options = tarvex::option::ParseOptions(R"({"outbounds":[{"type":"direct","tag":"<a>"}]})");
  ASSERT_TRUE(options.ok());
  // The `data` folder does not exist yet, so saving has to create it, and its mode is checked
  // below along with that of the file.
  const std::string path = dir.File("data/current-config.json");
  ASSERT_TRUE(SaveCurrentConfig(path, *options).ok());
  std::string first = tarvex::testing::ReadText(path);
  EXPECT_EQ(first, *ToJson(*options));
  EXPECT_NE(first.find("\\u003ca\\u003e"), std::string::npos);
  EXPECT_EQ(first.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto smaller = tarvex::option::ParseOptions(R"({"outbounds":[{"type":"block"}]})");
  // The second text is shorter than the first. Writing over the old file without replacing it
  // would leave the old tail behind and break the comparison.
  ASSERT_TRUE(SaveCurrentConfig(path, *smaller).ok());
  EXPECT_EQ(tarvex::testing::ReadText(path), *ToJson(*smaller));
}

TEST(ParseFilesTest, MissingFileFailsAfterTheFolderChange) {
  tarvex::testing::TempDir dir;
  // Kept because ParseConfig moves the whole test process to another folder.
  const auto before = std::filesystem::current_path();
  auto result = ParseConfig(dir.File("missing.json"));
  const auto after = std::filesystem::current_path();
  // Restored before the assertions: a failed ASSERT leaves the test at once, and later tests would
  // then look for `testdata/` in the temporary folder.
  std::filesystem::current_path(before);
  ASSERT_FALSE(result.ok());
  // The system's own text, without a parser name in brackets, because the read error is returned
  // before any detection starts.
  EXPECT_EQ(result.error().message(), "No such file or directory");
  // Both paths are made canonical, since the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(std::filesystem::canonical(after), std::filesystem::canonical(dir.path()));
}

TEST(PanicGuardTest, ExceptionsBecomeTheReportedErrorAfterTheWait) {
  std::vector<std::string> reports;
  std::vector<std::chrono::milliseconds> waits;
  auto report = [&](const tarvex::Error& e) { reports.push_back(e.message()); };
  // Records the requested wait instead of sleeping, so the test does not spend the five seconds.
  auto sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };

  // After a normal end there is neither a report nor a wait.
  DeferPanicToError("parse", [] {}, report, std::chrono::seconds(5), sleep);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(waits.empty());

  DeferPanicToError("parse", [] { throw std::out_of_range("index 7 of https://sub.example/t"); },
                    report, std::chrono::seconds(5), sleep);
  ASSERT_EQ(reports.size(), 1u);
  // The link inside the exception text is replaced before the report, while the words around it
  // stay.
  EXPECT_TRUE(reports[0].starts_with("parse panic: index 7 of [REDACTED URL]\n")) << reports[0];
  // More text than the headline means that a stack follows it; its content depends on the platform
  // and is not compared.
  EXPECT_GT(reports[0].size(), std::string("parse panic: index 7 of [REDACTED URL]\n").size());
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});

  // An int is not a std::exception, so the fixed words take the place of its text.
  DeferPanicToError("start", [] { throw 42; }, report, std::chrono::seconds(5), sleep);
  EXPECT_TRUE(reports[1].starts_with("start panic: unknown exception\n")) << reports[1];
}

}  // namespace
}  // namespace core::v2::config::parse
