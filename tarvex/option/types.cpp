/*
 * Turns scalar settings from JSON into typed values and back, with the text parsers and formatters
 * they rest on. The small parsers and the random source sit in unnamed namespaces, and the public
 * functions and JSON methods call into them. Most readers here first reset their value, take null
 * as that empty value, then check the JSON kind, parse, and wrap a parse error with the JSON path.
 * The value is stored only once parsing has succeeded, so a failed read leaves these types empty.
 * The range helpers at the end parse "a-b" texts and draw uniform numbers from them.
 */
#include "tarvex/option/types.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "tarvex/common/humanize/humanize.h"
#include "tarvex/dns/message/types.h"

namespace tarvex::option {

namespace {

// The magnitude of the smallest int64_t. The duration parser collects an unsigned magnitude up to
// and including this value, because -2^63 is representable while +2^63 is not; the sign decides at
// the end.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error InvalidDuration(std::string_view text) {
  return Error::New("time: invalid duration " + QuoteDurationText(text));
}

// Digits at the front of `s` (consumed); false when the value passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  // The first test keeps `x * 10` from wrapping, the second catches the last digit:
  // 922337203685477580 followed by 8 gives exactly 2^63 and passes, followed by 9 it fails. On
  // failure `s` is left unconsumed.
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits at the front of `s` (consumed); digits that no longer fit are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The result is the pair `x` / `scale`: "25" gives x = 25 and scale = 100. Unlike in LeadingInt,
  // too many digits are no error, since they only add precision; they must still be consumed, or
  // they would be taken for the start of the next group.
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit, or 0 for an unknown one; the caller must test for 0 before dividing by it.
// Microseconds have two non-ASCII spellings, the micro sign U+00B5 and the Greek letter U+03BC, in
// UTF-8. A day counts as 24 hours.
uint64_t UnitSize(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60000000000;
  if (unit == "h") return 3600000000000;
  if (unit == "d") return 86400000000000;
  return 0;
}

// Writes `v` / 10^prec as digits before `out`'s current front, trailing zeros (and a bare point)
// dropped; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  // Digits are taken from the right, and `print` stays false until the first non-zero one, which
  // is what drops the trailing zeros. With v = 1500 and prec = 3, the digits 0, 0, 5 put ".5" in
  // front of `out`, and 1 is returned for the integer part.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// strconv-style parse of a decimal unsigned number with a bit size.
Result<uint64_t> ParseUintText(std::string_view text, int bits, std::string_view func) {
  auto fail = [&](std::string_view why) {
    return Error::New(std::string(func) + ": parsing " + QuoteText(text) + ": " + std::string(why));
  };
  if (text.empty()) return fail("invalid syntax");
  // Shifting a 64-bit value by 64 is undefined in C++, so the full width gets its limit
  // separately.
  uint64_t limit = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it can happen. With 8 bits the limit is 255: after "25", the digit
    // 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and fails.
    if (v > (limit - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  return v;
}

// Splits off the sign, parses the digits as 64 bits, then applies the 32-bit limit. Errors are
// built anew here so that they quote the whole text with its sign, not just the digits.
Result<int32_t> ParseInt32Text(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::New("strconv.ParseInt: parsing " + QuoteText(text) + ": " + std::string(why));
  };
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = ParseUintText(digits, 64, "strconv.ParseInt");
  if (!u.ok()) {
    bool range = u.error().message().find("out of range") != std::string::npos;
    return fail(range ? "value out of range" : "invalid syntax");
  }
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  // Negating in 64 bits below keeps that extreme from overflowing.
  uint64_t limit = neg ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (*u > limit) return fail("value out of range");
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(*u)) : static_cast<int32_t>(*u);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "_" only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // `saw` holds the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore needs '0' before it, and
  // whatever follows it must be a digit. So "0x_1F" and "1_000" pass, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = LowerAscii(s[i]);
    if (IsDigit(c) || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned 32-bit integer literal: decimal, "0x", "0o", "0b" (either case), a leading "0"
// for octal, "_" between digits.
Result<uint32_t> ParseMarkText(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::New("strconv.ParseUint: parsing " + QuoteText(text) + ": " + std::string(why));
  };
  if (text.empty()) return fail("invalid syntax");
  std::string_view s = text;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A base prefix counts only with at least one character after it. A bare "0x" therefore falls
    // to the octal branch, where "x" is rejected as a digit.
    char p = s.size() >= 3 ? LowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // Dropping the leading zero leaves nothing of a plain "0", so the loop below does not run
      // and the result is 0. "010" gives 8, and "08" is invalid because 8 is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char l = LowerAscii(c);
    uint64_t d;
    if (IsDigit(l)) {
      d = static_cast<uint64_t>(l - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<uint64_t>(l - 'a' + 10);
    } else {
      return fail("invalid syntax");
    }
    if (d >= base) return fail("invalid syntax");
    v = v * base + d;
    // Checking after each digit is enough: `v` is at most 2^32 - 1 before the step, and even times
    // 16 plus 15 it stays far below 2^64.
    if (v > 0xFFFFFFFFu) return fail("value out of range");
  }
  // Checks the whole `text` and not the shortened `s`, because the base prefix is a valid left
  // neighbour of an underscore.
  if (underscores && !UnderscoreOK(text)) return fail("invalid syntax");
  return static_cast<uint32_t>(v);
}

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// continues after a partial read and retries on EINTR. False means another error, with the buffer
// possibly filled in part.
bool RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Uniform in [0, span) by rejection; span 0 means the whole 64-bit range.
uint64_t UniformBelow(uint64_t span) {
  uint64_t r = 0;
  if (span == 0) {
    RandomBytes(&r, sizeof(r));
    return r;
  }
  // The largest multiple of `span` that fits below 2^64 - 1. Draws at or above it are repeated,
  // since a plain remainder would favour small results. For span 10, the limit ends in ...610, so
  // the top six values, ...610 to ...615, are drawn again.
  uint64_t limit = ~uint64_t{0} - (~uint64_t{0} % span);
  do {
    if (!RandomBytes(&r, sizeof(r))) return 0;
  } while (r >= limit);
  return r % span;
}

}  // namespace

Result<uint32_t> ParseUint32Literal(std::string_view text) { return ParseMarkText(text); }

// ---------------------------------------------------------------------------------------------

std::string QuoteDurationText(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // would print with extra "ff" digits. The micro sign comes out as \xc2\xb5.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Adds up number-and-unit groups as an unsigned magnitude and applies the sign last. "1h30m" adds
// 3600000000000 and 1800000000000 to 5400000000000. Groups may come in any order and repeat, and
// errors quote the whole text, sign included.
Result<int64_t> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Must come before the loop, which would report a missing unit. The sign is already gone, so
  // "+0" and "-0" are accepted too.
  if (s == "0") return int64_t{0};
  if (s.empty()) return InvalidDuration(text);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(text);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return InvalidDuration(text);
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" are valid, ".s" is not.
    if (!pre && !post) return InvalidDuration(text);
    // The unit runs up to the next digit or point, so a space becomes part of it and "1 h" fails
    // with an unknown unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Error::New("time: missing unit in duration " + QuoteDurationText(text));
    }
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitSize(unit_text);
    if (unit == 0) {
      return Error::New("time: unknown unit " + QuoteDurationText(unit_text) + " in duration " +
                        QuoteDurationText(text));
    }
    // Dividing first keeps the multiplication in the next step from wrapping.
    if (v > kTwo63 / unit) return InvalidDuration(text);
    v *= unit;
    if (f > 0) {
      // The fraction's share in double precision, truncated.
      double share = static_cast<double>(f) * (static_cast<double>(unit) / scale);
      // Converting a double that does not fit uint64_t is undefined, so the bound 2^64 is tested
      // before the cast. For "1.25s" the share is 25 * (1000000000 / 100) = 250000000.
      if (share >= 18446744073709551616.0) return InvalidDuration(text);
      v += static_cast<uint64_t>(share);
      if (v > kTwo63) return InvalidDuration(text);
    }
    d += v;
    if (d > kTwo63) return InvalidDuration(text);
  }
  // Unsigned subtraction lets a magnitude of 2^63 become INT64_MIN; the positive case has to stop
  // one lower.
  if (neg) return static_cast<int64_t>(0 - d);
  if (d > kTwo63 - 1) return InvalidDuration(text);
  return static_cast<int64_t>(d);
}

// Builds the text from right to left, each part inserted in front of the last. Below one second it
// picks a single unit. From there on, seconds are always written, and minutes and hours once they
// are reached: 5400 s grows from "0s" to "30m0s" to "1h30m0s".
std::string FormatDuration(int64_t nanoseconds) {
  bool neg = nanoseconds < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude has no int64_t form.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xc2\xb5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Status Duration::UnmarshalJSON(const Json& j, JsonPath& path) {
  ns_ = 0;
  if (j.is_null()) return Ok();
  if (!j.is_string()) return TypeMismatch(j, "string", path);
  const auto& text = j.get_ref<const std::string&>();
  auto d = ParseDuration(text);
  if (!d.ok()) return path.Wrap(d.error());
  // Every duration of the options is a span, a delay, a timeout or a period: a negative one
  // would mean "at once, over and over" to the code that waits on it.
  if (*d < 0) return path.Fail("negative duration " + QuoteDurationText(text));
  ns_ = *d;
  return Ok();
}

Status UDPTimeoutCompat::UnmarshalJSON(const Json& j, JsonPath& path) {
  if (j.is_number()) {
    int64_t seconds = 0;
    JsonPath probe = path.Detached();
    // The bound is 9223372036 seconds, the most whose nanoseconds fit int64_t. Negative values are
    // refused before the multiplication. A number that is too large or not readable as int64_t
    // falls through to the duration reader, which reports that a string is expected; the trial
    // read's own error is dropped.
    if (ReadValue(j, seconds, probe).ok() && seconds <= INT64_MAX / 1000000000) {
      if (seconds < 0) return path.Fail("negative duration " + std::to_string(seconds));
      *this = UDPTimeoutCompat(seconds * 1000000000);
      return Ok();
    }
  }
  return Duration::UnmarshalJSON(j, path);
}

// ---------------------------------------------------------------------------------------------

namespace {
// The index is the strategy code, so the order must match DomainStrategy::Code.
constexpr std::string_view kStrategyNames[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only",
                                               "ipv6_only"};
}  // namespace

Result<std::string> DomainStrategy::Name() const {
  // FromCode takes any byte, so this check is what keeps the table lookup in bounds.
  if (code_ > 4) return Error::New("unknown domain strategy: " + std::to_string(code_));
  return std::string(kStrategyNames[code_]);
}

Result<DomainStrategy> DomainStrategy::Parse(std::string_view text) {
  // An alias the table cannot hold, because code 0 is written as the empty text. "as_is" thus
  // reads as 0 and is written back as "".
  if (text == "as_is") return DomainStrategy(kAsIs);
  for (uint8_t i = 0; i < 5; ++i)
    if (text == kStrategyNames[i]) return FromCode(i);
  return Error::New("unknown domain strategy: " + std::string(text));
}

Status DomainStrategy::UnmarshalJSON(const Json& j, JsonPath& path) {
  code_ = 0;
  if (j.is_null()) return Ok();
  if (!j.is_string()) return TypeMismatch(j, "string", path);
  auto s = Parse(j.get_ref<const std::string&>());
  if (!s.ok()) return path.Wrap(s.error());
  *this = *s;
  return Ok();
}

Result<Json> DomainStrategy::MarshalJSON() const {
  auto name = Name();
  if (!name.ok()) return name.error();
  return Json(*name);
}

std::vector<std::string> NetworkList::Build() const {
  if (joined_.empty()) return {"tcp", "udp"};
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t end = joined_.find('\n', start);
    // For the last name `end` is npos, and the huge count is cut by substr to the rest of the
    // text.
    names.push_back(joined_.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

Status NetworkList::UnmarshalJSON(const Json& j, JsonPath& path) {
  joined_.clear();
  if (j.is_null()) return Ok();
  std::vector<std::string> names;
  // The array form is tried first, then the single name; if both fail, the error joins the two. An
  // empty array gives an empty list, which Build expands to both networks. Repeated names are
  // kept.
  Status as_list = ReadValue(j, names, path);
  if (!as_list.ok()) {
    std::string one;
    Status as_one = ReadValue(j, one, path);
    if (!as_one.ok()) return Error::Join(as_list.error(), as_one.error());
    names.push_back(std::move(one));
  }
  std::string joined;
  for (const auto& n : names) {
    if (n != "tcp" && n != "udp") return path.Fail("unknown network: " + n);
    if (!joined.empty()) joined += '\n';
    joined += n;
  }
  joined_ = std::move(joined);
  return Ok();
}

Result<Json> NetworkList::MarshalJSON() const {
  std::vector<std::string> names = Build();
  // Build replaces an empty list by both names. Clearing them here writes the list as empty
  // instead of turning the default into an explicit choice.
  if (joined_.empty()) names.clear();
  if (names.size() == 1) return Json(names[0]);
  return WriteValue(names);
}

Status ListenAddress::UnmarshalJSON(const Json& j, JsonPath& path) {
  addr_ = IPAddr();
  if (j.is_null()) return Ok();
  if (!j.is_string()) return TypeMismatch(j, "string", path);
  auto a = ParseAddr(j.get_ref<const std::string&>());
  if (!a.ok()) return path.Wrap(a.error());
  addr_ = *a;
  return Ok();
}

IPAddr Build(const std::optional<ListenAddress>& listen) {
  // The default applies only to an absent option. A present one returns its address as it is, even
  // the empty address that a JSON null leaves behind.
  if (!listen.has_value()) return IPAddr::V4(127, 0, 0, 1);
  return listen->addr();
}

Result<AddrPrefix> AddrPrefix::Parse(std::string_view text) {
  auto prefix = ParsePrefix(text);
  if (prefix.ok()) return AddrPrefix(*prefix);
  auto addr = ParseAddr(text);
  if (addr.ok()) {
    IPAddr bare = addr->WithZone("");
    return AddrPrefix(IPPrefix::Single(bare));
  }
  return prefix.error();
}

std::string AddrPrefix::String() const {
  if (prefix_.Bits() == prefix_.Addr().BitLen()) return prefix_.Addr().ToString();
  return prefix_.ToString();
}

Status AddrPrefix::UnmarshalJSON(const Json& j, JsonPath& path) {
  prefix_ = IPPrefix();
  if (j.is_null()) return Ok();
  if (!j.is_string()) return TypeMismatch(j, "string", path);
  auto p = Parse(j.get_ref<const std::string&>());
  if (!p.ok()) return path.Wrap(p.error());
  *this = *p;
  return Ok();
}

// Stricter than AddrPrefix: there is no second attempt with a bare address, so the length is
// required.
Status JsonCodec<IPPrefix>::Read(const Json& j, IPPrefix& out, JsonPath& path) {
  out = IPPrefix();
  if (j.is_null()) return Ok();
  if (!j.is_string()) return TypeMismatch(j, "string", path);
  auto p = ParsePrefix(j.get_ref<const std::string&>());
  if (!p.ok()) return path.Wrap(p.error());
  out = *p;
  return Ok();
}

Status FwMark::UnmarshalJSON(const Json& j, JsonPath& path) {
  value_ = 0;
  if (j.is_null()) return Ok();
  Error text_error;
  if (j.is_string()) {
    auto v = ParseMarkText(j.get_ref<const std::string&>());
    if (!v.ok()) return path.Wrap(v.error());
    value_ = *v;
    return Ok();
  }
  // The number is tried on a detached path, and the string mismatch is prepared beforehand because
  // it is the cause reported if the number does not fit either.
  JsonPath root = path.Detached();
  text_error = TypeMismatch(j, "string", root);
  uint32_t number = 0;
  if (ReadValue(j, number, root).ok()) {
    value_ = number;
    return Ok();
  }
  return path.Wrap(Error::Wrap("invalid number or string mark", text_error));
}

Result<Json> FwMark::MarshalJSON() const {
  // The longest text, "0x" with eight digits and the terminator, takes 11 bytes. The 0x form is
  // one that ParseMarkText reads back.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%x", static_cast<unsigned>(value_));
  return Json(std::string(buf));
}

Status MemoryBytes::UnmarshalJSON(const Json& j, JsonPath& path) {
  value_ = 0;
  if (j.is_null()) return Ok();
  // A plain count is tried first and its error dropped; only then is the value treated as a size
  // text. A number that does not fit uint64_t is therefore reported as a type mismatch for
  // "string".
  JsonPath root = path.Detached();
  uint64_t number = 0;
  if (ReadValue(j, number, root).ok()) {
    value_ = number;
    return Ok();
  }
  if (!j.is_string()) return TypeMismatch(j, "string", path);
  auto v = common::humanize::ParseMemoryBytes(j.get_ref<const std::string&>());
  if (!v.ok()) return path.Wrap(v.error());
  value_ = *v;
  return Ok();
}

Result<Json> MemoryBytes::MarshalJSON() const {
  return Json(common::humanize::MemoryBytes(value_));
}

std::string_view DNSTypeName(uint16_t type) { return dns::message::TypeName(type); }

uint16_t DNSTypeFromName(std::string_view name) {
  // Folds "not found" into 0, so callers cannot tell an unknown mnemonic from type 0.
  return dns::message::TypeFromName(name).value_or(0);
}

std::string DNSQueryType::String() const {
  std::string_view name = DNSTypeName(value_);
  if (!name.empty()) return std::string(name);
  return std::to_string(value_);
}

Status DNSQueryType::UnmarshalJSON(const Json& j, JsonPath& path) {
  value_ = 0;
  if (j.is_null()) return Ok();
  JsonPath root = path.Detached();
  uint16_t number = 0;
  // Numbers are accepted without asking the registry, so a type without a mnemonic can still be
  // used, and MarshalJSON writes it back as a number. Mnemonics go through the registry, where 0
  // means unknown.
  if (ReadValue(j, number, root).ok()) {
    value_ = number;
    return Ok();
  }
  if (j.is_string()) {
    uint16_t type = DNSTypeFromName(j.get_ref<const std::string&>());
    if (type != 0) {
      value_ = type;
      return Ok();
    }
  }
  return path.Fail("unknown DNS query type: " + DumpJson(j));
}

Result<Json> DNSQueryType::MarshalJSON() const {
  std::string_view name = DNSTypeName(value_);
  if (!name.empty()) return Json(std::string(name));
  return Json(static_cast<uint64_t>(value_));
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the letter is handled, so it governs the next one: "x-FORWARDED-for" becomes
    // "X-Forwarded-For". Only ASCII letters change.
    upper = c == '-';
  }
  return out;
}

std::map<std::string, std::vector<std::string>> HTTPHeader::Build() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, list] : values) {
    // Names that differ only in case meet in one slot, and their values are appended in the map's
    // byte order, so those of "Accept" come before those of "accept".
    auto& slot = out[CanonicalHeaderName(name)];
    slot.insert(slot.end(), list.begin(), list.end());
  }
  return out;
}

Status UDPOverTCPOptions::UnmarshalJSON(const Json& j, JsonPath& path) {
  *this = UDPOverTCPOptions();
  if (j.is_boolean()) {
    enabled = j.get<bool>();
    return Ok();
  }
  return ReadFields(j, *this, path);
}

Result<Json> UDPOverTCPOptions::MarshalJSON() const {
  // The boolean form drops the version, so a version of 2 reads back as 0; both are written the
  // same way.
  if (version == 0 || version == kCurrentVersion) return Json(enabled);
  return WriteFields(*this);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Returns at least one part, which may be empty: "" gives one empty part and "-5" gives "" and
// "5". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> SplitDash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find('-', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

Error RangeParseError(const Error& e) { return Error::Wrap("error parsing string to integer", e); }

// Takes the upper bound first. A template, so that the unsigned 64-bit and the signed 32-bit range
// parsers share one message.
template <class N>
Error RangeOrderError(N upper, N lower) {
  return Error::Wrap("invalid range",
                     Error::New("upper bound value (" + std::to_string(upper) +
                                ") must be greater than or equal to lower bound value (" +
                                std::to_string(lower) + ")"));
}

}  // namespace

Result<IntRange> Parse2IntRange(std::string_view text) {
  auto parts = SplitDash(text);
  auto first = ParseUintText(parts[0], 64, "strconv.ParseUint");
  if (!first.ok()) return RangeParseError(first.error());
  // Any count of parts other than two uses the first alone, and the rest is not even parsed: "7"
  // gives 7 to 7, and "1-2-3" gives 1 to 1.
  if (parts.size() != 2) return IntRange{*first, *first};
  auto second = ParseUintText(parts[1], 64, "strconv.ParseUint");
  if (!second.ok()) return RangeParseError(second.error());
  if (*second < *first) return RangeOrderError(*second, *first);
  return IntRange{*first, *second};
}

Result<std::array<int32_t, 2>> ParseIntRange(std::string_view text) {
  if (text.empty()) return Error::New("Empty input");
  auto parts = SplitDash(text);
  auto lower = ParseInt32Text(parts[0]);
  if (!lower.ok()) return RangeParseError(lower.error());
  // Without a second part the range is the single value; with three or more the later parts are
  // ignored, as in Parse2IntRange.
  int32_t upper_value = *lower;
  if (parts.size() == 2) {
    auto upper = ParseInt32Text(parts[1]);
    if (!upper.ok()) return RangeParseError(upper.error());
    upper_value = *upper;
  }
  if (upper_value < *lower) return RangeOrderError(upper_value, *lower);
  return std::array<int32_t, 2>{*lower, upper_value};
}

uint64_t UniformRand(const IntRange& range) {
  if (range.max == 0) return 0;
  if (range.min >= range.max) return range.min;
  // Both ends are included, hence the + 1: 5 to 10 has span 6. For 0 to 2^64 - 1 the sum wraps to
  // 0, which UniformBelow takes as the whole range.
  return range.min + UniformBelow(range.max - range.min + 1);
}

int64_t GetRandomIntFromRange(int64_t min, int64_t max) {
  if (max == 0) return 0;
  if (min >= max) return min;
  // Unsigned arithmetic avoids signed overflow on wide ranges and wraps back correctly: -3 to 3
  // gives span 7, and adding a draw of 0 to 6 to the converted minimum yields -3 to 3 after the
  // cast.
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
  return static_cast<int64_t>(static_cast<uint64_t>(min) + UniformBelow(span));
}

}  // namespace tarvex::option
