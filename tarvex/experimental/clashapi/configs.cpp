// The configuration view and mode switch, the DNS query and the fake-IP flush.

#include <openssl/rand.h>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/log/level.h"

namespace tarvex::experimental::clashapi {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Builds one double-quoted string of DNS presentation text. A quote or backslash gets a backslash
// in front, and a byte outside 0x20 to 0x7e becomes a backslash with three decimal digits: byte 10
// gives \010 and byte 200 gives \200. The digits are decimal, not octal. The result is plain ASCII
// whatever the input holds, and empty input gives just the two quotes.
std::string Quote(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7e) {
      // A backslash, three digits and the terminator need five of the eight bytes, since c is at
      // most 255.
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\%03u", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The presentation text of record data.
struct RdataVisitor {
  std::string operator()(const dns::message::A& v) { return v.addr.ToString(); }
  std::string operator()(const dns::message::AAAA& v) { return v.addr.ToString(); }
  std::string operator()(const dns::message::CNAME& v) { return v.target; }
  std::string operator()(const dns::message::NS& v) { return v.host; }
  std::string operator()(const dns::message::PTR& v) { return v.target; }
  std::string operator()(const dns::message::MX& v) {
    return std::to_string(v.preference) + " " + v.exchange;
  }
  std::string operator()(const dns::message::TXT& v) {
    std::string out;
    // Quote returns at least its two quotes, so `out` is empty only before the first string and
    // the blank lands between strings: a and b c give "a" "b c".
    for (const auto& s : v.strings) out += (out.empty() ? "" : " ") + Quote(s);
    return out;
  }
  std::string operator()(const dns::message::SOA& v) {
    return v.mname + " " + v.rname + " " + std::to_string(v.serial) + " " +
           std::to_string(v.refresh) + " " + std::to_string(v.retry) + " " +
           std::to_string(v.expire) + " " + std::to_string(v.minimum);
  }
  std::string operator()(const dns::message::SRV& v) {
    return std::to_string(v.priority) + " " + std::to_string(v.weight) + " " +
           std::to_string(v.port) + " " + v.target;
  }
  // Every other type in the generic form of RFC 3597.
  std::string operator()(const dns::message::RawRdata& v) { return Generic(v.data); }
  // Takes the alternatives of the variant that have no overload above, so that std::visit compiles
  // for them, and gives them empty text. A non-template overload for the exact type wins over this
  // one, so a record type stays without text until it gets its own.
  template <class T>
  std::string operator()(const T&) {
    return "";
  }
  // Writes the marker, the length in bytes and the bytes as hex: {0x0a, 0xff} gives \# 2 0aff.
  // Empty data ends after the length, without a trailing blank: \# 0.
  static std::string Generic(const std::vector<uint8_t>& data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\\# " + std::to_string(data.size());
    if (!data.empty()) out.push_back(' ');
    for (uint8_t b : data) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  }
};

// The record's presentation text without its owner, TTL, class and type.
std::string RdataText(const dns::message::ResourceRecord& rr) {
  return std::visit(RdataVisitor{}, rr.data);
}

// Turns one section of a DNS reply into a JSON array in the section's own order. The type stays a
// number here, while the data is text from RdataText.
json Records(const std::vector<dns::message::ResourceRecord>& records) {
  json list = json::array();
  for (const auto& rr : records) {
    json r = json::object();
    r["name"] = rr.name;
    r["type"] = rr.Type();
    r["TTL"] = rr.ttl;
    r["data"] = RdataText(rr);
    list.push_back(std::move(r));
  }
  return list;
}

// Folds the levels at both ends into their neighbours: trace shows as debug, panic and fatal show
// as error. The other levels keep the name that FormatLevel gives them.
std::string ShownLevel(log::Level level) {
  if (level == log::kLevelTrace) return "debug";
  if (level == log::kLevelPanic || level == log::kLevelFatal) return "error";
  return std::string(log::FormatLevel(level));
}

}  // namespace

// Only the mode, the mode list and the log level come from the running server; the ports, flags
// and bind address are constants that fill out the record. The ordered JSON type keeps the keys in
// the order they are set here.
asio::awaitable<void> Routes::GetConfigs() {
  ojson j = ojson::object();
  j["port"] = 0;
  j["socks-port"] = 0;
  j["redir-port"] = 0;
  j["tproxy-port"] = 0;
  j["mixed-port"] = 0;
  j["allow-lan"] = false;
  j["bind-address"] = "*";
  j["mode"] = s.Mode();
  j["mode-list"] = s.mode_list_;
  // Without a log factory there is no level to read, so "info" stands in.
  j["log-level"] = s.log_factory_ ? ShownLevel(s.log_factory_->Level()) : "info";
  j["ipv6"] = false;
  j["tun"] = nullptr;
  co_await ex.Reply(200, internal::JSONText(j));
}

// Checks the types of the known keys first and acts afterwards, so a body refused with 400 has
// changed nothing. Of the accepted keys only "mode" has an effect; the others are checked and then
// dropped.
asio::awaitable<void> Routes::PatchConfigs() {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw, which
  // the next line turns into a 400.
  auto body = json::parse(ex.Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) co_return co_await Fail(400, "Body invalid");
  // The record's keys must have their types; other keys are ignored.
  static const char* kNumbers[] = {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"};
  static const char* kTexts[] = {"bind-address", "mode", "log-level"};
  static const char* kFlags[] = {"allow-lan", "ipv6"};
  // A key is bad only if it is present, not null and of the wrong type. An absent or null key
  // passes, so {"port": null} is accepted while {"port": "80"} and {"port": 80.5} are not.
  auto bad = [&](const char* key, auto check) {
    return body.contains(key) && !body[key].is_null() && !check(body[key]);
  };
  for (const char* k : kNumbers) {
    if (bad(k, [](const json& v) { return v.is_number_integer(); })) {
      co_return co_await Fail(400, "Body invalid");
    }
  }
  for (const char* k : kTexts) {
    if (bad(k, [](const json& v) { return v.is_string(); })) {
      co_return co_await Fail(400, "Body invalid");
    }
  }
  for (const char* k : kFlags) {
    if (bad(k, [](const json& v) { return v.is_boolean(); })) {
      co_return co_await Fail(400, "Body invalid");
    }
  }
  if (bad("mode-list", [](const json& v) {
        return v.is_array() &&
               std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
      })) {
    co_return co_await Fail(400, "Body invalid");
  }
  if (body.contains("mode") && body["mode"].is_string()) {
    std::string mode = body["mode"].get<std::string>();
    // An empty mode counts as no change.
    if (!mode.empty()) {
      auto list = s.mode_list_;
      bool known = std::any_of(list.begin(), list.end(), [&](const std::string& m) {
        return m.size() == mode.size() &&
               std::equal(m.begin(), m.end(), mode.begin(), [](char a, char b) {
                 return std::tolower(static_cast<unsigned char>(a)) ==
                        std::tolower(static_cast<unsigned char>(b));
               });
      });
      // The comparison ignores ASCII case, so "Rule" matches a listed "rule". Its result decides
      // only about this warning; SetMode gets the name as the client wrote it in both cases.
      if (!known && s.logger_) s.logger_->Warn("unknown mode ignored: ", mode);
      s.SetMode(mode);
    }
  }
  co_await ex.NoContent();
}

asio::awaitable<void> Routes::QueryDNS() {
  std::string name = ex.Query("name");
  std::string type_name = ex.HasQuery("type") ? ex.Query("type") : "A";
  // Mnemonics count in upper case only.
  const bool upper = std::none_of(type_name.begin(), type_name.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c));
  });
  auto type = upper ? dns::message::TypeFromName(type_name) : std::nullopt;
  if (!type) co_return co_await Fail(400, "invalid query type");
  // The query needs a fully qualified name: "example.com" becomes "example.com.", and an empty
  // name becomes ".", the DNS root.
  if (name.empty() || name.back() != '.') name += ".";
  uint16_t id = 0;
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id));
  auto query = std::make_shared<dns::message::Message>(dns::message::NewQuery(id, name, *type));
  // The deadline hangs on a fresh context rather than on the client's, so a client that leaves
  // does not end the lookup; ten seconds do.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
  auto response = co_await s.router_->Exchange(ctx, query);
  cancel();
  if (!response.ok()) co_return co_await Fail(500, response.error().message());
  const dns::message::Message& msg = **response;
  json j = json::object();
  // A DNS-level failure is still a 200 reply: its code is carried here, and 500 is kept for an
  // exchange that brought no response.
  j["Status"] = msg.rcode;
  json questions = json::array();
  for (const auto& q : msg.questions) {
    json item = json::object();
    item["Name"] = q.name;
    item["Qtype"] = q.type;
    item["Qclass"] = q.dns_class;
    questions.push_back(std::move(item));
  }
  j["Question"] = std::move(questions);
  j["Server"] = "internal";
  j["TC"] = msg.tc;
  j["RD"] = msg.rd;
  j["RA"] = msg.ra;
  j["AD"] = msg.ad;
  j["CD"] = msg.cd;
  // Empty sections are left out altogether, while "Question" is present even as an empty array.
  if (!msg.answers.empty()) j["Answer"] = Records(msg.answers);
  if (!msg.authorities.empty()) j["Authority"] = Records(msg.authorities);
  if (!msg.additionals.empty()) j["Additional"] = Records(msg.additionals);
  co_await ex.Reply(200, internal::JSONText(j));
}

asio::awaitable<void> Routes::FlushFakeIP() {
  // With no cache service registered there is nothing to reset, and the client gets the same empty
  // success reply.
  if (auto cache = ServiceFromContext<adapter::CacheFile>(s.ctx_)) {
    if (Status reset = cache->FakeIPReset(); !reset.ok()) {
      co_return co_await Fail(500, reset.error().message());
    }
  }
  co_await ex.NoContent();
}

}  // namespace tarvex::experimental::clashapi
