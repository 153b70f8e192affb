/*
 * Checks the exact text the diagnostics functions produce: escaping, target redaction, error
 * classes and whole records, the last against golden files. The tables pair each input with its
 * complete expected output, so a change of a single byte shows. The sink and the network are not
 * involved, and the tests share no state.
 */
#include "tarvex/outbound/group/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tarvex/common/context.h"

namespace tarvex::outbound::group {
namespace {

// The path is relative, so the tests must run in the directory that holds `testdata`. A missing
// file reads as an empty string and shows up as a failed comparison. Trailing newlines are dropped
// because a serialised record ends with its brace.
std::string ReadGolden(const std::string& name) {
  std::ifstream in("testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The explicit cast is needed where the system clock ticks more coarsely than a nanosecond, since
// that conversion is not implicit.
std::chrono::system_clock::time_point T(int64_t seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(DiagnosticsTest, JsonQuoteEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(DiagnosticsTest, TargetRedaction) {
  // Uses `Sha256Hex` itself, so these cases check the layout and which text is hashed. The fixed
  // digest at the end of the test checks the hash function.
  auto redacted = [](const std::string& link) {
    return "{\"redacted\":true,\"ref\":\"" + Sha256Hex(link) + "\"}";
  };
  struct Case {
    std::string link, want;
  };
  // The accepted links show that a port is kept, the scheme is lowered, and an empty path stays
  // distinct from "/". The query, user information, fragment, path and host cases each alter one
  // part of an acceptable link.
  const Case cases[] = {
      {"", redacted("")},
      {"https://www.gstatic.com/generate_204",
       R"({"host":"www.gstatic.com","path":"/generate_204","scheme":"https"})"},
      {"HTTP://captive.apple.com:8080/hotspot-detect.html",
       R"({"host":"captive.apple.com:8080","path":"/hotspot-detect.html","scheme":"http"})"},
      {"http://cp.cloudflare.com", R"({"host":"cp.cloudflare.com","path":"","scheme":"http"})"},
      {"http://cp.cloudflare.com/", R"({"host":"cp.cloudflare.com","path":"/","scheme":"http"})"},
      {"https://www.gstatic.com/generate_204?token=secret",
       redacted("https://www.gstatic.com/generate_204?token=secret")},
      {"https://user:pw@www.gstatic.com/generate_204",
       redacted("https://user:pw@www.gstatic.com/generate_204")},
      {"https://www.gstatic.com/generate_204#f",
       redacted("https://www.gstatic.com/generate_204#f")},
      {"https://www.gstatic.com/other", redacted("https://www.gstatic.com/other")},
      {"https://WWW.gstatic.com/generate_204", redacted("https://WWW.gstatic.com/generate_204")},
      {"https://probe.example.org/generate_204",
       redacted("https://probe.example.org/generate_204")},
      {"http://[::1", redacted("http://[::1")},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeTarget(c.link), c.want) << c.link;
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DiagnosticsTest, ErrorClassification) {
  struct Case {
    Error error;
    uint16_t delay;
    const char* want;
  };
  // The refusal appears once wrapped with a generic code and once joined with a system code, so
  // both routes through an error are searched. The "dns" and "tls_trust" cases are built from text
  // alone and depend on the message search.
  const Case cases[] = {
      {Error(), 87, "none"},
      {Error(), 0, "zero_delay"},
      {Error::Wrap("dial", ErrDeadlineExceeded()), 0, "timeout"},
      {ErrCanceled(), 0, "canceled"},
      {Error::Wrap("dial tcp 127.0.0.1:1",
                   Error::FromCode(std::make_error_code(std::errc::connection_refused))),
       0, "refused"},
      {Error::Join(Error::New("first"),
                   Error::FromCode(std::error_code(ECONNREFUSED, std::system_category()))),
       0, "refused"},
      {Error::New("lookup x.test: no such host"), 0, "dns"},
      {Error::New("tls: certificate verify failed: unable to get local issuer certificate"), 0,
       "tls_trust"},
      {Error::FromCode(std::make_error_code(std::errc::timed_out)), 0, "timeout"},
      {Error::New("EOF"), 0, "native_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyProbeError(c.error, c.delay), c.want) << c.error.message();
  }
}

ProbeRecord Record() {
  ProbeRecord r;
  r.link = "https://www.gstatic.com/generate_204";
  r.at = T(1700000000, 123456700);
  r.delay_ms = 87;
  r.effective_logger_level = "info";
  r.effective_timeout_ms = 14999;
  r.elapsed_ms = 88;
  r.error_code = "none";
  r.outbound_kind = "vless";
  // Holds spaces, quotes and HTML characters, none of which may reach the output, because the key
  // is written only as a digest.
  r.key = "proxy <1> & \"two\"";
  r.result = true;
  r.stored_delay_ms = 87;
  r.timeout_ms = 15000;
  return r;
}

TEST(DiagnosticsTest, RecordsMatchTheGoldenBytes) {
  auto first = Record();
  EXPECT_EQ(SerializeRecord(first), ReadGolden("record_success.golden"));

  // Starts from the successful record and turns it into a timed-out one. The query makes the link
  // redacted, and the earlier entry adds the optional `previous_history` object.
  auto failed = Record();
  failed.link = "https://probe.example.org/check?key=abc";
  failed.at = T(1700000001);
  failed.delay_ms = 0;
  failed.effective_logger_level = "";
  failed.effective_timeout_ms = 799;
  failed.elapsed_ms = 800;
  failed.error_code = "timeout";
  failed.outbound_kind = "wireguard";
  failed.previous_history = ProbeRecord::Previous{T(1699999999, 500000000), 120};
  failed.result = false;
  failed.stored_delay_ms = 65535;
  failed.timeout_ms = 800;
  EXPECT_EQ(SerializeRecord(failed), ReadGolden("record_timeout.golden"));

  // Both parse as JSON objects with their keys in ascending order at every level, as a sorted
  // re-serialisation shows (it writes the escaped characters plainly, so compare parsed).
  for (const auto& r : {first, failed}) {
    auto text = SerializeRecord(r);
    auto parsed = nlohmann::json::parse(text);  // std::map: sorted keys
    // `ordered_json` keeps the keys in the order of the text while `json` sorts them, so equal
    // lists mean the text was sorted already.
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys, sorted;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    for (auto it = parsed.begin(); it != parsed.end(); ++it) sorted.push_back(it.key());
    EXPECT_EQ(keys, sorted);
    // Fifteen keys are written for every record, and `previous_history` is the sixteenth.
    EXPECT_EQ(keys.size(), r.previous_history ? 16u : 15u);
    EXPECT_EQ(parsed["stage"], "native_urltest");
    EXPECT_EQ(parsed["outbound_ref"], parsed["selected_outbound_ref"]);
    // None of the values used here contains a space, so one found in the text would come from the
    // layout and break the compact form.
    EXPECT_EQ(text.find(' '), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex::outbound::group
