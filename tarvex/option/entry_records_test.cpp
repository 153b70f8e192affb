// The per-type records of inbound and outbound entries, read and written through the entries.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tarvex/option/inbound.h"
#include "tarvex/option/inbound_records.h"
#include "tarvex/option/options.h"
#include "tarvex/option/outbound.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/option/transport.h"

namespace tarvex::option {
namespace {

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on every platform. A missing file gives an empty
  // string, which the callers' parse check then reports.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads `text` as an entry of type E and writes it back ("error: ..." on failure).
template <class E>
std::string Rewrite(std::string_view text, E* entry = nullptr) {
  E local;
  // A caller that passes no entry wants only the text, so a local one takes the values.
  if (entry == nullptr) entry = &local;
  Status read = ReadJsonText(text, *entry);
  // Failures come back as text, so a comparison with the expected JSON shows the cause instead of
  // a bare mismatch.
  if (!read.ok()) return "error: " + read.error().message();
  auto written = WriteJsonText(*entry);
  return written.ok() ? *written : "write error: " + written.error().message();
}

// An entry's text as the writer lays it out: an ordered object at every depth, unless its type
// selects no record (the common part is then written alone, compact).
std::string EntryLayout(Json element, const TypeTable& table) {
  // The lookup gives null for a keyword the table doesn't hold, hence the test before has_record.
  // An element without a type key is looked up as an empty keyword.
  const TypeEntry* type = table.Find(element.value("type", ""));
  // The element was taken by value, so marking its objects leaves the caller's document untouched.
  if (type != nullptr && type->has_record()) MarkOrderedObjects(element);
  return DumpJson(element);
}

// Every element of the fixture document's `key` array is an entry in written form: it must
// read, write back to its own text, and read again to an entry that writes the same. Gives the
// type keywords met.
template <class E>
std::set<std::string> CheckFixtures(const std::string& path, const std::string& key,
                                    const TypeTable& table) {
  std::set<std::string> types;
  auto document = ParseJson(ReadFile(path));
  EXPECT_TRUE(document.ok()) << path;
  // The function returns a value and so can't use ASSERT. It leaves early with an empty set, which
  // the caller's comparison with the table's keywords also rejects.
  if (!document.ok()) return types;
  // A missing key yields a null value here, and looping over null does nothing. The empty set
  // returned then fails the caller's check, so a misspelled key doesn't pass unnoticed.
  for (const Json& element : (*document)[key]) {
    std::string type = element.value("type", "");
    types.insert(type);
    E entry;
    std::string written = Rewrite(DumpJson(element), &entry);
    // The fixture is fed in compact and must come out in the entry layout with nothing added,
    // dropped or reordered. Fixture elements therefore have to be in written form already: a
    // one-element Listable given as an array would fail here.
    EXPECT_EQ(written, EntryLayout(element, table)) << key << " of type " << type;
    // The second pass starts from the laid-out text, so it shows that blanks don't matter to the
    // reader and that writing has settled.
    EXPECT_EQ(Rewrite<E>(written), written) << key << " of type " << type;
  }
  return types;
}

// Reads `text` as an entry of type E; a failure fails the test.
template <class E>
E ReadEntry(std::string_view text) {
  E entry;
  Status read = ReadJsonText(text, entry);
  // On failure the entry is still returned, perhaps partly filled, so callers that need its record
  // assert the pointer before using it.
  EXPECT_TRUE(read.ok()) << text << ": " << read.error().message();
  return entry;
}

std::set<std::string> Keywords(const TypeTable& table) {
  std::set<std::string> keywords;
  for (const TypeEntry& e : table.entries()) keywords.insert(std::string(e.keyword));
  return keywords;
}

TEST(EntryRecordsTest, InboundFixturesRoundTrip) {
  auto types = CheckFixtures<Inbound>("testdata/inbound_records.json", "inbounds", InboundTypes());
  // Equality works both ways: a type added to the table without an element in the fixture fails
  // here, and so does an element whose type the table lacks.
  EXPECT_EQ(types, Keywords(InboundTypes()));
}

TEST(EntryRecordsTest, OutboundFixturesRoundTrip) {
  auto types =
      CheckFixtures<Outbound>("testdata/outbound_records.json", "outbounds", OutboundTypes());
  EXPECT_EQ(types, Keywords(OutboundTypes()));
}

TEST(EntryRecordsTest, FixtureDocumentsNormaliseToThemselves) {
  // The document itself is a plain record, written compact; its entries are laid out as
  // entries.
  struct Fixture {
    const char* path;
    const char* key;
    const TypeTable& table;
  };
  for (const Fixture& f :
       {Fixture{"testdata/inbound_records.json", "inbounds", InboundTypes()},
        Fixture{"testdata/outbound_records.json", "outbounds", OutboundTypes()}}) {
    auto options = ParseOptions(ReadFile(f.path));
    ASSERT_TRUE(options.ok()) << f.path << ": " << options.error().message();
    // The -1 asks for compact output, so the document adds no blanks of its own, while the entries
    // inside keep the ones their layout gives them.
    auto written = WriteOptions(*options, -1);
    ASSERT_TRUE(written.ok()) << f.path;
    // The expected text is built by hand because no single dump mixes the two layouts. It also
    // requires that the options write no key besides this array.
    std::string want = "{\"" + std::string(f.key) + "\":[";
    auto document = ParseJson(ReadFile(f.path));
    ASSERT_TRUE(document.ok()) << f.path;
    for (const Json& element : (*document)[f.key]) {
      // The text ends in the opening bracket only before the first element; after an entry it ends
      // in a brace. That makes the last character enough to decide on the comma.
      if (want.back() != '[') want += ",";
      want += EntryLayout(element, f.table);
    }
    EXPECT_EQ(*written, want + "]}") << f.path;
  }
}

// Pruning takes empty objects and arrays only, so always-written strings and zero ports stay, as
// in the bare vless case, while an untouched tls_fragment block vanishes. For the base64 rows, the
// bytes 1, 2, 3 make the 24 bits 000000 010000 001000 000011, which are the digits 0, 16, 8, 3 and
// so "AQID".
TEST(EntryRecordsTest, WrittenForms) {
  struct Case {
    bool inbound;
    const char* input;
    // This text must also be a fixed point: the loop reads it back and expects it unchanged, so a
    // normal form that reads differently from its input shows up at once.
    const char* written;
  } cases[] = {
      // User keys are read in any letter case and written with capitals.
      {true, R"({"type":"socks","users":[{"username":"a","password":"b"}]})",
       R"({"type": "socks", "users": [{"Username": "a", "Password": "b"}]})"},
      {true, R"({"type":"mixed","users":[{"username":"a"}]})",
       R"({"type": "mixed", "users": [{"Username": "a", "Password": ""}]})"},
      // The entry prunes hollow members before its record reads them.
      {true, R"({"type":"mixed","users":[{}]})", R"({"type": "mixed"})"},
      // Bytes from an array of numbers, written as base64.
      {false, R"({"type":"wireguard","reserved":[1,2,3]})",
       R"({"type": "wireguard", "private_key": "", "server": "", "server_port": 0, )"
       R"("peer_public_key": "", "reserved": "AQID"})"},
      {true, R"({"type":"hysteria","users":[{"auth":[112,97,115,115]}]})",
       R"({"type": "hysteria", "users": [{"auth": "cGFzcw=="}]})"},
      // Always-written keys; `packet_encoding` of vless only when given.
      {false, R"({"type":"vmess","server":"v","server_port":1,"uuid":"u"})",
       R"({"type": "vmess", "server": "v", "server_port": 1, "uuid": "u", "security": ""})"},
      {false, R"({"type":"vless"})",
       R"({"type": "vless", "server": "", "server_port": 0, "uuid": ""})"},
      {false, R"({"type":"vless","packet_encoding":""})",
       R"({"type": "vless", "server": "", "server_port": 0, "uuid": "", "packet_encoding": ""})"},
      {true, R"({"type":"shadowsocks"})", R"({"type": "shadowsocks", "method": ""})"},
      {false, R"({"type":"shadowsocksr"})",
       R"({"type": "shadowsocksr", "server": "", "server_port": 0, "method": "", "password": ""})"},
      // An always-written but empty array is hollow, and the entry drops it.
      {false, R"({"type":"selector","outbounds":[]})", R"({"type": "selector"})"},
      // One-element lists are written bare; present-but-empty lists and blocks come back absent.
      {true, R"({"type":"tun","address":["10.0.0.1/30"],"include_uid":[5],"exclude_package":[]})",
       R"({"type": "tun", "address": "10.0.0.1/30", "include_uid": 5})"},
      {true, R"({"type":"http","tls":{"alpn":[]},"users":[]})", R"({"type": "http"})"},
      {false, R"({"type":"trojan","server":"t","server_port":1,"multiplex":{"brutal":{}}})",
       R"({"type": "trojan", "server": "t", "server_port": 1, "password": ""})"},
      // Seconds or duration; a version-2 UDP-over-TCP object is written as the bare boolean.
      {true, R"({"type":"redirect","udp_timeout":30})",
       R"({"type": "redirect", "udp_timeout": "30s"})"},
      {false,
       R"({"type":"socks","server":"s","server_port":1,)"
       R"("udp_over_tcp":{"enabled":true,"version":2}})",
       R"({"type": "socks", "server": "s", "server_port": 1, "udp_over_tcp": true})"},
      // Keys in another letter case, and in any order.
      {false, R"({"Override_Port":53,"type":"direct","DETOUR":"x"})",
       R"({"type": "direct", "detour": "x", "override_port": 53})"},
      // The Reality handshake is held by value: its server block is always written.
      {true, R"({"type":"vless","tls":{"reality":{"enabled":true}}})",
       R"({"type": "vless", "tls": {"reality": {"enabled": true, )"
       R"("handshake": {"server": "", "server_port": 0}}}})"},
      {true, R"({"type":"shadowtls"})",
       R"({"type": "shadowtls", "handshake": {"server": "", "server_port": 0}})"},
      // Name maps are written in sorted order.
      {true, R"({"type":"trojan","fallback_for_alpn":{"z":{"server":"b"},"a":{"server":"a"}}})",
       R"({"type": "trojan", "fallback_for_alpn": {"a": {"server": "a", "server_port": 0}, )"
       R"("z": {"server": "b", "server_port": 0}}})"},
      {false, R"({"type":"tor","torrc":{"b":"2","a":"1"}})",
       R"({"type": "tor", "torrc": {"a": "1", "b": "2"}})"},
      // A keyless transport.
      {false, R"({"type":"trojan","transport":{"type":"quic"}})",
       R"({"type": "trojan", "server": "", "server_port": 0, "password": "", "transport": {"type": "quic"}})"},
      // `xray_fragment` writes all its keys; `xray_loglevel` only when given.
      {false, R"({"type":"xray","xray_fragment":{"packets":"1-3"}})",
       R"({"type": "xray", "xray_fragment": {"packets": "1-3", "length": "", "interval": "", )"
       R"("host1_header": "", "host1_domain": "", "host2_header": "", "host2_domain": ""}})"},
  };
  for (const auto& c : cases) {
    // The flag picks the entry kind, since some keywords, such as socks and vless, exist on both
    // sides with different records.
    std::string written = c.inbound ? Rewrite<Inbound>(c.input) : Rewrite<Outbound>(c.input);
    EXPECT_EQ(written, c.written) << c.input;
    std::string again = c.inbound ? Rewrite<Inbound>(written) : Rewrite<Outbound>(written);
    EXPECT_EQ(again, written) << c.input;
  }
}

TEST(EntryRecordsTest, ReadValues) {
  auto wg =
      ReadEntry<Outbound>(R"({"type":"wireguard","local_address":"10.0.0.2/32","reserved":"AQID",)"
                          R"("peers":[{"reserved":[255]}]})");
  const auto* record = wg.Get<WireGuardOutboundOptions>();
  // Asserted rather than expected, because the lines below go through the pointer and would crash
  // on null.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->reserved.data(), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(record->peers.size(), 1u);
  EXPECT_EQ(record->peers[0].reserved.data(), std::vector<uint8_t>{255});
  ASSERT_EQ(record->local_address.size(), 1u);
  EXPECT_EQ(record->local_address[0].ToString(), "10.0.0.2/32");

  auto tun = ReadEntry<Inbound>(R"({"type":"tun","auto_redirect_input_mark":16,"udp_timeout":"1m",)"
                                R"("include_android_user":[0,10],"sniff_timeout":"1.5s"})");
  const auto* t = tun.Get<TunInboundOptions>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->auto_redirect_input_mark.value(), 16u);
  // The 60 is an int64_t so that the product is computed in 64 bits; 60000000000 doesn't fit a
  // 32-bit int.
  EXPECT_EQ(t->udp_timeout.nanoseconds(), int64_t{60} * 1000000000);
  EXPECT_EQ(t->include_android_user.items(), (std::vector<int64_t>{0, 10}));
  // The key stands at the entry's top level although the member lies in a nested block, because
  // that block is embedded in the record. The fraction is exact: 1.5s is 1500000000 nanoseconds.
  EXPECT_EQ(t->inbound_options.sniff_timeout.nanoseconds(), int64_t{1500000000});

  auto vmess =
      ReadEntry<Outbound>(R"({"type":"vmess","transport":{"type":"grpc","service_name":"s"}})");
  const auto* v = vmess.Get<VMessOutboundOptions>();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->transport.has_value());
  // The transport is a typed entry of its own inside the record, so its type keyword and its
  // record are reached just as on the outer entry.
  EXPECT_EQ(v->transport->type, "grpc");
  const auto* grpc = v->transport->Get<V2RayGRPCOptions>();
  ASSERT_NE(grpc, nullptr);
  EXPECT_EQ(grpc->service_name, "s");

  // "http" and "mixed" select the same record type.
  auto mixed = ReadEntry<Inbound>(R"({"type":"mixed","set_system_proxy":true})");
  ASSERT_NE(mixed.Get<HTTPMixedInboundOptions>(), nullptr);
  EXPECT_TRUE(mixed.Get<HTTPMixedInboundOptions>()->set_system_proxy);
}

// Key errors carry the path down to the key, while an unknown type stops at the object that holds
// it, as with kcp. A value out of range is quoted, as 65536 is for a port that ends at 65535, but
// a number given for a string is only named by its kind. "AQ" fails at byte 2, where the text ends
// before its four-character group is full.
TEST(EntryRecordsTest, Errors) {
  // Some rows mark where the forms accepted elsewhere stop. A selector's outbounds and tor's
  // extra_args are plain arrays, so a bare string fails although a Listable would take it. The
  // urltest interval needs a duration text, while the udp_timeout of redirect also takes bare
  // seconds. Network names are matched in exact case.
  struct Case {
    const char* document;
    const char* message;
  } cases[] = {
      {R"({"outbounds":[{"type":"socks","x":1}]})", R"(outbounds[0].x: json: unknown field "x")"},
      {R"({"outbounds":[{"type":"direct"},{"type":"selector","server":"a"}]})",
       R"(outbounds[1].server: json: unknown field "server")"},
      {R"({"outbounds":[{"type":"socks","server_port":"443"}]})",
       "outbounds[0].server_port: json: cannot unmarshal string into uint16"},
      {R"({"outbounds":[{"type":"socks","server_port":65536}]})",
       "outbounds[0].server_port: json: cannot unmarshal number 65536 into uint16"},
      {R"({"outbounds":[{"type":"http","tls":{"utls":{"x":true}}}]})",
       R"(outbounds[0].tls.utls.x: json: unknown field "x")"},
      {R"({"outbounds":[{"type":"direct","tls_fragment":{"size":1}}]})",
       "outbounds[0].tls_fragment.size: json: cannot unmarshal number into string"},
      {R"({"outbounds":[{"type":"vmess","transport":{"type":"kcp"}}]})",
       "outbounds[0].transport: unknown transport type: kcp"},
      {R"({"outbounds":[{"type":"vmess","transport":{"type":"ws","service_name":"s"}}]})",
       R"(outbounds[0].transport.service_name: json: unknown field "service_name")"},
      {R"({"outbounds":[{"type":"trojan","transport":{"type":"quic","x":1}}]})",
       R"(outbounds[0].transport.x: json: unknown field "x")"},
      {R"({"outbounds":[{"type":"wireguard","reserved":"AQ"}]})",
       "outbounds[0].reserved: illegal base64 data at input byte 2"},
      {R"({"outbounds":[{"type":"wireguard","reserved":[1,256]}]})",
       "outbounds[0].reserved[1]: json: cannot unmarshal number 256 into uint8"},
      {R"({"outbounds":[{"type":"wireguard","peers":[{"reserved":true}]}]})",
       "outbounds[0].peers[0].reserved: json: cannot unmarshal bool into []uint8"},
      {R"({"outbounds":[{"type":"socks","network":"TCP"}]})",
       "outbounds[0].network: unknown network: TCP"},
      {R"({"outbounds":[{"type":"selector","outbounds":"a"}]})",
       "outbounds[0].outbounds: json: cannot unmarshal string into array"},
      {R"({"outbounds":[{"type":"tor","extra_args":"--quiet"}]})",
       "outbounds[0].extra_args: json: cannot unmarshal string into array"},
      {R"({"outbounds":[{"type":"urltest","interval":60}]})",
       "outbounds[0].interval: json: cannot unmarshal number into string"},
      {R"({"inbounds":[{"type":"socks","users":[{"Username":"a","x":1}]}]})",
       R"(inbounds[0].users[0].x: json: unknown field "x")"},
      {R"({"inbounds":[{"type":"http","tls":{"acme":{"dns01_challenge":{"provider":"r53"}}}}]})",
       "inbounds[0].tls.acme.dns01_challenge: unknown provider type: r53"},
      {R"({"inbounds":[{"type":"tun","listen":"::"}]})",
       R"(inbounds[0].listen: json: unknown field "listen")"},
      {R"({"inbounds":[{"type":"redirect","domain_strategy":"fastest"}]})",
       "inbounds[0].domain_strategy: unknown domain strategy: fastest"},
      {R"({"inbounds":[{"type":"shadowtls","handshake":{"server":"a","x":1}}]})",
       R"(inbounds[0].handshake.x: json: unknown field "x")"},
  };
  for (const auto& c : cases) {
    // Each text goes in as a whole document, so the paths begin with the top-level key and the
    // entry's position.
    auto options = ParseOptions(c.document);
    ASSERT_FALSE(options.ok()) << c.document;
    EXPECT_EQ(options.error().message(), c.message) << c.document;
  }
}

// Static checks of the access interfaces.
static_assert(DialerOptionsWrapper<SocksOutboundOptions>);
static_assert(ServerOptionsWrapper<SocksOutboundOptions>);
static_assert(DialerOptionsWrapper<DirectOutboundOptions>);
// A direct outbound dials but has no server address of its own, so the two interfaces have to stay
// separate.
static_assert(!ServerOptionsWrapper<DirectOutboundOptions>);
// A selector only names other outbounds, so its record carries no dialer block.
static_assert(!DialerOptionsWrapper<SelectorOutboundOptions>);
// Handshake records belong to inbounds but still describe a server to dial, so they offer the same
// access as outbound records.
static_assert(DialerOptionsWrapper<ShadowTLSHandshakeOptions>);
static_assert(ServerOptionsWrapper<InboundRealityHandshakeOptions>);
static_assert(ServerOptionsWrapper<WireGuardPeer>);
static_assert(ServerOptionsWrapper<TurnRelayOptions>);
static_assert(ServerOptionsWrapper<HTTPProxyOptions>);
static_assert(ServerOptionsWrapper<ShadowsocksDestination>);
static_assert(ListenOptionsWrapper<SocksInboundOptions>);
// A tun inbound has no listen block, which is also why its "listen" key is refused as unknown in
// the errors above.
static_assert(!ListenOptionsWrapper<TunInboundOptions>);

TEST(EntryRecordsTest, BlockAccessByType) {
  const std::set<std::string> no_dialer = {"block", "dns", "selector", "urltest", "custom"};
  // Holds each type of the set above plus direct, tor and xray, which do dial out but take no
  // server address.
  const std::set<std::string> no_server = {"block",  "dns",    "selector", "urltest",
                                           "custom", "direct", "tor",      "xray"};
  // The loop runs over the table, not over a list of names, so a new type is checked too. It is
  // expected to offer both blocks unless it is added to the sets above.
  for (const TypeEntry& e : OutboundTypes().entries()) {
    std::string keyword(e.keyword);
    // A null function pointer in the table stands for a record without the block, so callers can
    // tell before they try to take it.
    EXPECT_EQ(e.take_dialer != nullptr, !no_dialer.count(keyword)) << keyword;
    EXPECT_EQ(e.take_server != nullptr, !no_server.count(keyword)) << keyword;
  }
}

TEST(EntryRecordsTest, BlockAccessThroughEntries) {
  auto socks =
      ReadEntry<Outbound>(R"({"type":"socks","tag":"s","server":"[::1]","server_port":1080})");
  ServerOptions server;
  ASSERT_TRUE(socks.TakeServerOptions(&server));
  // The address is given with brackets in the JSON and comes out with a single pair, not a doubled
  // one, once the port is joined to it.
  EXPECT_EQ(server.Build().ToString(), "[::1]:1080");
  DialerOptions dialer;
  ASSERT_TRUE(socks.TakeDialerOptions(&dialer));
  // This changes only the local block. The entry keeps its old dialer options until
  // ReplaceDialerOptions stores the new ones.
  dialer.detour = "upstream";
  ASSERT_TRUE(socks.ReplaceDialerOptions(dialer));
  // The new detour appears before server because the record lists its dialer block first, not
  // because of when it was set.
  EXPECT_EQ(*WriteJsonText(socks),
            R"({"type": "socks", "tag": "s", "detour": "upstream", "server": "[::1]", )"
            R"("server_port": 1080})");

  auto selector = ReadEntry<Outbound>(R"({"type":"selector","outbounds":["a"]})");
  EXPECT_FALSE(selector.TakeServerOptions(&server));
  // For a type without the block the call reports false and changes nothing, which the text below
  // confirms. The single outbound stays in an array there because the member is a plain vector.
  EXPECT_FALSE(selector.ReplaceDialerOptions(dialer));
  EXPECT_EQ(*WriteJsonText(selector), R"({"type": "selector", "outbounds": ["a"]})");

  auto vmess = ReadEntry<Inbound>(R"({"type":"vmess","listen_port":1,"tls":{"server_name":"a"}})");
  // This is a reference into the entry, so the replacements made through it show up when vmess
  // itself is written below.
  auto& record = vmess.Mutable<VMessInboundOptions>();
  EXPECT_EQ(record.TakeListenOptions().listen_port, 1);
  ASSERT_TRUE(record.TakeInboundTLSOptions().has_value());
  EXPECT_EQ(record.TakeInboundTLSOptions()->server_name, "a");
  // An empty optional removes the block, so the written text has no tls key at all.
  record.ReplaceInboundTLSOptions(std::nullopt);
  ListenOptions listen;
  listen.listen = ListenAddress(IPAddr::V4(127, 0, 0, 1));
  // The whole block is swapped, not merged: the port 1 read earlier is gone, since the new block
  // leaves it unset.
  record.ReplaceListenOptions(listen);
  EXPECT_EQ(*WriteJsonText(vmess), R"({"type": "vmess", "listen": "127.0.0.1"})");
}

TEST(EntryRecordsTest, RecordsWrittenAlone) {
  // Outside a typed entry nothing is pruned: blocks held by value are written as they stand.
  EXPECT_EQ(*WriteJsonText(ShadowTLSHandshakeOptions{}),
            R"({"server":"","server_port":0,"tls_fragment":{}})");
  // The blocks nest by value, so even a default record writes the handshake with its empty
  // tls_fragment. Inside a typed entry that empty object would be pruned and the handshake kept,
  // because its server and server_port are values.
  EXPECT_EQ(*WriteJsonText(InboundRealityOptions{}),
            R"({"handshake":{"server":"","server_port":0,"tls_fragment":{}}})");
  // The empty local_address shows up here, whereas the wireguard entry in the written forms above
  // lacks it: the record always writes the key, and it is the entry that drops it.
  EXPECT_EQ(*WriteJsonText(WireGuardOutboundOptions{}),
            R"({"tls_fragment":{},"local_address":[],"private_key":"","server":"",)"
            R"("server_port":0,"peer_public_key":""})");
  // The same record inside an entry gives just {"type": "selector"}, so the two forms must not be
  // compared with each other.
  EXPECT_EQ(*WriteJsonText(SelectorOutboundOptions{}), R"({"outbounds":[]})");
  EXPECT_EQ(*WriteJsonText(V2RayQUICOptions{}), "{}");
}

}  // namespace
}  // namespace tarvex::option
