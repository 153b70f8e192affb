/*
 * Checks the options document from text to record and back, together with the rule, rule-set and
 * typed-union codecs it is built on. Most tests parse a short JSON text, or set a record in
 * memory, and compare the result or the error message exactly, so wording, key order and spacing
 * are all part of what is pinned. In-memory records matter because they can hold states that the
 * reader would refuse. The tests open `testdata/` by relative path and so depend on the working
 * directory.
 */
#include "tarvex/option/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarvex/option/acme_dns01.h"
#include "tarvex/option/v2ray_transport.h"

namespace tarvex::option {
namespace {

// Reads through iostreams and not through ReadDocumentFile, which gives the DocumentFiles test an
// independent text to compare with. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns an empty string when the text is accepted, so a case expecting "" is one that must
// parse.
std::string ParseError(std::string_view text) {
  auto options = ParseOptions(text);
  return options.ok() ? "" : options.error().message();
}

// Returns the compact text, or the failure as prefixed text, so that a failing comparison shows
// the reason instead of aborting.
std::string Normalise(std::string_view text) {
  auto options = ParseOptions(text);
  if (!options.ok()) return "error: " + options.error().message();
  auto written = WriteOptions(*options, -1);
  return written.ok() ? *written : "write error: " + written.error().message();
}

TEST(OptionsTest, DocumentNormalisesToFixpoint) {
  std::string text = ReadFile("testdata/document.json");
  auto options = ParseOptions(text);
  ASSERT_TRUE(options.ok()) << options.error().message();
  // The kept text must equal the input byte for byte, including blanks that normalising would
  // drop.
  EXPECT_EQ(options->raw_text, text);

  auto written = WriteOptions(*options);
  ASSERT_TRUE(written.ok()) << written.error().message();
  // The stored file ends with a newline that WriteOptions does not add.
  EXPECT_EQ(*written + "\n", ReadFile("testdata/document.normalized.json"));

  auto again = ParseOptions(*written);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Writing what was read from the written text must change nothing, which is the fixpoint
  // promised by options.h.
  EXPECT_EQ(*WriteOptions(*again), *written);

  // Spot checks of what was read.
  EXPECT_EQ(options->route->final, "proxy");  // written as Final
  EXPECT_EQ(options->ntp->interval.chrono(), std::chrono::hours(36));
  EXPECT_EQ(options->dns->rules[0].type, "default");
  EXPECT_EQ(options->dns->rules[0].default_options.query_type[0].value(), 28);
  EXPECT_EQ(options->dns->rules[0].default_options.rewrite_ttl, 0u);
  EXPECT_EQ(options->route->rule_set[0].type, "inline");
  // The limit is held as a count of bytes: 64 << 20 is 67108864.
  EXPECT_EQ(options->experimental->debug->memory_limit.value(), 64u << 20);
  EXPECT_FALSE(options->dns->client.disable_cache);
  // Works on a copy of the record. `Build()` joins the server's host and port into one address,
  // here "time.example:123".
  NTPOptions ntp = *options->ntp;
  EXPECT_EQ(ntp.TakeServerOptions().Build().ToString(), "time.example:123");
  EXPECT_EQ(ntp.TakeDialerOptions().routing_mark, 16u);
}

// The document's text is written straight from the records; it must be the text of the
// records' tree, in every layout, for the documents of this package and for entries whose
// records hold only empty blocks, large integers and fractions.
TEST(OptionsTest, TextIsTheTreesText) {
  std::vector<Options> documents;
  for (const char* file : {"testdata/document.json", "testdata/inbound_records.json",
                           "testdata/outbound_records.json"}) {
    auto options = ParseOptions(ReadFile(file));
    ASSERT_TRUE(options.ok()) << file << ": " << options.error().message();
    documents.push_back(std::move(*options));
  }
  // Each entry aims at an edge: `a<b>&c` changes under HTML escaping, 4294967295 is the largest
  // 32-bit mark, and 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992.
  auto odd = ParseOptions(R"({"outbounds":[
      {"type":"direct","tag":"a<b>&c","routing_mark":4294967295,"tls_fragment":{}},
      {"type":"socks","server":"x","server_port":1080},
      {"type":"block"},
      {"type":"selector","tag":"s","outbounds":["a<b>&c"],"default":"a<b>&c"}],
    "inbounds":[{"type":"mixed","tag":"in","listen":"::","listen_port":1,"users":[]}],
    "custom":{"z":[{},{"b":1e300,"a":9007199254740993}],"y":0.5}})");
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  documents.push_back(std::move(*odd));
  for (const Options& options : documents) {
    // One tree per document is enough, since indentation and escaping apply only when it is
    // dumped. The four documents in six layouts give 24 comparisons.
    auto tree = WriteValue(options);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    for (int indent : {-1, 0, 2}) {
      for (bool html : {false, true}) {
        auto text = WriteOptions(options, indent, {.escape_html = html});
        ASSERT_TRUE(text.ok()) << text.error().message();
        // The failure note runs the two values together: "21" means indent 2 with escaping on.
        EXPECT_EQ(*text, DumpJson(*tree, indent, {.escape_html = html})) << indent << html;
      }
    }
  }
  // A failure of the tree is the failure of the text.
  Options unknown;
  // Set in memory, because the reader would already refuse this type.
  unknown.outbounds.emplace_back().type = "no-such-type";
  auto text = WriteOptions(unknown);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), WriteValue(unknown).error().message());
}

// Pins the path in front of each message. An unknown key is part of the path, as in
// `dns.fakeip.x`, while a bad or missing type is reported at the entry itself, as in
// `outbounds[0]`.
TEST(OptionsTest, ErrorTexts) {
  struct Case {
    const char* text;
    // An empty string means the text must be accepted; nullptr means it must fail with whatever
    // message the JSON parser gives.
    const char* message;
  } cases[] = {
      {R"({"x":1})", R"(x: json: unknown field "x")"},
      {R"({"dns":{"fakeip":{"enabled":true,"x":1}}})", R"(dns.fakeip.x: json: unknown field "x")"},
      {R"({"route":{"rules":[{"outbound":"a"},{"domain":"b","x":{}}]}})", ""},
      {R"({"route":{"rules":[{"outbound":"a"},{"domain":"b","x":1}]}})",
       R"(route.rules[1].x: json: unknown field "x")"},
      {R"({"route":{"rules":[{"type":"x"}]}})", "route.rules[0]: unknown rule type: x"},
      {R"({"route":{"rules":[{"type":"logical","rules":[{"type":"Logical"}]}]}})",
       "route.rules[0].rules[0]: unknown rule type: Logical"},
      {R"({"route":{"rules":[{"Type":"default"}]}})",
       R"(route.rules[0].Type: json: unknown field "Type")"},
      {R"({"route":{"rule_set":[{"type":"local","path":"a"}]}})", "route.rule_set[0]: missing tag"},
      {R"({"route":{"rule_set":[{"type":"local","tag":"a"}]}})",
       "route.rule_set[0]: missing format"},
      {R"({"route":{"rule_set":[{"type":"remote","tag":"a","format":"json"}]}})",
       "route.rule_set[0]: unknown rule-set format: json"},
      {R"({"route":{"rule_set":[{"type":"web","tag":"a","format":"source"}]}})",
       "route.rule_set[0]: unknown rule-set type: web"},
      {R"({"route":{"rule_set":[{"tag":"a","format":"source"}]}})",
       R"(route.rule_set[0].format: json: unknown field "format")"},
      {R"({"route":{"rule_set":[{"type":"local","tag":"a","format":"source","url":"u"}]}})",
       R"(route.rule_set[0].url: json: unknown field "url")"},
      {R"({"ntp":{"interval":"5"}})", R"(ntp.interval: time: missing unit in duration "5")"},
      {R"({"ntp":{"interval":"1x"}})", R"(ntp.interval: time: unknown unit "x" in duration "1x")"},
      {R"({"ntp":{"interval":30}})", "ntp.interval: json: cannot unmarshal number into string"},
      {R"({"outbounds":[{"type":"direct"},{"type":"urltest","outbounds":["x"],"interval":"-5s"}]})",
       R"(outbounds[1].interval: negative duration "-5s")"},
      {R"({"route":{"rule_set":[{"type":"remote","tag":"a","format":"binary","url":"u",)"
       R"("update_interval":"-1h"}]}})",
       R"(route.rule_set[0].update_interval: negative duration "-1h")"},
      {R"({"log":{}} x)", "json: invalid data after the top-level value at offset 11"},
      {R"({"ntp":{"server_port":70000}})",
       "ntp.server_port: json: cannot unmarshal number 70000 into uint16"},
      {R"({"log":{"disabled":"yes"}})", "log.disabled: json: cannot unmarshal string into bool"},
      {R"({"dns":{"strategy":"fast"}})", "dns.strategy: unknown domain strategy: fast"},
      {R"({"dns":{"servers":[{"address":"a","client_subnet":"x"}]}})",
       R"(dns.servers[0].client_subnet: netip.ParsePrefix("x"): no '/')"},
      {R"({"outbounds":[{"type":"block"},{"type":"dns","x":1}]})",
       "outbounds[1]: unexpected key: x"},
      {R"({"outbounds":[{"tag":"a"}]})", "outbounds[0]: missing outbound type"},
      {R"({"outbounds":[{"type":"nope"}]})", "outbounds[0]: unknown outbound type: nope"},
      {R"({"inbounds":[{"type":""}]})", "inbounds[0]: missing inbound type"},
      {R"({"inbounds":[{"type":"nope"}]})", "inbounds[0]: unknown inbound type: nope"},
      {R"({"experimental":{"debug":{"memory_limit":"5 MBps"}}})",
       "experimental.debug.memory_limit: unhandled size name: mbps"},
      {R"({"custom":[]})", "custom: json: cannot unmarshal array into object"},
      {"[]", "json: cannot unmarshal array into object"},
      {"", nullptr},
      {"{", nullptr},
  };
  // Some cases differ by very little. An unknown `x` holding `{}` passes, while `x` holding 1 is
  // refused. Type values are case-sensitive, so "Logical" is unknown. A rule set without a type is
  // read as inline, which is why its `format` is an unknown field. The offset 11 for trailing data
  // counts from zero: the object fills 0 to 9, the blank is 10 and the `x` is 11.
  for (const auto& c : cases) {
    std::string got = ParseError(c.text);
    if (c.message == nullptr) {
      EXPECT_NE(got, "") << c.text;
    } else {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

TEST(OptionsTest, DocumentFiles) {
  const std::string path = "testdata/document.json";
  auto text = ReadDocumentFile(path);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, ReadFile(path));
  // A device without a size is read in blocks and given up at the bound.
  auto endless = ReadDocumentFile("/dev/zero");
  // The reader takes 64 KiB blocks, so 1024 full blocks reach exactly 64 MiB and are kept; the
  // next one crosses the bound and ends the read.
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "file is larger than 64 MiB");
  auto missing = ReadDocumentFile("testdata/no-such-file.json");
  ASSERT_FALSE(missing.ok());
  // This is the system's own text for a missing file, so the comparison depends on the platform's
  // wording.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// Shows what normalising changes. Keys in `custom` are sorted, a list of one element becomes the
// bare element while `[80,443]` stays a list, and empty lists in rules disappear, yet a present
// `"log":{}` is kept. Rules and rule sets are written with a blank after colons and between
// members even in compact text, so the expected strings mix both spacings. Record keys follow the
// declared order: `rewrite_ttl` moves ahead of `client_subnet`.
TEST(OptionsTest, NormalisedForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"custom":{"b":{"y":1,"x":null},"a":[]}})",
       R"({"custom":{"a":[],"b":{"x":null,"y":1}}})"},
      {R"({"route":{"rules":[{"type":"","domain":["a"],"port":[80,443]}]}})",
       R"({"route":{"rules":[{"domain": "a", "port": [80,443]}]}})"},
      {R"({"outbounds":[{"type":"block","tag":"b","x":{"y":[]}}]})",
       R"({"outbounds":[{"type":"block","tag":"b"}]})"},
      {R"({"route":{"rule_set":[{"type":"inline","tag":"t","rules":[]}]}})",
       R"({"route":{"rule_set":[{"tag": "t"}]}})"},
      {R"({"log":{},"route":{"rules":[{"domain":[],"outbound":"x"}]}})",
       R"({"log":{},"route":{"rules":[{"outbound": "x"}]}})"},
      {R"({"dns":{"rules":[{"type":"logical","mode":"and","rules":[{"rule_set":"a"}],)"
       R"("client_subnet":"10.0.0.0/8","rewrite_ttl":4294967295}]}})",
       R"({"dns":{"rules":[{"type": "logical", "mode": "and", "rules": [{"rule_set": "a"}], )"
       R"("rewrite_ttl": 4294967295, "client_subnet": "10.0.0.0/8"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalise(c.in), c.out) << c.in;
}

TEST(OptionsTest, StaticIPsKeepTheDocumentOrder) {
  // Expressions are tried in this order, so neither reading nor writing may sort the names.
  const char* text =
      R"({"dns":{"static_ips":{"z.test":["192.0.2.1"],"re:^b":["192.0.2.2","::1"],)"
      R"("re:^a":[],"a.test":["localhost"]}}})";
  auto options = ParseOptions(text);
  ASSERT_TRUE(options.ok()) << options.error().message();
  std::vector<std::string> read;
  // Flattens each entry to one string, so that a single comparison covers names, values and order.
  // An empty list leaves just the name and colon, as in "re:^a:".
  for (const auto& [key, values] : options->dns->static_ips) {
    std::string entry = key + ":";
    for (const auto& value : values) entry += " " + value;
    read.push_back(entry);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"z.test: 192.0.2.1", "re:^b: 192.0.2.2 ::1",
                                            "re:^a:", "a.test: localhost"}));
  // The input is already compact, so it must come back unchanged, including the empty list. Sorted
  // names would put `a.test` first.
  EXPECT_EQ(Normalise(text), text);
}

// A rule is valid when it has something to match on. An action such as `outbound` in a route rule,
// or `invert`, does not count, and a logical rule needs sub-rules that are valid themselves.
TEST(RuleTest, Validity) {
  auto route_rule = [](std::string_view json) {
    Rule r;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns bool.
    EXPECT_TRUE(ReadJsonText(json, r).ok()) << json;
    return r.IsValid();
  };
  EXPECT_TRUE(route_rule(R"({"domain":"a","outbound":"x"})"));
  EXPECT_FALSE(route_rule(R"({"outbound":"x","invert":true})"));
  EXPECT_FALSE(route_rule(R"({"domain":[],"outbound":"x"})"));
  EXPECT_TRUE(route_rule(R"({"rule_set_ipcidr_match_source":true})"));
  EXPECT_FALSE(route_rule(R"({"type":"logical","mode":"and","rules":[]})"));
  EXPECT_FALSE(route_rule(R"({"type":"logical","mode":"and","rules":[{"outbound":"x"}]})"));
  EXPECT_TRUE(route_rule(
      R"({"type":"logical","mode":"and","rules":[{"type":"logical","rules":[{"port":1}]}]})"));

  // In memory a present list counts even with no element.
  Rule built;
  built.type = kRuleTypeDefault;
  EXPECT_FALSE(built.IsValid());
  // Asking for the mutable items makes the list present though it has no element. In JSON,
  // `"domain":[]` does not have that effect, as checked above.
  built.default_options.domain.mutable_items();
  EXPECT_TRUE(built.IsValid());
  // A route rule with an empty type is invalid in memory even with a condition set. The reader
  // avoids this state by storing "default" when the type is not given.
  built.type = "";
  EXPECT_FALSE(built.IsValid());

  DNSRule dns;
  ASSERT_TRUE(ReadJsonText(R"({"server":"s","disable_cache":true,"rewrite_ttl":5,)"
                           R"("client_subnet":"1.1.1.1","invert":true})",
                           dns)
                  .ok());
  // Nothing set so far is a condition: the server, the cache and TTL settings, the client subnet
  // and `invert` only shape the outcome.
  EXPECT_FALSE(dns.IsValid());
  // In a DNS rule `outbound` is a condition, unlike in a route rule, where it is the target.
  dns.default_options.outbound.push_back("any");
  EXPECT_TRUE(dns.IsValid());

  HeadlessRule headless;
  EXPECT_FALSE(headless.IsValid());
  // The integer only serves to make the pointer non-null; a set supplied in memory counts as a
  // condition.
  headless.default_options.ip_set = std::make_shared<int>(1);
  EXPECT_TRUE(headless.IsValid());  // empty type counts as default
}

TEST(RuleTest, WritingNeedsAKnownType) {
  // A newly built rule has an empty type, which the writer refuses instead of assuming the default
  // one. The message therefore ends right after the colon and blank.
  Rule r;
  auto empty = WriteJsonText(r);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "unknown rule type: ");
  r.type = "odd";
  EXPECT_EQ(WriteJsonText(r).error().message(), "unknown rule type: odd");
  RuleSet rs;
  rs.type = "web";
  EXPECT_EQ(WriteJsonText(rs).error().message(), "unknown rule-set type: web");
  // An inline rule set is written without type and format.
  rs.type = kRuleSetTypeInline;
  rs.tag = "t";
  rs.format = kRuleSetFormatSource;
  EXPECT_EQ(*WriteJsonText(rs), R"({"tag": "t"})");
}

TEST(RuleSetSourceTest, Versions) {
  PlainRuleSetCompat compat;
  ASSERT_TRUE(ReadJsonText(ReadFile("testdata/ruleset_source.json"), compat).ok());
  EXPECT_EQ(compat.version, 2);
  // Upgrade gives the plain rule set without changing `compat`, which is written out again below
  // with its version.
  auto plain = compat.Upgrade();
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->rules.size(), 2u);
  EXPECT_EQ(plain->rules[1].logical_options.rules[1].default_options.invert, true);
  auto written = WriteJsonText(compat);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written,
            R"({"version": 2, "rules": [{"network": "tcp", "domain_suffix": "example.com"},)"
            R"({"type": "logical", "mode": "or", "rules": [{"ip_cidr": ["192.168.0.0/16",)"
            R"("10.0.0.0/8"]},{"source_port_range": "1000:2000", "invert": true}]}]})");
  // The expected text above must itself be readable and come back the same.
  PlainRuleSetCompat again;
  ASSERT_TRUE(ReadJsonText(*written, again).ok());
  EXPECT_EQ(*WriteJsonText(again), *written);

  // Version 0 gives the same message as an absent version, and route-only keys such as `outbound`
  // are unknown in these rules.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"version":3,"rules":[]})", "unknown rule-set version: 3"},
      {R"({"rules":[]})", "missing rule-set version"},
      {R"({"version":0})", "missing rule-set version"},
      {R"({"version":1,"rules":[{"domain":"a","outbound":"x"}]})",
       R"(rules[0].outbound: json: unknown field "outbound")"},
      {R"({"version":1,"format":"source"})", R"(format: json: unknown field "format")"},
  };
  for (const auto& c : cases) {
    PlainRuleSetCompat r;
    Status s = ReadJsonText(c.text, r);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().message(), c.message);
  }

  // The version is checked again on upgrading and on writing, since a record changed in memory
  // never passed the reader.
  compat.version = 3;
  EXPECT_EQ(compat.Upgrade().error().message(), "unknown rule-set version: 3");
  EXPECT_EQ(WriteJsonText(compat).error().message(), "unknown rule-set version: 3");
}

TEST(TypedUnionTest, TransportAndProvider) {
  // An empty type has two messages: reading reports it as unknown, with nothing after the colon,
  // while writing reports it as missing.
  V2RayTransportOptions transport;
  EXPECT_EQ(ReadJsonText(R"({"type":""})", transport).error().message(),
            "unknown transport type: ");
  EXPECT_EQ(ReadJsonText(R"({"type":"carrier"})", transport).error().message(),
            "unknown transport type: carrier");
  transport.type = "";
  EXPECT_EQ(WriteJsonText(transport).error().message(), "missing transport type");
  transport.type = "carrier";
  EXPECT_EQ(WriteJsonText(transport).error().message(), "unknown transport type: carrier");

  ACMEDNS01ChallengeOptions acme;
  // `provider` comes last in the input yet still selects the record that takes `api_token`. On
  // writing it comes first.
  ASSERT_TRUE(ReadJsonText(R"({"api_token":"t","provider":"cloudflare"})", acme).ok());
  EXPECT_EQ(acme.Get<ACMEDNS01CloudflareOptions>()->api_token, "t");
  EXPECT_EQ(*WriteJsonText(acme), R"({"provider": "cloudflare", "api_token": "t"})");
  // Reuses the record that held Cloudflare options. Reading another provider replaces them, so no
  // `api_token` appears in the text below.
  ASSERT_TRUE(
      ReadJsonText(R"({"provider":"alidns","region_id":"r","access_key_id":"i"})", acme).ok());
  EXPECT_EQ(*WriteJsonText(acme),
            R"({"provider": "alidns", "access_key_id": "i", "region_id": "r"})");
  // `region_id` was accepted for alidns just above; keys are checked against the selected provider
  // only.
  EXPECT_EQ(ReadJsonText(R"({"provider":"cloudflare","region_id":"r"})", acme).error().message(),
            R"(region_id: json: unknown field "region_id")");
  // Without a `provider` key the type is empty, and reading fails even though `api_token` would
  // suit a known provider.
  EXPECT_EQ(ReadJsonText(R"({"api_token":"t"})", acme).error().message(),
            "unknown provider type: ");
  acme.provider = "";
  EXPECT_EQ(WriteJsonText(acme).error().message(), "missing provider type");
  acme.provider = "route53";
  EXPECT_EQ(WriteJsonText(acme).error().message(), "unknown provider type: route53");
}

}  // namespace
}  // namespace tarvex::option
